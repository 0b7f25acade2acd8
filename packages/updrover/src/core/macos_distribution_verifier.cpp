#include "macos_distribution_verifier.h"

#include "packages/updrover/shared/work_folder_claim.h"
#include "packages/updrover/src/core/update_errors.h"
#include "platform/macos_tools/system_tools.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <exception>
#include <optional>

namespace qv::updrover {

namespace tools = platform::macos_tools;

namespace {

QString tool(QLatin1StringView path)
{
    return QString(path);
}

// Every value of `attribute` on `element` elements in `text`, found textually.
void collectAttribute(const QString &text, const QString &element, const QString &attribute, QSet<QString> &into)
{
    const QRegularExpression pattern(QStringLiteral("<%1\\b[^>]*\\b%2=\"([^\"]+)\"")
                                         .arg(QRegularExpression::escape(element), QRegularExpression::escape(attribute)));
    QRegularExpressionMatchIterator matches = pattern.globalMatch(text);
    while (matches.hasNext()) {
        into.insert(matches.next().captured(1));
    }
}

QString defaultTempDirectory()
{
    QTemporaryDir directory(QDir::temp().filePath(QStringLiteral("updrover_pkg_expand_XXXXXX")));
    if (!directory.isValid()) {
        throw UpdateFileSystemError(QStringLiteral("Unable to create PKG expansion directory: %1")
                                        .arg(directory.errorString()),
                                    QDir::tempPath());
    }
    directory.setAutoRemove(false);
    return directory.path();
}

} // namespace

QCoro::Task<void> verifyMacOSNativeGates(ToolProcessRunner &runner, QString app, QString expectedBundleIdentifier,
                                         QString expectedTeamIdentifier)
{
    const QStringList signature{QStringLiteral("--verify"), QStringLiteral("--deep"), QStringLiteral("--strict"),
                                QStringLiteral("--verbose=2"), app};
    co_await runToolRequiringSuccess(runner, tool(tools::codesign), signature);
    const QStringList assessment{QStringLiteral("--assess"), QStringLiteral("--type"), QStringLiteral("execute"),
                                 QStringLiteral("--verbose=2"), app};
    co_await runToolRequiringSuccess(runner, tool(tools::spctl), assessment);
    const QStringList ticket{QStringLiteral("stapler"), QStringLiteral("validate"), app};
    co_await runToolRequiringSuccess(runner, tool(tools::xcrun), ticket);
    const QString bundleIdentifier = co_await readBundleIdentifier(runner, app);
    if (bundleIdentifier != expectedBundleIdentifier) {
        throw UpdateStateError(QStringLiteral("CFBundleIdentifier mismatch: expected %1, got %2")
                                   .arg(expectedBundleIdentifier, bundleIdentifier));
    }
    const QString teamIdentifier = co_await readCodeSignTeamIdentifier(runner, app);
    if (teamIdentifier != expectedTeamIdentifier) {
        throw UpdateStateError(
            QStringLiteral("TeamIdentifier mismatch: expected %1, got %2").arg(expectedTeamIdentifier, teamIdentifier));
    }
}

QCoro::Task<QString> readBundleIdentifier(ToolProcessRunner &runner, QString app)
{
    const QStringList arguments{QStringLiteral("-extract"), QStringLiteral("CFBundleIdentifier"), QStringLiteral("raw"),
                                QStringLiteral("-o"), QStringLiteral("-"), app + QStringLiteral("/Contents/Info.plist")};
    const ToolProcessResult result = co_await runToolRequiringSuccess(runner, tool(tools::plutil), arguments);
    QString identifier = result.standardOutput.trimmed();
    co_return identifier;
}

QCoro::Task<QString> readCodeSignTeamIdentifier(ToolProcessRunner &runner, QString app)
{
    static const QRegularExpression pattern(QStringLiteral("^TeamIdentifier=(.+)$"),
                                            QRegularExpression::MultilineOption);
    const QStringList arguments{QStringLiteral("-dv"), QStringLiteral("--verbose=4"), app};
    const ToolProcessResult result = co_await runToolRequiringSuccess(runner, tool(tools::codesign), arguments);
    // codesign describes a signature on standard error; both streams are searched.
    const QRegularExpressionMatch match = pattern.match(result.standardOutput + u'\n' + result.standardError);
    QString team = match.hasMatch() ? match.captured(1).trimmed() : QString();
    if (team.isEmpty()) {
        throw UpdateStateError(QStringLiteral("codesign output did not contain TeamIdentifier."));
    }
    co_return team;
}

QCoro::Task<MacOSAppIdentity> readMacOSAppIdentity(ToolProcessRunner &runner, QString app)
{
    MacOSAppIdentity identity;
    identity.bundleIdentifier = co_await readBundleIdentifier(runner, app);
    identity.teamIdentifier = co_await readCodeSignTeamIdentifier(runner, app);
    co_return identity;
}

QString currentInstallDirectory(const QString &executablePath)
{
    // Path arithmetic only: the parents need not exist to be named.
    const QString directory = QFileInfo(executablePath).absolutePath();
    const QString parent = QFileInfo(directory).absolutePath();
    return QFileInfo(parent).absolutePath();
}

QCoro::Task<void> rejectTopLevelMacOSAppSymlink(QString path)
{
    const QFileInfo info(path);
    if (info.isSymLink()) {
        throw UpdateFormatError(QStringLiteral("Staged macOS app must be a real directory, not a symlink: %1").arg(path));
    }
    if (!info.isDir()) {
        throw UpdateFormatError(QStringLiteral("Staged macOS app must be a directory: %1").arg(path));
    }
    co_return;
}

QString hdiutilAttachMountPoint(const QString &output)
{
    static const QRegularExpression volumes(QStringLiteral("(/Volumes/.+)$"));
    const QStringList lines = output.split(u'\n');
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        QString text = *line;
        while (!text.isEmpty() && text.back().isSpace()) {
            text.chop(1);
        }
        if (text.isEmpty()) {
            continue;
        }
        const QString lastField = text.split(u'\t').last().trimmed();
        if (lastField.startsWith(QStringLiteral("/Volumes/"))) {
            return lastField;
        }
        const QRegularExpressionMatch match = volumes.match(text);
        if (match.hasMatch()) {
            return match.captured(1).trimmed();
        }
    }
    throw UpdateStateError(QStringLiteral("hdiutil attach output did not contain a mount point."));
}

QSet<QString> expandedPkgIdentifiers(const QString &directory)
{
    QSet<QString> identifiers;
    QDirIterator files(directory, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QFileInfo info = files.fileInfo();
        if (info.isSymLink() || !info.isFile()) {
            continue;
        }
        const QString name = info.fileName();
        if (name != u"PackageInfo" && name != u"Distribution") {
            continue;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            throw UpdateFileSystemError(QStringLiteral("Unable to read PKG metadata: %1").arg(file.errorString()), path);
        }
        const QString text = QString::fromUtf8(file.readAll());
        if (name == u"PackageInfo") {
            collectAttribute(text, QStringLiteral("pkg-info"), QStringLiteral("identifier"), identifiers);
        } else {
            collectAttribute(text, QStringLiteral("pkg-ref"), QStringLiteral("id"), identifiers);
        }
    }
    return identifiers;
}

MacOSDistributionVerifier::MacOSDistributionVerifier(ToolProcessRunner &processRunner,
                                                     CreateTempDirectory createTempDirectory)
    : _processRunner(processRunner), _createTempDirectory(std::move(createTempDirectory))
{
    if (!_createTempDirectory) {
        _createTempDirectory = defaultTempDirectory;
    }
}

QCoro::Task<ToolProcessResult> MacOSDistributionVerifier::run(QString executable, QStringList arguments)
{
    ToolProcessResult result = co_await _processRunner.run(executable, arguments);
    if (result.exitStatus != 0) {
        throw UpdateProcessError(result.standardOutput + result.standardError, executable, arguments);
    }
    co_return result;
}

QCoro::Task<QString> MacOSDistributionVerifier::withMountedVerifiedDmg(QString dmg, bool verifyPrimarySignature,
                                                                     DmgAction action)
{
    const MountedDmg mounted = co_await mountVerifiedDmg(dmg, verifyPrimarySignature);
    std::exception_ptr actionFailure;
    QString result;
    try {
        result = co_await action(mounted);
    } catch (...) {
        actionFailure = std::current_exception();
    }
    // Detached whatever the action did; only a failed detach replaces the action's error.
    co_await detachDmg(mounted);
    if (actionFailure) {
        std::rethrow_exception(actionFailure);
    }
    co_return result;
}

QCoro::Task<MountedDmg> MacOSDistributionVerifier::mountVerifiedDmg(QString dmg, bool verifyPrimarySignature)
{
    if (verifyPrimarySignature) {
        co_await verifyDmgPrimarySignature(dmg);
    }
    MountedDmg mounted = co_await mountDmgReadOnly(dmg);
    co_return mounted;
}

QCoro::Task<MountedDmg> MacOSDistributionVerifier::mountDmgReadOnly(QString dmg)
{
    const QStringList arguments{QStringLiteral("attach"), QStringLiteral("-readonly"), QStringLiteral("-nobrowse"), dmg};
    const ToolProcessResult result = co_await run(tool(tools::hdiutil), arguments);
    MountedDmg mounted{hdiutilAttachMountPoint(result.standardOutput)};
    co_return mounted;
}

QCoro::Task<void> MacOSDistributionVerifier::verifyDmgPrimarySignature(QString dmg)
{
    const QStringList arguments{QStringLiteral("--assess"),  QStringLiteral("--type"),
                                QStringLiteral("open"),      QStringLiteral("--context"),
                                QStringLiteral("context:primary-signature"), QStringLiteral("--verbose=2"),
                                dmg};
    co_await run(tool(tools::spctl), arguments);
}

QCoro::Task<QString> MacOSDistributionVerifier::copyAppFromMountedDmg(QString appName, QString destinationDirectory,
                                                                      MountedDmg mounted)
{
    QString copy = destinationDirectory + u'/' + appName;
    const QStringList arguments{mounted.mountPoint + u'/' + appName, copy};
    co_await run(tool(tools::ditto), arguments);
    co_return copy;
}

QCoro::Task<void> MacOSDistributionVerifier::detachDmg(MountedDmg mounted)
{
    const QStringList arguments{QStringLiteral("detach"), mounted.mountPoint};
    co_await run(tool(tools::hdiutil), arguments);
}

QCoro::Task<void> MacOSDistributionVerifier::verifyPkgInstaller(QStringList expectedPackageIds, QString pkg)
{
    const QStringList signature{QStringLiteral("--check-signature"), pkg};
    co_await run(tool(tools::pkgutil), signature);
    const QStringList assessment{QStringLiteral("--assess"), QStringLiteral("--type"), QStringLiteral("install"),
                                 QStringLiteral("--verbose=2"), pkg};
    co_await run(tool(tools::spctl), assessment);
    const QStringList ticket{QStringLiteral("stapler"), QStringLiteral("validate"), pkg};
    co_await run(tool(tools::xcrun), ticket);

    const QString temporary = _createTempDirectory();
    // Held while it is used: one that a killed run left is removed at a later start.
    shared::claimWorkFolder(temporary);
    std::exception_ptr failure;
    try {
        const QStringList expansion{QStringLiteral("--expand-full"), pkg, temporary + QStringLiteral("/expanded")};
        co_await run(tool(tools::pkgutil), expansion);
        const QSet<QString> identifiers = expandedPkgIdentifiers(temporary + QStringLiteral("/expanded"));
        for (const QString &id : std::as_const(expectedPackageIds)) {
            if (!identifiers.contains(id)) {
                throw UpdateStateError(
                    QStringLiteral("Expanded PKG metadata did not contain expected package identifier %1.").arg(id));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    shared::releaseWorkFolder(temporary);
    QDir(temporary).removeRecursively();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace qv::updrover

#pragma once

#include "packages/updrover/src/core/tool_process_runner.h"

#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

namespace qv::updrover {

// Who a macOS application bundle says it is: its Info.plist's bundle identifier and the
// team of its code signature.
struct MacOSAppIdentity {
    QString bundleIdentifier;
    QString teamIdentifier;

    friend bool operator==(const MacOSAppIdentity &, const MacOSAppIdentity &) = default;
};

// macOS's own verdict on a staged application bundle, in this order: code signature
// (codesign --verify --deep --strict), Gatekeeper assessment (spctl), notarisation ticket
// (xcrun stapler validate), then the bundle identifier and the signing team must be the
// expected ones (UpdateStateError "CFBundleIdentifier mismatch: ..." or "TeamIdentifier
// mismatch: ..."). A tool's refusal is UpdateProcessError "Command failed with exit ...".
QCoro::Task<void> verifyMacOSNativeGates(ToolProcessRunner &runner, QString app, QString expectedBundleIdentifier,
                                         QString expectedTeamIdentifier);

// CFBundleIdentifier of {app}/Contents/Info.plist, read by plutil.
QCoro::Task<QString> readBundleIdentifier(ToolProcessRunner &runner, QString app);
// The TeamIdentifier line of "codesign -dv", on standard output or standard error.
QCoro::Task<QString> readCodeSignTeamIdentifier(ToolProcessRunner &runner, QString app);
QCoro::Task<MacOSAppIdentity> readMacOSAppIdentity(ToolProcessRunner &runner, QString app);

// The bundle of the running application: the executable's directory, its parent, and that
// parent's parent (X.app for X.app/Contents/MacOS/X). A bundle only when it ends in ".app".
QString currentInstallDirectory(const QString &executablePath = QCoreApplication::applicationFilePath());

// The object at `path` itself must be a directory: a symbolic link is UpdateFormatError
// "Staged macOS app must be a real directory, not a symlink: {path}", anything else
// "Staged macOS app must be a directory: {path}".
QCoro::Task<void> rejectTopLevelMacOSAppSymlink(QString path);

// A disk image attached read-only.
struct MountedDmg {
    QString mountPoint;
};

// The mount point in the output of "hdiutil attach": the last line that names one under
// /Volumes/. UpdateStateError "hdiutil attach output did not contain a mount point." without.
QString hdiutilAttachMountPoint(const QString &output);

// The package identifiers in an expanded installer package: every "identifier" of a
// "pkg-info" element in files named PackageInfo and every "id" of a "pkg-ref" element in
// files named Distribution, at any depth (links not followed).
QSet<QString> expandedPkgIdentifiers(const QString &directory);

// The disk image and installer package checks. A tool's refusal is UpdateProcessError
// with the tool's standard output followed by its standard error.
class MacOSDistributionVerifier {
public:
    // Makes a new, empty temporary directory and gives its path.
    using CreateTempDirectory = std::function<QString()>;
    using DmgAction = std::function<QCoro::Task<QString>(MountedDmg)>;

    // The default temporary directory: "updrover_pkg_expand_" and a unique suffix in the
    // system's temporary directory.
    explicit MacOSDistributionVerifier(ToolProcessRunner &processRunner, CreateTempDirectory createTempDirectory = {});

    // Optionally the image's own signature, then attach, run `action`, and detach whatever
    // happened. The action's result, or its error (a failed detach wins over both).
    QCoro::Task<QString> withMountedVerifiedDmg(QString dmg, bool verifyPrimarySignature, DmgAction action);
    QCoro::Task<MountedDmg> mountVerifiedDmg(QString dmg, bool verifyPrimarySignature);
    QCoro::Task<MountedDmg> mountDmgReadOnly(QString dmg);
    QCoro::Task<void> verifyDmgPrimarySignature(QString dmg);
    // Copies {mountPoint}/{appName} to {destinationDirectory}/{appName} and gives the copy.
    QCoro::Task<QString> copyAppFromMountedDmg(QString appName, QString destinationDirectory, MountedDmg mounted);
    QCoro::Task<void> detachDmg(MountedDmg mounted);

    // Signature, assessment, ticket, then every expected identifier must be in the
    // expanded package (UpdateStateError "Expanded PKG metadata did not contain expected
    // package identifier {id}."). The expansion is deleted on every exit.
    QCoro::Task<void> verifyPkgInstaller(QStringList expectedPackageIds, QString pkg);

private:
    QCoro::Task<ToolProcessResult> run(QString executable, QStringList arguments);

    ToolProcessRunner &_processRunner;
    CreateTempDirectory _createTempDirectory;
};

} // namespace qv::updrover

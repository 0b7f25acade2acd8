#include "mac_artifact_stager.h"

#include "packages/updrover/macos/UpdroverKit/property_list.h"
#include "packages/updrover/macos/UpdroverKit/runtime_file_error.h"
#include "packages/updrover/macos/UpdroverKit/standardized_path.h"
#include "packages/updrover/macos/UpdroverKit/zip_central_directory.h"
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/private_staging_root.h"
#include "packages/updrover/shared/stage_inventory.h"
#include "runtime/core/json.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>
#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::updroverkit {

namespace {

const QString ditto = QStringLiteral("/usr/bin/ditto");
const QString codesign = QStringLiteral("/usr/bin/codesign");
const QString spctl = QStringLiteral("/usr/sbin/spctl");
const QString xcrun = QStringLiteral("/usr/bin/xcrun");
const QString hdiutil = QStringLiteral("/usr/bin/hdiutil");
const QString pkgutil = QStringLiteral("/usr/sbin/pkgutil");

const QString releaseManifestName = QStringLiteral(".updrover_release_manifest.json");
const QString expandedPackageName = QStringLiteral("expanded-pkg");

[[noreturn]] void refuse(RuntimeOutcome outcome, const QString &message)
{
    throw RuntimeError::outcome(outcome, message);
}

QString systemText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }


// Case-sensitive, with canonically equivalent texts (composed or decomposed accents)
// counting as equal.
bool sameText(const QString &a, const QString &b)
{
    return a == b || a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

bool sameTexts(const QStringList &a, const QStringList &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameText);
}

struct stat ownType(const QString &path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        throw RuntimeFileError(path, systemText(errno));
    }
    return status;
}

void removeQuietly(const QString &path) { updrover::shared::removeTreeWithoutFollowingLinks(path); }

void validateDescriptorIdentity(const ReleaseDescriptor &descriptor, const QString &expectedPackageId,
                                const QString &artifactKind)
{
    if (expectedPackageId.isEmpty() || !sameText(descriptor.packageId(), expectedPackageId)
        || !sameText(descriptor.platform(), QStringLiteral("macos"))
        || !sameText(descriptor.artifact().kind(), artifactKind)) {
        refuse(RuntimeOutcome::packageIdentityMismatch, QStringLiteral("Expected package identity does not match release."));
    }
}

// The install-metadata accessors.
const Json &dictionary(const Json *value)
{
    if (!value || !value->is_object()) {
        refuse(RuntimeOutcome::invalidDescriptor, QStringLiteral("Expected artifact install metadata."));
    }
    return *value;
}

const Json *member(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

QString string(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_string() || value->get_ref<const std::string &>().empty()) {
        refuse(RuntimeOutcome::invalidDescriptor,
               QStringLiteral("Expected artifact metadata string %1.").arg(QLatin1StringView(key)));
    }
    return QString::fromStdString(value->get<std::string>());
}

QStringList strings(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    const bool valid = value && value->is_array() && !value->empty()
                       && std::all_of(value->begin(), value->end(), [](const Json &e) { return e.is_string(); });
    if (!valid) {
        refuse(RuntimeOutcome::invalidDescriptor,
               QStringLiteral("Expected artifact metadata list %1.").arg(QLatin1StringView(key)));
    }
    QStringList list;
    for (const Json &element : *value) {
        list.append(QString::fromStdString(element.get<std::string>()));
    }
    return list;
}

// The one child of `directory` with the extension "app" (in any letter case), which must
// be exactly `name`; other children do not matter.
QString exactTopLevelApp(const QString &directory, const QString &name)
{
    DIR *handle = ::opendir(QFile::encodeName(directory).constData());
    if (!handle) {
        throw RuntimeFileError(directory, systemText(errno));
    }
    QStringList bundles;
    while (const dirent *item = ::readdir(handle)) {
        const QString child = QFile::decodeName(item->d_name);
        const qsizetype dot = child.lastIndexOf(u'.');
        if (child != u"." && child != u".." && dot > 0 && child.sliced(dot + 1).toLower() == u"app") {
            bundles.append(child);
        }
    }
    ::closedir(handle);
    if (bundles.size() != 1
        || QDir::cleanPath(directory + u'/' + bundles.first()) != QDir::cleanPath(directory + u'/' + name)) {
        refuse(RuntimeOutcome::stagingFailure, QStringLiteral("Artifact must contain exactly the configured app bundle."));
    }
    return QDir::cleanPath(directory + u'/' + bundles.first());
}

// The descriptor as the stage keeps it: keys sorted at every level, pretty-printed, "/"
// not escaped, written to a temporary file and moved into place.
void writeReleaseManifest(const QString &stageRoot, const ReleaseDescriptor &descriptor)
{
    const QString path = stageRoot + u'/' + releaseManifestName;
    const std::string text = updrover::shared::sortJsonValue(descriptor.rawJSON()).dump(2);
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) != qint64(text.size())
        || !file.commit()) {
        throw RuntimeFileError(path, file.errorString());
    }
}

void copyInto(const QString &source, const QString &destination)
{
    QFile file(source);
    if (!file.copy(destination)) {
        throw RuntimeFileError(destination, file.errorString());
    }
}

// The lines of tool output, split at every line-break character, empty ones dropped.
QStringList outputLines(const QByteArray &output)
{
    QString text = QString::fromUtf8(output);
    for (const QChar breakCharacter : {QChar(u'\n'), QChar(u'\v'), QChar(u'\f'), QChar(u'\r'), QChar(0x85),
                                       QChar(0x2028), QChar(0x2029)}) {
        text.replace(breakCharacter, QChar(u'\n'));
    }
    return text.split(u'\n', Qt::SkipEmptyParts);
}

QByteArray readRegularFile(const QString &path)
{
    // Not following a link, and not waiting on a pipe that took the file's name.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        throw RuntimeFileError(path, systemText(errno));
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        const int error = errno;
        ::close(descriptor);
        throw RuntimeFileError(path, systemText(error));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor);
        throw RuntimeFileError(path, S_ISDIR(status.st_mode) ? systemText(EISDIR) : QStringLiteral("Not a regular file"));
    }
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        throw RuntimeFileError(path, file.errorString());
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw RuntimeFileError(path, file.errorString());
    }
    return bytes;
}

// Creates the missing folders of `path`, each private to this user.
void createPrivateDirectories(const QString &path)
{
    QStringList missing;
    for (QString current = path; !current.isEmpty() && current != u"/"; current = QFileInfo(current).path()) {
        struct stat status {};
        if (::lstat(QFile::encodeName(current).constData(), &status) == 0) {
            break;
        }
        missing.prepend(current);
    }
    for (const QString &directory : missing) {
        if (::mkdir(QFile::encodeName(directory).constData(), 0700) != 0 && errno != EEXIST) {
            throw RuntimeFileError(directory, systemText(errno));
        }
    }
}

} // namespace

QUrl defaultPrivateStagingRoot()
{
    try {
        return QUrl::fromLocalFile(updrover::shared::ensureDefaultPrivateStagingRoot());
    } catch (const updrover::shared::PrivateStagingRootError &error) {
        throw RuntimeFileError(error.path(), error.reason());
    }
}

MacArtifactStager::MacArtifactStager(std::shared_ptr<MacToolRunner> toolRunner,
                                     MacVerifiedStageLoader verifiedStageLoader)
    : _toolRunner(toolRunner ? std::move(toolRunner) : std::make_shared<ProcessMacToolRunner>()),
      _verifiedStageLoader(std::move(verifiedStageLoader))
{
}

QByteArray MacArtifactStager::run(const QString &tool, const QStringList &arguments, bool capturesOutput) const
{
    const MacToolResult result = _toolRunner->run(tool, arguments, capturesOutput);
    if (result.exitStatus != 0) {
        refuse(RuntimeOutcome::stagingFailure, QStringLiteral("Native trust or staging command failed."));
    }
    return capturesOutput ? result.output : QByteArray();
}

QUrl MacArtifactStager::ownedStage(const QUrl &stagingRoot) const
{
    createPrivateDirectories(standardizedPath(stagingRoot));
    return StageProvenance::createOwnedStage(stagingRoot, QUuid::createUuid());
}

void MacArtifactStager::validateApp(const QString &bundle, const QString &expectedPackageId,
                                    const QString &expectedTeamIdentifier) const
{
    const struct stat status = ownType(bundle);
    const std::optional<QString> identifier =
        S_ISDIR(status.st_mode) ? bundleIdentifier(bundle) : std::optional<QString>();
    if (!identifier || !sameText(*identifier, expectedPackageId)) {
        refuse(RuntimeOutcome::packageIdentityMismatch, QStringLiteral("Staged app bundle identity is invalid."));
    }
    if (applicationTrustValidator) {
        (*applicationTrustValidator)(QUrl::fromLocalFile(bundle), expectedTeamIdentifier);
        return;
    }
    run(codesign, {QStringLiteral("--verify"), QStringLiteral("--deep"), QStringLiteral("--strict"), bundle}, false);
    run(spctl, {QStringLiteral("--assess"), QStringLiteral("--type"), QStringLiteral("execute"), bundle}, false);
    run(xcrun, {QStringLiteral("stapler"), QStringLiteral("validate"), bundle}, false);
    const QByteArray signing = run(codesign, {QStringLiteral("-dv"), QStringLiteral("--verbose=4"), bundle}, true);

    std::optional<QString> team;
    for (const QString &line : outputLines(signing)) {
        if (line.startsWith(u"TeamIdentifier=")) {
            team = line.sliced(QStringView(u"TeamIdentifier=").size());
            break;
        }
    }
    if (expectedTeamIdentifier.isEmpty() || !team || !sameText(*team, expectedTeamIdentifier)) {
        refuse(RuntimeOutcome::stagingFailure, QStringLiteral("Staged app TeamIdentifier does not match."));
    }
}

RuntimeStagedArtifact MacArtifactStager::finalize(const QUrl &stagedPath, const QUrl &stageRoot,
                                                  const ReleaseDescriptor &descriptor) const
{
    const QString nonce = standardizedPath(stageRoot).section(u'/', -1).mid(updaterOwnedStagePrefix.size());
    const QString descriptorSha256 = StageProvenance::canonicalJSONSHA256(descriptor.rawJSON());
    // The same checks, inventory and exclusive write as sealing any stage.
    StageProvenanceState provenance =
        StageProvenance::write(stageRoot, nonce, descriptor.packageId(), descriptorSha256, descriptor.artifact().sha256());
    return {stagedPath, stageRoot, std::move(provenance)};
}

RuntimeStagedArtifact MacArtifactStager::stageZip(const QUrl &archive, const QUrl &stagingRoot,
                                                  const ReleaseDescriptor &descriptor, const QString &expectedPackageId,
                                                  const QString &expectedTeamIdentifier,
                                                  const RuntimeArchiveLimits &limits) const
{
    validateDescriptorIdentity(descriptor, expectedPackageId, QStringLiteral("zip"));
    preflightZip(archive, limits);
    const QUrl stageRoot = ownedStage(stagingRoot);
    const QString root = standardizedPath(stageRoot);
    try {
        run(ditto, {QStringLiteral("-x"), QStringLiteral("-k"), QStringLiteral("--sequesterRsrc"),
                    QStringLiteral("--rsrc"), standardizedPath(archive), root},
            false);
        const QString bundle = exactTopLevelApp(root, descriptor.appName());
        validateApp(bundle, expectedPackageId, expectedTeamIdentifier);
        copyInto(standardizedPath(archive), root + QStringLiteral("/.updrover_artifact.zip"));
        writeReleaseManifest(root, descriptor);
        return finalize(QUrl::fromLocalFile(bundle), stageRoot, descriptor);
    } catch (...) {
        removeQuietly(root);
        throw;
    }
}

RuntimeStagedArtifact MacArtifactStager::stageDMG(const QUrl &dmg, const QUrl &stagingRoot,
                                                  const ReleaseDescriptor &descriptor, const QString &expectedPackageId,
                                                  const QString &expectedTeamIdentifier) const
{
    validateDescriptorIdentity(descriptor, expectedPackageId, QStringLiteral("dmg"));
    const Json &settings = dictionary(member(descriptor.install().rawJSON(), "macosDmg"));
    const Json *verifyPrimarySignature = member(settings, "verifyPrimarySignature");
    const QString image = standardizedPath(dmg);
    if (!verifyPrimarySignature || !verifyPrimarySignature->is_boolean() || verifyPrimarySignature->get<bool>()) {
        run(codesign, {QStringLiteral("--verify"), QStringLiteral("--verbose=4"), image}, false);
    }
    const QByteArray attached = run(hdiutil,
                                    {QStringLiteral("attach"), QStringLiteral("-readonly"), QStringLiteral("-nobrowse"),
                                     QStringLiteral("-plist"), image},
                                    true);
    const QString volume = standardizedPath(mountPoint(attached));
    const auto detach = [&] { run(hdiutil, {QStringLiteral("detach"), volume}, false); };
    const auto detachQuietly = [&] {
        try {
            detach();
        } catch (...) {
            // The error that made us clean up is the one reported.
        }
    };

    QUrl stageRoot;
    try {
        stageRoot = ownedStage(stagingRoot);
    } catch (...) {
        // The image is known to be attached here; leaving it attached helps no one.
        detachQuietly();
        throw;
    }
    const QString root = standardizedPath(stageRoot);
    try {
        const QString bundleName = string(settings, "appBundleName");
        const QString sourceBundle = exactTopLevelApp(volume, bundleName);
        const QString stagedBundle = root + u'/' + bundleName;
        run(ditto, {sourceBundle, stagedBundle}, false);
        validateApp(stagedBundle, expectedPackageId, expectedTeamIdentifier);
        copyInto(image, root + QStringLiteral("/artifact.dmg"));
        writeReleaseManifest(root, descriptor);
        detach();
        return finalize(QUrl::fromLocalFile(stagedBundle), stageRoot, descriptor);
    } catch (...) {
        detachQuietly();
        removeQuietly(root);
        throw;
    }
}

RuntimeStagedArtifact MacArtifactStager::stagePKG(const QUrl &pkg, const QUrl &stagingRoot,
                                                  const ReleaseDescriptor &descriptor,
                                                  const QString &expectedPackageId) const
{
    validateDescriptorIdentity(descriptor, expectedPackageId, QStringLiteral("pkgInstaller"));
    const Json &settings = dictionary(member(descriptor.install().normalizedJSON(), "macosPkg"));
    const QStringList expected = strings(settings, "expectedPackageIds");
    const QString package = standardizedPath(pkg);
    run(pkgutil, {QStringLiteral("--check-signature"), package}, true);
    run(spctl, {QStringLiteral("--assess"), QStringLiteral("--type"), QStringLiteral("install"), package}, false);
    run(xcrun, {QStringLiteral("stapler"), QStringLiteral("validate"), package}, false);
    const QUrl stageRoot = ownedStage(stagingRoot);
    const QString root = standardizedPath(stageRoot);
    try {
        const QString expanded = root + u'/' + expandedPackageName;
        run(pkgutil, {QStringLiteral("--expand-full"), package, expanded}, false);
        const QSet<QString> found = packageIdentifiers(expanded);
        for (const QString &identifier : expected) {
            if (!std::any_of(found.begin(), found.end(), [&](const QString &f) { return sameText(f, identifier); })) {
                refuse(RuntimeOutcome::stagingFailure, QStringLiteral("PKG expectedPackageIds do not match PackageInfo."));
            }
        }
        copyInto(package, root + QStringLiteral("/installer.pkg"));
        writeReleaseManifest(root, descriptor);
        const QString standardizedExpansion = QDir::cleanPath(expanded);
        if (standardizedExpansion.section(u'/', -1) != expandedPackageName
            || standardizedExpansion.section(u'/', 0, -2) != root) {
            refuse(RuntimeOutcome::stagingFailure, QStringLiteral("PKG verification cleanup escaped the owned stage."));
        }
        QString reason;
        if (!updrover::shared::removeTreeWithoutFollowingLinks(standardizedExpansion, &reason)) {
            throw RuntimeFileError(standardizedExpansion, reason);
        }
        return finalize(stageRoot, stageRoot, descriptor);
    } catch (...) {
        removeQuietly(root);
        throw;
    }
}

QUrl MacArtifactStager::mountPoint(const QByteArray &attachOutput)
{
    const QVariant root = readXmlPropertyList(attachOutput);
    if (root.typeId() != QMetaType::QVariantMap) {
        refuse(RuntimeOutcome::invalidDescriptor, QStringLiteral("Expected artifact install metadata."));
    }
    const QVariant entitiesValue = root.toMap().value(QStringLiteral("system-entities"));
    QVariantList entities;
    if (entitiesValue.typeId() == QMetaType::QVariantList) {
        entities = entitiesValue.toList();
        // A list that is not all dictionaries is no list of entities at all.
        if (!std::all_of(entities.begin(), entities.end(),
                         [](const QVariant &e) { return e.typeId() == QMetaType::QVariantMap; })) {
            entities.clear();
        }
    }
    QStringList mountPoints;
    for (const QVariant &entity : entities) {
        const QVariant point = entity.toMap().value(QStringLiteral("mount-point"));
        if (point.typeId() == QMetaType::QString && !point.toString().isEmpty()) {
            mountPoints.append(point.toString());
        }
    }
    if (mountPoints.size() != 1) {
        refuse(RuntimeOutcome::stagingFailure, QStringLiteral("DMG must expose exactly one mount point."));
    }
    return QUrl::fromLocalFile(mountPoints.first());
}

QSet<QString> MacArtifactStager::packageIdentifiers(const QString &directory)
{
    QSet<QString> identifiers;
    // Links are listed but never entered.
    QDirIterator items(directory, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    while (items.hasNext()) {
        const QString path = items.next();
        if (items.fileName() != u"PackageInfo") {
            continue;
        }
        if (const std::optional<QString> identifier =
                xmlRootAttribute(readRegularFile(path), QStringLiteral("identifier"))) {
            identifiers.insert(*identifier);
        }
    }
    return identifiers;
}

QStringList MacArtifactStager::expectedPackageIDs(const ReleaseDescriptor &descriptor)
{
    if (descriptor.artifact().kind() != u"pkgInstaller") {
        return {};
    }
    const Json *pkg = member(descriptor.install().normalizedJSON(), "macosPkg");
    const Json *ids = pkg && pkg->is_object() ? member(*pkg, "expectedPackageIds") : nullptr;
    if (!ids || !ids->is_array()
        || !std::all_of(ids->begin(), ids->end(), [](const Json &e) { return e.is_string(); })) {
        return {};
    }
    QStringList list;
    for (const Json &id : *ids) {
        list.append(QString::fromStdString(id.get<std::string>()));
    }
    return list;
}

MacInstallRequest MacArtifactStager::installRequest(const RuntimeStagedUpdate &staged, const QString &expectedPackageID,
                                                    const TrustedReleasePublicKeys &trustedReleasePublicKeys) const
{
    if (!_verifiedStageLoader) {
        throw Error("The artifact stager was given no verified-stage loader.");
    }
    const MacVerifiedStage verified =
        _verifiedStageLoader(staged.stagedPath(), staged.stageRoot(), expectedPackageID, trustedReleasePublicKeys);
    const ReleaseDescriptor &descriptor = staged.descriptor();
    if (verified.provenance.markerSHA256 != staged.stageProvenanceSHA256()
        || verified.provenance.marker.artifactSha256 != descriptor.artifact().sha256()
        || !sameText(verified.artifactKind, descriptor.artifact().kind())
        || !sameTexts(verified.expectedPackageIDs, expectedPackageIDs(descriptor))) {
        refuse(RuntimeOutcome::installHandoffFailure, QStringLiteral("Retained staged update identity changed."));
    }
    return {verified.stagedPath.toLocalFile(),
            verified.stageRoot.toLocalFile(),
            verified.provenance.markerSHA256,
            verified.artifactKind,
            verified.provenance.marker.artifactSha256,
            verified.expectedPackageIDs,
            verified.provenance.marker.entries};
}

} // namespace qv::updroverkit

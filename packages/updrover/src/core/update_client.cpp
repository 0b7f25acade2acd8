#include "update_client.h"

#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/stage_inventory.h"
#include "packages/updrover/shared/stage_provenance_core.h"
#include "packages/updrover/shared/updater_identity.h"
#include "packages/updrover/shared/work_folder_claim.h"
#include "packages/updrover/shared/wrapping_counter.h"
#include "packages/updrover/src/core/artifact_verifier.h"
#include "packages/updrover/src/core/macos_distribution_verifier.h"
#include "packages/updrover/src/core/owned_staging.h"
#include "packages/updrover/src/core/release_signature_verifiers.h"
#include "packages/updrover/src/core/update_diagnostics.h"
#include "packages/updrover/src/core/update_errors.h"
#include "runtime/async/clock.h"
#include "runtime/core/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace qv::updrover {

namespace {

const QString appArchiveName = QStringLiteral("app-archive.json");
const QString releaseName = QStringLiteral("release.json");
const QString releaseManifestName = QStringLiteral(".updrover_release_manifest.json");

// Reads a downloaded metadata document: UTF-8 JSON whose top level is an object.
Json readMetadataObject(const QString &path, const QString &name)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw UpdateFileSystemError(QStringLiteral("Unable to read %1.").arg(name), path);
    }
    const QByteArray bytes = file.readAll();
    Json json;
    try {
        json = shared::readJsonDocument(bytes);
    } catch (const shared::JsonDocumentError &) {
        throw UpdateFormatError(QStringLiteral("%1 is not valid UTF-8 JSON.").arg(name));
    }
    if (!json.is_object()) {
        throw UpdateFormatError(QStringLiteral("%1 must contain a JSON object.").arg(name));
    }
    return json;
}

QString buildNumberText(const std::optional<std::int64_t> &buildNumber)
{
    return buildNumber ? QString::number(*buildNumber) : QStringLiteral("null");
}

[[noreturn]] void mismatch(const char *field, const QString &item, const QString &descriptor)
{
    throw UpdateFormatError(QStringLiteral("release.json %1 does not match app-archive.json: expected %2, got %3.")
                                .arg(QLatin1StringView(field), item, descriptor));
}

// The canonical path of an object that exists: links resolved, normalised. Empty when
// it does not exist.
QString canonicalPath(const QString &path) { return QFileInfo(path).canonicalFilePath(); }

bool isRealDirectory(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The name a downloaded artifact takes in the stage.
QString downloadName(const QString &kind)
{
    if (kind == u"zip") {
        return QStringLiteral(".updrover_artifact.zip");
    }
    if (kind == u"dmg") {
        return QStringLiteral("artifact.dmg");
    }
    if (kind == u"pkgInstaller") {
        return QStringLiteral("artifact.pkg");
    }
    return QStringLiteral("artifact.exe");
}

// The release manifest: the descriptor with its real signature as canonical JSON. Its
// digest is the marker's descriptor digest, and the native installer verifies its
// signature again before it installs anything.
void writeReleaseManifest(const QString &stageRoot, const ReleaseDescriptor &descriptor)
{
    const QString path = stageRoot + u'/' + releaseManifestName;
    const QByteArray bytes = shared::canonicalJsonBytes(descriptor.toJson());
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throwWriteFailure(QStringLiteral("Unable to write the release manifest."), path);
    }
}

void removeStage(const QString &stageRoot)
{
    // The failure that made us clean up is the one reported.
    shared::releaseWorkFolder(stageRoot);
    shared::removeTreeWithoutFollowingLinks(stageRoot);
}

} // namespace

void RetainedVerifiedStageRegistry::retain(const QString &canonicalPath, RetainedVerifiedStage stage)
{
    _stages.insert(canonicalPath, std::move(stage));
}

std::optional<RetainedVerifiedStage> RetainedVerifiedStageRegistry::find(const QString &canonicalPath) const
{
    const auto found = _stages.constFind(canonicalPath);
    if (found == _stages.constEnd()) {
        return std::nullopt;
    }
    return *found;
}

struct UpdateClient::State {
    QUrl appArchiveUrl;
    DesktopVersionInfo currentVersion;
    DesktopVersionInfo updaterVersion = DesktopVersionInfo::fromParts(shared::updaterVersion.toString());
    QString platform = shared::updaterPlatform.toString();
    QString channel = shared::updaterChannel.toString();
    QString expectedPackageId;
    std::shared_ptr<const UpdateClientToken> token = std::make_shared<UpdateClientToken>();
    shared::WrappingCounter generation;
    Ed25519ReleaseIndexSignatureVerifier indexVerifier;
    ArtifactVerifier artifactVerifier;
    UpdateClientServices services;
    SafeZipExtractor zipExtractor{SafeZipExtractor::defaultMaxEntries, SafeZipExtractor::defaultMaxTotalBytes,
                                  SafeZipExtractor::defaultMaxEntryBytes};
    MacOSDistributionVerifier distributionVerifier;

    State(QUrl url, DesktopVersionInfo version, QString packageId, const ReleasePublicKeyEntries &keys,
          UpdateClientServices dependencies)
        : appArchiveUrl(std::move(url)),
          currentVersion(std::move(version)),
          expectedPackageId(std::move(packageId)),
          indexVerifier(normalizeReleasePublicKeys(keys)),
          artifactVerifier(ArtifactVerificationPolicy::requireEd25519Signature(keys)),
          services(std::move(dependencies)),
          distributionVerifier(*services.tools)
    {
    }

    QCoro::Task<void> downloadMetadata(QUrl url, QString destination)
    {
        co_await services.transport->downloadBounded(std::move(url), std::move(destination), metadataByteLimit);
    }

    QCoro::Task<void> downloadArtifact(QUrl url, QString destination, std::int64_t length,
                                       UpdateDownloadProgress onProgress)
    {
        co_await services.transport->downloadBounded(std::move(url), std::move(destination), length,
                                                     std::move(onProgress));
    }

    bool requiresNewerUpdater(const ReleaseDescriptor &descriptor) const
    {
        const QString minimum = descriptor.minimumUpdaterVersion.trimmed();
        return !minimum.isEmpty() && compareDesktopVersions(updaterVersion, DesktopVersionInfo::fromParts(minimum)) < 0;
    }

    QString stagingParent() const
    {
        return services.stagingParent.isEmpty() ? privateStagingParent() : services.stagingParent;
    }
};

namespace {

using State = UpdateClient::State;

QCoro::Task<std::shared_ptr<UpdateCheckResult>> runCheck(std::shared_ptr<State> state, QString temporary,
                                                         std::uint64_t generation)
{
    const QString indexPath = temporary + u'/' + appArchiveName;
    co_await state->downloadMetadata(state->appArchiveUrl, indexPath);
    ReleaseIndex index = ReleaseIndex::fromJson(readMetadataObject(indexPath, appArchiveName));
    if (!state->indexVerifier.verify(index)) {
        throw UpdateFormatError(QStringLiteral("app-archive.json signature verification failed."));
    }

    const std::optional<ReleaseIndexItem> item = selectReleaseIndexItem(state->currentVersion, index);
    if (!item) {
        co_return std::shared_ptr<UpdateCheckResult>();
    }

    const QString descriptorPath = temporary + u'/' + releaseName;
    co_await state->downloadMetadata(item->release, descriptorPath);
    ReleaseDescriptor descriptor = ReleaseDescriptor::fromJson(readMetadataObject(descriptorPath, releaseName));
    state->artifactVerifier.verifyDescriptor(descriptor);

    if (descriptor.platform != state->platform || descriptor.channel != state->channel) {
        co_return std::shared_ptr<UpdateCheckResult>();
    }
    if (descriptor.packageId != state->expectedPackageId) {
        throw UpdateFormatError(
            QStringLiteral("release.json packageId does not match expected package identity: expected %1, got %2.")
                .arg(state->expectedPackageId, descriptor.packageId));
    }
    if (descriptor.version != item->version) {
        mismatch("version", item->version, descriptor.version);
    }
    if (descriptor.buildNumber != item->buildNumber) {
        mismatch("buildNumber", buildNumberText(item->buildNumber), buildNumberText(descriptor.buildNumber));
    }
    if (descriptor.platform != item->platform) {
        mismatch("platform", item->platform, descriptor.platform);
    }
    if (descriptor.channel != item->channel) {
        mismatch("channel", item->channel, descriptor.channel);
    }
    // The client only decides on the updater version; the minimum OS is the installer's.
    if (state->requiresNewerUpdater(descriptor)) {
        co_return std::shared_ptr<UpdateCheckResult>();
    }

    auto result = std::make_shared<UpdateCheckResult>();
    result->token = state->token;
    result->generation = generation;
    result->index = std::move(index);
    result->item = *item;
    result->descriptor = std::move(descriptor);
    co_return result;
}

// Each refusal marks the result used, so a result refused once is never usable again.
void claimCheckResult(const State &state, UpdateCheckResult &check)
{
    const bool otherClient = check.token != state.token;
    const bool stale = check.generation != state.generation.current();
    const bool used = check.used;
    check.used = true;
    if (otherClient) {
        throw UpdateStateError(QStringLiteral("Update check result was created by a different UpdateClient."));
    }
    if (stale) {
        throw UpdateStateError(QStringLiteral("Update check result is stale."));
    }
    if (used) {
        throw UpdateStateError(QStringLiteral("Update check result has already been used."));
    }
}

// The ZIP bundle must come from the same maker as the running application: its signing
// team, and a bundle identifier that is the one this client updates.
QCoro::Task<void> verifyMacOSZipAppTrust(std::shared_ptr<State> state, QString stagedApp)
{
    const QString running =
        state->services.runningApplication.isEmpty() ? currentInstallDirectory() : state->services.runningApplication;
    if (!running.endsWith(QStringLiteral(".app"))) {
        if (state->services.allowUngatedDevelopmentRun) {
            co_return;
        }
        throw UpdateStateError(
            QStringLiteral("The running application is not a macOS app bundle, so the update's signature cannot be checked "
                           "against it."));
    }
    const MacOSAppIdentity identity = co_await readMacOSAppIdentity(*state->services.tools, running);
    if (identity.bundleIdentifier != state->expectedPackageId) {
        throw UpdateStateError(QStringLiteral("Current macOS app bundle identity does not match the updater client."));
    }
    co_await verifyMacOSNativeGates(*state->services.tools, stagedApp, state->expectedPackageId,
                                    identity.teamIdentifier);
}

QCoro::Task<std::shared_ptr<UpdateStageResult>> finalizeStage(std::shared_ptr<State> state,
                                                              std::shared_ptr<UpdateCheckResult> check,
                                                              QString stageRoot, QString nonce, QString stagedPath)
{
    const ReleaseDescriptor &descriptor = check->descriptor;
    const QString descriptorSha256 = shared::canonicalJsonSha256(descriptor.toJson());
    StagedUpdateProvenanceState provenance = co_await writeStagedUpdateProvenance(
        descriptor.artifact.sha256, descriptorSha256, nonce, descriptor.packageId, stageRoot);

    const RetainedVerifiedStage retained{canonicalPath(stagedPath), provenance, state->token, check->generation};
    state->services.registry->retain(canonicalPath(stageRoot), retained);
    state->services.registry->retain(canonicalPath(stagedPath), retained);

    auto result = std::make_shared<UpdateStageResult>(UpdateStageResult{
        false, state->token, check->generation, descriptor, stagedPath, provenance.markerSha256, provenance.provenance});
    co_return result;
}

QCoro::Task<std::shared_ptr<UpdateStageResult>> stageArtifact(std::shared_ptr<State> state,
                                                              std::shared_ptr<UpdateCheckResult> check,
                                                              QString stageRoot, UpdateDownloadProgress onProgress)
{
    const ReleaseDescriptor &descriptor = check->descriptor;
    const ReleaseArtifact &artifact = descriptor.artifact;
    const QString nonce = QFileInfo(stageRoot).fileName().mid(shared::ownedStagePrefix.size());
    const QString downloaded = stageRoot + u'/' + downloadName(artifact.kind);

    co_await state->downloadArtifact(artifact.url, downloaded, artifact.length, std::move(onProgress));
    co_await ArtifactVerifier::verifyArtifactFile(artifact, downloaded);
    emitUpdateTelemetry();

    const QString &platform = descriptor.platform;
    const bool onMacOS = platform == u"macos";
    if (artifact.kind == u"innoInstaller") {
        throw UpdateUnsupportedError(QStringLiteral("Inno installer updates are only supported on Windows."));
    }
    if (artifact.kind == u"dmg") {
        if (!onMacOS) {
            throw UpdateUnsupportedError(QStringLiteral("DMG updates are only supported on macOS."));
        }
        if (!descriptor.install.macosDmg) {
            throw UpdateFormatError(QStringLiteral("release.json install.macosDmg is required for DMG artifacts."));
        }
        const ReleaseMacOSDmgInstall dmg = *descriptor.install.macosDmg;
        MacOSDistributionVerifier &verifier = state->distributionVerifier;
        MacOSDistributionVerifier::DmgAction copy = [&verifier, dmg, stageRoot](MountedDmg mounted) {
            return verifier.copyAppFromMountedDmg(dmg.appBundleName, stageRoot, std::move(mounted));
        };
        const QString copied = co_await verifier.withMountedVerifiedDmg(downloaded, dmg.verifyPrimarySignature, copy);
        co_await rejectTopLevelMacOSAppSymlink(copied);
        writeReleaseManifest(stageRoot, descriptor);
        auto result = co_await finalizeStage(state, check, stageRoot, nonce, copied);
        co_return result;
    }
    if (artifact.kind == u"zip" && onMacOS) {
        co_await state->zipExtractor.extractWithDitto(downloaded, stageRoot, *state->services.tools);
        const QString app = stagedMacOSAppPath(stageRoot, descriptor.appName);
        co_await rejectTopLevelMacOSAppSymlink(app);
        co_await verifyMacOSZipAppTrust(state, app);
        writeReleaseManifest(stageRoot, descriptor);
        auto result = co_await finalizeStage(state, check, stageRoot, nonce, app);
        co_return result;
    }
    if (artifact.kind == u"zip") {
        co_await state->zipExtractor.extract(downloaded, stageRoot, platform);
        if (platform == u"windows" || platform == u"linux") {
            writeReleaseManifest(stageRoot, descriptor);
        }
        auto result = co_await finalizeStage(state, check, stageRoot, nonce, stageRoot);
        co_return result;
    }
    // What remains is an installer package.
    if (!onMacOS) {
        throw UpdateUnsupportedError(QStringLiteral("PKG installer updates are only supported on macOS."));
    }
    const QStringList expectedPackageIds =
        descriptor.install.macosPkg ? descriptor.install.macosPkg->expectedPackageIds : QStringList();
    co_await state->distributionVerifier.verifyPkgInstaller(expectedPackageIds, downloaded);
    const QString installer = stageRoot + QStringLiteral("/installer.pkg");
    if (!QFile::rename(downloaded, installer)) {
        throw UpdateFileSystemError(QStringLiteral("Unable to move the verified installer package into the stage."),
                                    installer);
    }
    writeReleaseManifest(stageRoot, descriptor);
    auto result = co_await finalizeStage(state, check, stageRoot, nonce, stageRoot);
    co_return result;
}

} // namespace

UpdateClient::UpdateClient(QUrl appArchiveUrl, DesktopVersionInfo currentVersion, const QString &expectedPackageId,
                           const ReleasePublicKeyEntries &publicKeys, UpdateClientServices services)
{
    const QString packageId = expectedPackageId.trimmed();
    if (packageId.isEmpty()) {
        throw UpdateArgumentError(QStringLiteral("expectedPackageId"), QStringLiteral("must not be blank"));
    }
    if (!services.transport || !services.tools || !services.clock || !services.registry) {
        throw UpdateArgumentError(QStringLiteral("services"), QStringLiteral("must provide every service"));
    }
    _state = std::make_shared<State>(std::move(appArchiveUrl), std::move(currentVersion), packageId, publicKeys,
                                     std::move(services));
}

const QUrl &UpdateClient::appArchiveUrl() const { return _state->appArchiveUrl; }
const DesktopVersionInfo &UpdateClient::currentVersion() const { return _state->currentVersion; }
const DesktopVersionInfo &UpdateClient::updaterVersion() const { return _state->updaterVersion; }
const QString &UpdateClient::platform() const { return _state->platform; }
const QString &UpdateClient::channel() const { return _state->channel; }
const QString &UpdateClient::expectedPackageId() const { return _state->expectedPackageId; }
const std::shared_ptr<const UpdateClientToken> &UpdateClient::token() const { return _state->token; }
std::uint64_t UpdateClient::generation() const { return _state->generation.current(); }
const SafeZipExtractor &UpdateClient::zipExtractor() const { return _state->zipExtractor; }

QCoro::Task<std::shared_ptr<UpdateCheckResult>> UpdateClient::checkForUpdate()
{
    const std::shared_ptr<State> state = _state;
    const std::uint64_t generation = state->generation.next();
    // Removed recursively whatever the outcome, when the frame ends.
    QTemporaryDir temporary(QDir::tempPath() + QStringLiteral("/updrover_index_XXXXXX"));
    if (!temporary.isValid()) {
        throw UpdateFileSystemError(QStringLiteral("Unable to create a temporary directory for release metadata."),
                                    QDir::tempPath());
    }
    // Held while the check runs: one that a killed run left is removed at a later start.
    const shared::ScopedWorkFolderClaim held(temporary.path());
    std::shared_ptr<UpdateCheckResult> result = co_await runCheck(state, temporary.path(), generation);
    co_return result;
}

QCoro::Task<std::shared_ptr<UpdateStageResult>>
UpdateClient::downloadVerifyAndStage(std::shared_ptr<UpdateCheckResult> check, UpdateDownloadProgress onProgress)
{
    const std::shared_ptr<State> state = _state;
    if (!check) {
        throw UpdateArgumentError(QStringLiteral("check"), QStringLiteral("must not be null"));
    }
    claimCheckResult(*state, *check);
    const ReleaseDescriptor &descriptor = check->descriptor;
    state->artifactVerifier.verifyDescriptor(descriptor);
    if (descriptor.packageId != state->expectedPackageId) {
        throw UpdateStateError(QStringLiteral("Checked release package identity no longer matches this client."));
    }
    if (state->requiresNewerUpdater(descriptor)) {
        throw UpdateUnsupportedError(QStringLiteral("release.json requires updrover %1 or newer.")
                                         .arg(descriptor.minimumUpdaterVersion.trimmed()));
    }

    const QString parent = state->stagingParent();
    co_await cleanupStaleUpdroverStagingDirectories(parent, *state->services.clock);
    const QString stageRoot = co_await createOwnedStagingDirectory(parent);
    try {
        std::shared_ptr<UpdateStageResult> staged = co_await stageArtifact(state, check, stageRoot, std::move(onProgress));
        co_return staged;
    } catch (...) {
        removeStage(stageRoot);
        throw;
    }
}

QCoro::Task<RetainedVerifiedStage>
UpdateClient::claimRetainedVerifiedStageForDispatch(QString expectedPackageId, std::uint64_t generation,
                                                    std::shared_ptr<const UpdateClientToken> token,
                                                    std::shared_ptr<UpdateStageResult> stage)
{
    const std::shared_ptr<State> state = _state;
    if (!stage) {
        throw UpdateArgumentError(QStringLiteral("stageResult"), QStringLiteral("must not be null"));
    }
    if (stage->claimedForDispatch) {
        throw UpdateStateError(QStringLiteral("Staged update has already been claimed for dispatch."));
    }
    stage->claimedForDispatch = true;
    if (token != stage->token || generation != stage->generation) {
        throw UpdateStateError(QStringLiteral("Staged update belongs to a different update session."));
    }
    if (stage->descriptor.packageId != expectedPackageId) {
        throw UpdateStateError(QStringLiteral("Staged update package identity does not match the persisted request."));
    }
    if (!isRealDirectory(stage->path)) {
        throw UpdateStateError(QStringLiteral("Staged update path is not a directory."));
    }
    const std::optional<RetainedVerifiedStage> retained = state->services.registry->find(canonicalPath(stage->path));
    if (!retained || retained->token != stage->token || retained->generation != stage->generation
        || retained->provenanceState.markerSha256 != stage->provenanceSha256
        || retained->provenanceState.provenance.canonicalBytes() != stage->provenance.canonicalBytes()) {
        throw UpdateStateError(QStringLiteral("Retained verified stage provenance is unavailable."));
    }
    RetainedVerifiedStage result = *retained;
    co_return result;
}

} // namespace qv::updrover

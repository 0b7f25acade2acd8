#include "update_client.h"

#include "packages/updrover/macos/UpdroverKit/artifact_verifier.h"
#include "packages/updrover/macos/UpdroverKit/desktop_version.h"
#include "packages/updrover/macos/UpdroverKit/release_descriptor.h"
#include "packages/updrover/macos/UpdroverKit/release_index.h"
#include "packages/updrover/macos/UpdroverKit/runtime_archive_limits.h"
#include "packages/updrover/macos/UpdroverKit/runtime_file_error.h"
#include "packages/updrover/macos/UpdroverKit/stage_provenance.h"
#include "packages/updrover/macos/UpdroverKit/standardized_path.h"
#include "packages/updrover/macos/UpdroverKit/update_client_lifecycle.h"
#include "packages/updrover/shared/stage_inventory.h"

#include <QDateTime>
#include <QDir>
#include <QUuid>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

namespace qv::updroverkit {

namespace {

using Stage = RuntimeDiagnosticStage;
using Level = RuntimeDiagnosticLevel;

// The text form of any failure: what it says of itself.
QString errorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &failure) {
        return QString::fromUtf8(failure.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

RuntimeError outcomeError(RuntimeOutcome outcome, const QString &message)
{
    return RuntimeError::outcome(outcome, message);
}

// Errors of the install half become handoff failures; an approval the user still has to
// give becomes a diagnostic the host can offer a remedy for.
RuntimeError mappedInstallFailure(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RuntimeError &runtime) {
        return runtime;
    } catch (const MacInstallClientError &client) {
        if (client.code() == MacInstallClientError::Code::privilegedHelperApprovalRequired) {
            return RuntimeError::diagnostic(
                RuntimeOutcome::installHandoffFailure,
                RuntimeDiagnostic(RuntimeDiagnosticCode::privilegedHelperApprovalRequired,
                                  QStringLiteral("Administrator approval is required before the privileged macOS "
                                                 "updater helper can run."),
                                  {RuntimeRemediationAction::openMacOSBackgroundItemsSettings}));
        }
    } catch (...) {
    }
    return outcomeError(RuntimeOutcome::installHandoffFailure,
                        QStringLiteral("macOS helper handoff failed: ") + errorText(error));
}


void removeQuietly(const QUrl &directory)
{
    // A folder that cannot be removed is left; the operation's own outcome is what counts.
    updrover::shared::removeTreeWithoutFollowingLinks(standardizedPath(directory));
}

} // namespace

struct UpdateClient::State {
    RuntimeConfiguration configuration;
    std::shared_ptr<RuntimeUpdateTransport> transport;
    std::shared_ptr<MacArtifactStager> stager;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<UpdateClientLifecycleState> lifecycle = std::make_shared<UpdateClientLifecycleState>();
    mutable UpdateClientLock diagnosticsLock;
    RuntimeDiagnosticsRecorder diagnostics{diagnosticsLimit};
    std::atomic<SupportPolicyStatus> supportPolicyStatus{SupportPolicyStatus::supported};
    std::function<std::shared_ptr<MacInstallReservation>(const RuntimeStagedUpdate &, const QString &)> installPreparer;
    std::function<InstallTransactionStatus(const std::shared_ptr<MacInstallReservation> &)> installCommitter;

    State(RuntimeConfiguration settings, std::shared_ptr<RuntimeUpdateTransport> downloads,
          std::shared_ptr<MacArtifactStager> artifactStager, UpdateClientInstallHalf installHalf,
          std::shared_ptr<const Clock> time)
        : configuration(std::move(settings)),
          transport(std::move(downloads)),
          stager(std::move(artifactStager)),
          clock(std::move(time))
    {
        diagnosticsLock.setExclusiveWith(&lifecycle->lock);
        lifecycle->lock.setExclusiveWith(&diagnosticsLock);
        installPreparer = [stager = stager, configuration = configuration,
                           prepare = std::move(installHalf.prepareInstall)](const RuntimeStagedUpdate &staged,
                                                                             const QString &transactionID) {
            const MacInstallRequest request = stager->installRequest(staged, configuration.expectedPackageId(),
                                                                     configuration.pinnedPublicKeysById());
            return prepare(request, transactionID);
        };
        installCommitter = std::move(installHalf.commitAfterExit);
    }

    // ISO 8601 in UTC with milliseconds, as every entry of the log carries it.
    QString timestamp() const
    {
        const auto milliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count();
        return QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC).toString(u"yyyy-MM-ddTHH:mm:ss.zzz")
               + u'Z';
    }

    void log(Stage stage, Level level, const QString &message, std::optional<QString> error = std::nullopt)
    {
        RuntimeDiagnosticEntry entry(timestamp(), stage, level, message, std::move(error));
        std::lock_guard locked(diagnosticsLock);
        diagnostics.record(std::move(entry));
    }

    RuntimeUpdateCheck result(RuntimeOutcome outcome, std::uint64_t generation, const QString &message = {},
                              std::optional<ReleaseIndexItem> item = std::nullopt,
                              std::optional<ReleaseDescriptor> descriptor = std::nullopt) const
    {
        return RuntimeUpdateCheck(outcome, std::move(item), std::move(descriptor), supportPolicyStatus.load(), message,
                                  lifecycle->clientID, generation);
    }

    // A failed check step as its result: RuntimeErrors keep their outcome and message,
    // anything else takes the step's fallback outcome and its own text.
    RuntimeUpdateCheck mappedFailure(const std::exception_ptr &error, RuntimeOutcome fallback, std::uint64_t generation)
    {
        RuntimeOutcome outcome = fallback;
        QString message;
        try {
            std::rethrow_exception(error);
        } catch (const RuntimeError &runtime) {
            switch (runtime.kind()) {
            case RuntimeError::Kind::outcome:
            case RuntimeError::Kind::diagnostic:
                outcome = *runtime.runtimeOutcome();
                message = runtime.message();
                break;
            case RuntimeError::Kind::invalidConfiguration:
                outcome = RuntimeOutcome::invalidDescriptor;
                message = runtime.message();
                break;
            }
        } catch (...) {
            message = errorText(error);
        }
        log(Stage::check, Level::error, message);
        return result(outcome, generation, message);
    }

    // Logs the refusal and gives its result.
    RuntimeUpdateCheck refused(Stage stage, RuntimeOutcome outcome, std::uint64_t generation, const QString &message,
                               std::optional<ReleaseIndexItem> item = std::nullopt,
                               std::optional<ReleaseDescriptor> descriptor = std::nullopt)
    {
        log(stage, Level::error, message);
        return result(outcome, generation, message, std::move(item), std::move(descriptor));
    }
};

namespace {

using State = UpdateClient::State;

// Runs one synchronous step; the failure, if any.
template <typename Step>
std::exception_ptr attempt(Step &&step)
{
    try {
        step();
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

QCoro::Task<RuntimeUpdateCheck> runCheck(std::shared_ptr<State> state)
{
    const RuntimeConfiguration &configuration = state->configuration;
    RuntimeCheckLease lease;
    {
        std::lock_guard locked(state->lifecycle->lock);
        lease = state->lifecycle->beginCheck();
    }
    const std::uint64_t generation = lease.generation;
    if (lease.installInProgress) {
        co_return state->refused(Stage::check, RuntimeOutcome::installHandoffFailure, generation,
                                 QStringLiteral("An install helper handoff is already in progress."));
    }
    state->log(Stage::check, Level::info, QStringLiteral("Checking for a native update."));

    QByteArray indexData;
    std::exception_ptr failure;
    try {
        indexData = co_await state->transport->downloadMetadata(configuration.appArchiveUrl(), configuration);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_return state->mappedFailure(failure, RuntimeOutcome::downloadFailure, generation);
    }

    std::optional<ReleaseIndex> index;
    if ((failure = attempt([&] { index.emplace(indexData); }))) {
        co_return state->mappedFailure(failure, RuntimeOutcome::invalidDescriptor, generation);
    }
    bool indexSigned = false;
    attempt([&] { indexSigned = ArtifactVerifier::verifyIndexSignature(*index, configuration.pinnedPublicKeysById()); });
    if (!indexSigned) {
        co_return state->refused(Stage::check, RuntimeOutcome::signatureFailure, generation,
                                 QStringLiteral("App archive Ed25519 signature is invalid."));
    }

    std::optional<DesktopVersion> current;
    if ((failure = attempt([&] { current.emplace(configuration.currentVersion(), configuration.currentBuildNumber()); }))) {
        co_return state->mappedFailure(failure, RuntimeOutcome::invalidDescriptor, generation);
    }

    // The support status is reported, not enforced: the check goes on whatever it is.
    SupportPolicyStatus support = SupportPolicyStatus::supported;
    if (index->supportPolicy()) {
        support = index->supportPolicy()->status(*current, DateTime::fromTimePoint(state->clock->now()));
    }
    state->supportPolicyStatus.store(support);
    if (support != SupportPolicyStatus::supported) {
        state->log(Stage::policy, support == SupportPolicyStatus::warning ? Level::warning : Level::error,
                   QStringLiteral("Native support policy is %1.").arg(updrover::shared::enumName(support)));
    }

    int newer = 0;
    failure = attempt([&] {
        for (const ReleaseIndexItem &item : index->items()) {
            if (item.platform() != configuration.platform() || item.channel() != configuration.channel()) {
                continue;
            }
            const std::optional<std::int64_t> build =
                item.buildNumber() && *item.buildNumber() >= 1 ? item.buildNumber() : std::nullopt;
            if (DesktopVersion(item.version(), build) > *current) {
                ++newer;
            }
        }
    });
    if (failure) {
        co_return state->mappedFailure(failure, RuntimeOutcome::invalidDescriptor, generation);
    }
    if (newer == 0) {
        state->log(Stage::check, Level::info, QStringLiteral("No newer native release is available."));
        co_return state->result(RuntimeOutcome::noUpdate, generation);
    }

    std::optional<ReleaseIndexItem> item;
    failure = attempt([&] {
        item = selectReleaseIndexItem(*index, configuration.platform(), configuration.channel(), *current,
                                      configuration.installationIdentity());
    });
    if (failure) {
        co_return state->mappedFailure(failure, RuntimeOutcome::invalidDescriptor, generation);
    }
    if (!item) {
        state->log(Stage::policy, Level::info, QStringLiteral("Installation is outside the rollout cohort."));
        co_return state->result(RuntimeOutcome::rolloutIneligible, generation);
    }

    QByteArray descriptorData;
    try {
        descriptorData = co_await state->transport->downloadMetadata(item->release(), configuration);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_return state->mappedFailure(failure, RuntimeOutcome::downloadFailure, generation);
    }
    std::optional<ReleaseDescriptor> descriptor;
    if ((failure = attempt([&] { descriptor.emplace(descriptorData); }))) {
        co_return state->mappedFailure(failure, RuntimeOutcome::invalidDescriptor, generation);
    }

    const std::optional<RuntimeOutcome> binding = descriptor->bindingOutcome(*item, configuration.expectedPackageId());
    if (binding == RuntimeOutcome::packageIdentityMismatch) {
        co_return state->refused(Stage::check, RuntimeOutcome::packageIdentityMismatch, generation,
                                 QStringLiteral("Descriptor package identity does not match."), item);
    }
    if (binding) {
        co_return state->refused(Stage::check, RuntimeOutcome::invalidDescriptor, generation,
                                 QStringLiteral("Descriptor does not match its selected index item."), item);
    }

    bool descriptorSigned = false;
    failure = attempt([&] {
        descriptorSigned = ArtifactVerifier::verifyDescriptorSignature(*descriptor, configuration.pinnedPublicKeysById());
    });
    if (failure) {
        co_return state->mappedFailure(failure, RuntimeOutcome::invalidDescriptor, generation);
    }
    if (!descriptorSigned) {
        co_return state->refused(Stage::check, RuntimeOutcome::signatureFailure, generation,
                                 QStringLiteral("Descriptor Ed25519 signature is invalid."), item);
    }

    std::optional<RuntimeOutcome> admission;
    failure = attempt([&] {
        const DesktopVersion updater(configuration.currentUpdaterVersion());
        admission = UpdatePolicy::descriptorOutcome(*descriptor, updater, configuration.platform(),
                                                    configuration.minimumOSResolver());
    });
    if (failure) {
        co_return state->mappedFailure(failure, RuntimeOutcome::invalidDescriptor, generation);
    }
    if (admission == RuntimeOutcome::unsupportedMinimumUpdater || admission == RuntimeOutcome::unsupportedMinimumOS) {
        co_return state->refused(Stage::check, *admission, generation,
                                 QStringLiteral("Selected descriptor is not installable on this host."), item,
                                 descriptor);
    }

    if (item->freshInstall()) {
        state->log(Stage::policy, Level::warning, QStringLiteral("Selected release requires a fresh install."));
        co_return state->result(RuntimeOutcome::freshInstallRequired, generation, {}, item, descriptor);
    }
    const bool supportedKind = configuration.platform() == u"macos"
                               && (descriptor->artifact().kind() == u"zip" || descriptor->artifact().kind() == u"dmg"
                                   || descriptor->artifact().kind() == u"pkgInstaller");
    if (!supportedKind) {
        co_return state->refused(Stage::check, RuntimeOutcome::unsupportedArtifactKind, generation,
                                 QStringLiteral("Artifact kind is not supported on this platform."), item, descriptor);
    }
    state->log(Stage::descriptor, Level::info, QStringLiteral("Verified selected native release descriptor."));
    co_return state->result(RuntimeOutcome::updateAvailable, generation, {}, item, descriptor);
}

// Steps 4 to 14 of staging, after the lease and the file name were settled. Any failure
// passes out unchanged; the caller maps and logs it.
QCoro::Task<RuntimeStagedUpdate> downloadAndStage(std::shared_ptr<State> state, RuntimeStageLease lease,
                                                  ReleaseDescriptor descriptor, QString fileName, QUrl downloadDirectory,
                                                  QUrl stagingRoot, QString expectedTeamIdentifier,
                                                  RuntimeDownloadProgress progress, std::optional<QUrl> &ownedDownload)
{
    const RuntimeConfiguration &configuration = state->configuration;
    const QString directory = standardizedPath(downloadDirectory);
    if (!QDir().mkpath(directory)) {
        throw RuntimeFileError(directory, QStringLiteral("The download directory cannot be created."));
    }
    ownedDownload = StageProvenance::createOwnedStage(downloadDirectory, QUuid::createUuid());
    const QUrl destination = QUrl::fromLocalFile(standardizedPath(*ownedDownload) + u'/' + fileName);

    state->log(Stage::download, Level::info, QStringLiteral("Downloading verified native artifact."));
    const ReleaseArtifact &artifact = descriptor.artifact();
    RuntimeArtifactDownload download(artifact.url(), destination, artifact.length(), artifact.sha256());
    co_await state->transport->downloadArtifact(std::move(download), configuration, std::move(progress));

    bool current = false;
    {
        std::lock_guard locked(state->lifecycle->lock);
        current = state->lifecycle->leaseHolds(lease);
    }
    if (!current) {
        throw outcomeError(RuntimeOutcome::invalidDescriptor, QStringLiteral("Update check became stale while downloading."));
    }
    state->log(Stage::verify, Level::info, QStringLiteral("Artifact length and SHA-256 are verified."));

    const QString &kind = artifact.kind();
    const std::optional<QString> retainedName = macStagedArtifactFileName(kind);
    const bool supported = kind == u"zip" || kind == u"dmg" || kind == u"pkgInstaller";
    if (!supported || !retainedName) {
        throw outcomeError(RuntimeOutcome::unsupportedArtifactKind, QStringLiteral("Artifact kind is not supported on macOS."));
    }
    const QString &packageId = configuration.expectedPackageId();
    const RuntimeStagedArtifact staged =
        kind == u"zip"   ? state->stager->stageZip(destination, stagingRoot, descriptor, packageId, expectedTeamIdentifier,
                                                   RuntimeArchiveLimits(configuration.maximumArchiveEntries(),
                                                                        configuration.maximumUncompressedBytes(),
                                                                        configuration.maximumSingleEntryBytes()))
        : kind == u"dmg" ? state->stager->stageDMG(destination, stagingRoot, descriptor, packageId, expectedTeamIdentifier)
                         : state->stager->stagePKG(destination, stagingRoot, descriptor, packageId);
    state->log(Stage::stage, Level::info, QStringLiteral("Verified native artifact is staged."));

    RuntimeStagedUpdate update(descriptor, staged.stagedPath, staged.stageRoot, staged.provenance.markerSHA256,
                               staged.provenance.marker.entries,
                               QUrl::fromLocalFile(standardizedPath(staged.stageRoot) + u'/' + *retainedName),
                               state->lifecycle->clientID, lease.generation);
    bool published = false;
    {
        std::lock_guard locked(state->lifecycle->lock);
        published = state->lifecycle->publishStage(update, lease);
    }
    if (!published) {
        // The finished stage stays where the stager made it; only the publication failed.
        throw outcomeError(RuntimeOutcome::invalidDescriptor,
                           QStringLiteral("A newer staging attempt invalidated this update."));
    }
    co_return update;
}

QCoro::Task<RuntimeStagedUpdate> runStage(std::shared_ptr<State> state, RuntimeUpdateCheck check,
                                          QUrl downloadDirectory, QUrl stagingRoot, QString expectedTeamIdentifier,
                                          RuntimeDownloadProgress progress)
{
    std::optional<RuntimeStageLease> lease;
    {
        std::lock_guard locked(state->lifecycle->lock);
        lease = state->lifecycle->beginStage(check);
    }
    if (check.outcome() != RuntimeOutcome::updateAvailable || !check.descriptor()) {
        throw outcomeError(check.outcome(), QStringLiteral("No verified update is ready to download."));
    }
    const std::optional<QString> fileName = safeArtifactFileName(check.descriptor()->artifact().url());
    if (!fileName) {
        throw outcomeError(RuntimeOutcome::invalidDescriptor,
                           QStringLiteral("Artifact URL does not contain a safe file name."));
    }

    std::optional<QUrl> ownedDownload;
    std::exception_ptr failure;
    try {
        RuntimeStagedUpdate staged =
            co_await downloadAndStage(state, *lease, *check.descriptor(), *fileName, std::move(downloadDirectory),
                                      std::move(stagingRoot), std::move(expectedTeamIdentifier), std::move(progress),
                                      ownedDownload);
        removeQuietly(*ownedDownload);
        co_return staged;
    } catch (...) {
        failure = std::current_exception();
    }
    if (ownedDownload) {
        removeQuietly(*ownedDownload);
    }
    RuntimeError mapped = outcomeError(RuntimeOutcome::stagingFailure,
                                       QStringLiteral("Native artifact staging failed: ") + errorText(failure));
    try {
        std::rethrow_exception(failure);
    } catch (const RuntimeError &runtime) {
        mapped = runtime;
    } catch (...) {
    }
    state->log(Stage::stage, Level::error, QStringLiteral("Native artifact staging failed."), mapped.errorDescription());
    throw mapped;
}

} // namespace

UpdateClient::UpdateClient(RuntimeConfiguration configuration, std::shared_ptr<RuntimeUpdateTransport> transport,
                           std::shared_ptr<MacArtifactStager> stager, UpdateClientInstallHalf installHalf,
                           std::shared_ptr<const Clock> clock)
    : _state(std::make_shared<State>(std::move(configuration), std::move(transport), std::move(stager),
                                     std::move(installHalf), std::move(clock)))
{
}

UpdateClient::~UpdateClient() = default;

const RuntimeConfiguration &UpdateClient::configuration() const { return _state->configuration; }

RuntimeDiagnosticsRecorder UpdateClient::diagnostics() const
{
    std::lock_guard locked(_state->diagnosticsLock);
    return _state->diagnostics;
}

SupportPolicyStatus UpdateClient::supportPolicyStatus() const { return _state->supportPolicyStatus.load(); }

QCoro::Task<RuntimeUpdateCheck> UpdateClient::checkForUpdate() { return runCheck(_state); }

QCoro::Task<RuntimeStagedUpdate> UpdateClient::downloadVerifyAndStage(RuntimeUpdateCheck check, QUrl downloadDirectory,
                                                                      QUrl stagingRoot, QString expectedTeamIdentifier,
                                                                      RuntimeDownloadProgress progress)
{
    return runStage(_state, std::move(check), std::move(downloadDirectory), std::move(stagingRoot),
                    std::move(expectedTeamIdentifier), std::move(progress));
}

std::shared_ptr<MacInstallReservation> UpdateClient::prepareInstall(const RuntimeStagedUpdate &staged,
                                                                    const QString &transactionID)
{
    State &state = *_state;
    const QString handoffFailed = QStringLiteral("macOS helper handoff failed.");
    const auto fail = [&](const RuntimeError &error) -> RuntimeError {
        state.log(Stage::install, Level::error, handoffFailed, error.errorDescription());
        return error;
    };

    try {
        StageProvenance::verify(staged.stageRoot(), staged.stageProvenanceSHA256());
    } catch (...) {
        throw fail(outcomeError(RuntimeOutcome::installHandoffFailure,
                                QStringLiteral("Stage provenance validation failed: ")
                                    + errorText(std::current_exception())));
    }

    std::optional<RuntimeInstallHandoff> handoff;
    std::optional<RuntimeError> refusal;
    {
        std::lock_guard locked(state.lifecycle->lock);
        try {
            handoff = state.lifecycle->beginInstall(staged);
        } catch (const RuntimeError &error) {
            refusal = error;
        }
    }
    if (refusal) {
        throw fail(*refusal);
    }

    RuntimePreparationRollbackGuard guard(state.lifecycle, *handoff);
    state.log(Stage::install, Level::info, QStringLiteral("Preparing staged update with the macOS helper."));
    std::exception_ptr failure;
    try {
        std::shared_ptr<MacInstallReservation> reservation = state.installPreparer(guard.handoff().staged, transactionID);
        if (guard.confirm()) {
            return reservation;
        }
        // The reservation is dropped on the way out, which abandons it at the install half.
        throw outcomeError(RuntimeOutcome::installHandoffFailure,
                           QStringLiteral("macOS helper preparation confirmation failed."));
    } catch (...) {
        failure = std::current_exception();
    }
    guard.rollBack();
    throw fail(mappedInstallFailure(failure));
}

InstallTransactionStatus UpdateClient::commitAfterExit(const std::shared_ptr<MacInstallReservation> &reservation)
{
    State &state = *_state;
    state.log(Stage::install, Level::info, QStringLiteral("Committing prepared macOS installation."));
    try {
        return state.installCommitter(reservation);
    } catch (...) {
        const RuntimeError mapped = mappedInstallFailure(std::current_exception());
        state.log(Stage::install, Level::error, QStringLiteral("macOS helper commit failed."), mapped.errorDescription());
        throw mapped;
    }
}

} // namespace qv::updroverkit

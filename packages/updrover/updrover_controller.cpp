/*
 * Takes a desktop application's update from check through download to the native install hand-off,
 * and on a later start settles a hand-off still recorded as pending. A check fills the candidate
 * fields, a download adds the verified stage to them, and a restart writes a recovery marker to
 * the store before the native side is called, so the calls have to come in that order. Progress is
 * held in one state value, and listeners are called after it changes. The marker outlives the
 * process: recovery weighs it against the native transaction status and the running version before
 * deciding whether stage and marker can go.
 */
#include "packages/updrover/updrover_controller.h"

#include "packages/updrover/shared/install_location.h"

#include "packages/updrover/shared/updater_identity.h"
#include "packages/updrover/shared/uuid_v4.h"
#include "packages/updrover/src/core/owned_staging.h"
#include "packages/updrover/src/core/update_errors.h"
#include "runtime/async/clock.h"
#include "runtime/channels/channel_errors.h"

#include <QCborMap>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <map>
#include <set>

namespace qv::updrover {

namespace {

using Level = UpdateDiagnosticLevel;
using Stage = UpdateDiagnosticStage;

// Thrown by the check, the download and the restart alike, since the first two would replace the
// stage that a running hand-off is using.
const QString kInstallInProgress = QStringLiteral("An install attempt is already in progress.");
// Raised at two points of one hand-off: before the state changes, and again just before the marker
// is written.
const QString kPendingInstall = QStringLiteral("A pending install must be recovered before another install.");
// Marks a folder name as an update stage. What follows the prefix is the nonce that is passed
// along when the folder is deleted.
const QString kStagePrefix = QStringLiteral("updrover_stage_");

// Hand-offs running per recovery store (by identity), so two controllers sharing a
// store never overlap either. Touched only on the UI thread.
std::map<const UpdateRecoveryStore *, std::set<QString>> &installLocks()
{
    // The key is compared as an address and not dereferenced. restartApp erases a store's entry
    // once its set is empty, so the map does not keep addresses of stores that are no longer in
    // use.
    static std::map<const UpdateRecoveryStore *, std::set<QString>> locks;
    return locks;
}

// Builds an exception pointer without throwing, for places that need an error for a report
// although nothing was thrown.
std::exception_ptr stateError(const QString &message)
{
    return std::make_exception_ptr(UpdateStateError(message));
}

// Accepts lower-case hex of digest length. An empty string or upper-case digits fail, so a status
// that lacks a digest is not taken for an authenticated one.
bool isDigest(const QString &text)
{
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
    return digest.match(text).hasMatch();
}

// Compares whichever of version and build number the marker holds, and both must agree when both
// are there. A marker for 2.1.0 build 45 does not match a running 2.1.0 build 44, while a marker
// with just build 45 matches on the build alone. A marker with neither gives false, so it cannot
// pass as a completed install.
bool runningVersionMatches(const UpdateInstallRecoveryMarker &marker, const DesktopVersionInfo &running)
{
    const bool byVersion = marker.updateVersion && !marker.updateVersion->isEmpty();
    const bool byBuild = marker.updateBuildNumber.has_value();
    if (!byVersion && !byBuild) {
        return false;
    }
    // The marker's version may equal either the parsed name or the raw text of the running
    // version, so it fails here when both differ.
    if (byVersion && running.versionName != marker.updateVersion && running.rawVersion != marker.updateVersion) {
        return false;
    }
    // A running version without a build number does not equal a build the marker names, so the
    // result is false in that case.
    return !byBuild || running.buildNumber == marker.updateBuildNumber;
}

// A status the helper can only give for a transaction that never touched the installed
// application: either it signed nothing (all-zero digest) or it cleared an orphan.
bool isAuthenticatedSafeStatus(const NativeInstallTransactionStatus &status, const QString &transactionId)
{
    // A string of 64 zeros passes isDigest, so the last clause is what tells the cases apart. A
    // completed and succeeded status with another digest and another detail fails here, although
    // settlePendingInstall goes on to treat it as a confirmed install.
    return status.transactionId == transactionId && isDigest(status.responseDigestSha256)
           && isDigest(status.helperEndpointIdentitySha256)
           && status.state == NativeInstallTransactionState::completed
           && status.resultCode == NativeInstallTransactionResultCode::succeeded
           && (status.responseDigestSha256 == QString(64, u'0') || status.detail == u"orphanStateCleared");
}

} // namespace

// The type behind an exception pointer can be learned by rethrowing it and catching by type. The
// null test comes first because rethrowing a null pointer is undefined behaviour.
bool isUpdateInstallLocationError(const std::exception_ptr &error)
{
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const UpdateInstallLocationError &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Maps an error to a storage problem that can be shown with its folder, or to no value when the
// cause is something else. A platform error counts when both its code and the reason in its
// details match.
std::optional<UpdateStorageProblem> updateStorageProblem(const std::exception_ptr &error)
{
    if (!error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(error);
    } catch (const UpdateDiskFullError &full) {
        return UpdateStorageProblem{UpdateStorageProblem::Kind::diskFull, full.path()};
    } catch (const UpdateFolderNotWritableError &refused) {
        return UpdateStorageProblem{UpdateStorageProblem::Kind::folderNotWritable, refused.path()};
    } catch (const PlatformException &platform) {
        // The native end found no room beside the application for the helper's copy.
        if (platform.code() == u"InstallError"
            && platform.details().toMap().value(QStringLiteral("reason")).toString() == u"installVolumeFull") {
            // This branch reads no folder from the platform error, so the path is left empty and a
            // caller has to cope with that.
            return UpdateStorageProblem{UpdateStorageProblem::Kind::diskFull, QString()};
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// handOff uses this answer to decide whether the verified stage may be kept for another attempt,
// so a wider match here would also keep stages after other failures.
bool isMacOSPrivilegedHelperApprovalRequiredError(const std::exception_ptr &error)
{
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const PlatformException &platform) {
        return platform.code() == u"PrivilegedHelperApprovalRequired";
    } catch (...) {
        return false;
    }
}

// Construction has two steps. The constructor validates and stores its inputs, and init runs once
// a shared pointer owns the controller, which shared_from_this in the coroutines depends on.
std::shared_ptr<UpdroverController> UpdroverController::create(QUrl appArchiveUrl,
                                                               std::shared_ptr<UpdateRecoveryStore> store,
                                                               const ReleasePublicKeyEntries &publicKeys,
                                                               UpdroverControllerEnvironment environment)
{
    std::shared_ptr<UpdroverController> controller(
        new UpdroverController(std::move(store), publicKeys, std::move(environment)));
    // init notifies, but no listener can be registered yet, so that first call reaches nobody.
    controller->init(std::move(appArchiveUrl));
    return controller;
}

// Members are initialised in the order the class declares them, not in the order of this list. The
// package id is read from the parameter, so it has to come before the move into _environment, and
// _diagnostics reads the member, so it has to come after that move.
UpdroverController::UpdroverController(std::shared_ptr<UpdateRecoveryStore> store,
                                       const ReleasePublicKeyEntries &publicKeys,
                                       UpdroverControllerEnvironment environment)
    : _channel(shared::updaterChannel.toString()), _expectedPackageId(environment.expectedPackageId.trimmed()),
      _store(std::move(store)), _environment(std::move(environment)),
      _diagnostics(_environment.clock ? _environment.clock : std::make_shared<SystemClock>()),
      _trustedPublicKeys(normalizeReleasePublicKeys(publicKeys).entries()), _state(UpdateIdle{})
{
    // The id was trimmed before this test, so a string of spaces counts as blank too.
    if (_expectedPackageId.isEmpty()) {
        throw UpdateArgumentError(QStringLiteral("expectedPackageId"), QStringLiteral("must not be blank"));
    }
    // The diagnostics already have a clock of their own by now. This fallback serves the other
    // methods, which use _environment.clock without a null test.
    if (!_environment.clock) {
        _environment.clock = std::make_shared<SystemClock>();
    }
}

UpdroverController::~UpdroverController() = default;

void UpdroverController::init(QUrl appArchiveUrl)
{
    _appArchiveUrl = std::move(appArchiveUrl);
    notify();
}

// Ids come from a counter that goes up with each call, so removing an id from an earlier
// registration does not hit a later listener. Removing an unknown id does nothing.
int UpdroverController::addListener(Listener listener)
{
    const int id = _nextListener++;
    _listeners.emplace(id, std::move(listener));
    return id;
}

void UpdroverController::removeListener(int id)
{
    _listeners.erase(id);
}

// Does not cancel running coroutines. They hold the controller alive and may still change the
// state, but notify returns early from here on.
void UpdroverController::dispose()
{
    _disposed = true;
    _listeners.clear();
}

void UpdroverController::notify()
{
    if (_disposed) {
        return;
    }
    // A listener may remove itself or others while it runs.
    const auto listeners = _listeners;
    // The loop walks the copy but asks the live map before each call, so a listener removed by an
    // earlier one in the same round is skipped. One added during the round waits for the next
    // notify, and a dispose in mid-round silences the rest.
    for (const auto &[id, listener] : listeners) {
        if (_listeners.count(id)) {
            listener();
        }
    }
}

// Stores the state and tells nobody. Callers notify afterwards, which lets them send telemetry or
// finish other changes first.
void UpdroverController::setState(UpdateState state)
{
    _state = std::move(state);
}

// Forgets the candidate in memory but deletes nothing on disk. discardStage has to run before it,
// because the stage path it needs is dropped here.
void UpdroverController::clearCandidate()
{
    _updateClient.reset();
    _checkResult.reset();
    _selectedDescriptor.reset();
    _freshInstall.reset();
    _stageResult.reset();
    _stagingPath.reset();
    _stageProvenance.reset();
    _stageProvenanceSha256.reset();
}

// Name and build give 2.1.0+45 for version 2.1.0 and build 45. Without that pair the raw text is
// preferred, then the name, then the build alone. The text goes into the recovery marker and is
// compared after a restart, so a change of format would break the match with markers that are
// already stored.
std::optional<QString> UpdroverController::versionText(const DesktopVersionInfo &version)
{
    if (version.versionName && version.buildNumber) {
        QString text = *version.versionName;
        text += u'+';
        text += QString::number(*version.buildNumber);
        return text;
    }
    if (version.rawVersion && !version.rawVersion->isEmpty()) {
        return version.rawVersion;
    }
    if (version.versionName && !version.versionName->isEmpty()) {
        return version.versionName;
    }
    if (version.buildNumber) {
        return QString::number(*version.buildNumber);
    }
    return std::nullopt;
}

// Explicit arguments win over the current fields. Code that discards the stage or switches the
// candidate has to build its report earlier or pass the values in, or the report loses them.
UpdateProblemReport UpdroverController::problemReport(std::exception_ptr error, std::optional<QString> stagingPath,
                                                      std::optional<QString> updateVersion) const
{
    UpdateReportDetails details;
    details.appVersion = _currentVersionText;
    details.stagingPath = stagingPath ? stagingPath : _stagingPath;
    details.updateVersion =
        updateVersion ? updateVersion : (_selectedDescriptor ? std::optional(_selectedDescriptor->version) : std::nullopt);
    return _diagnostics.buildReport(std::move(error), std::move(details));
}

// The state is set first, so telemetry and listeners already find the failure and its report when
// they are called.
void UpdroverController::fail(std::exception_ptr error, UpdateProblemReport report)
{
    setState(UpdateFailed{std::move(error), std::move(report)});
    emitUpdateTelemetry();
    notify();
}

// Wraps runCheck so that a failed check comes back as a result value instead of an exception. The
// other outcomes are read from the state that runCheck left.
QCoro::Task<ManualUpdateCheckResult> UpdroverController::checkForUpdates()
{
    // Keeps the controller alive until the coroutine ends, even if the last outside owner lets go
    // while it is suspended. The other entry coroutines do the same.
    const auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await runCheck();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Once past its guards, runCheck stores a failed state with a report, and that report is
        // reused here. The guards throw without making one, so a report is built when the state is
        // not a failed one.
        UpdateProblemReport report = std::holds_alternative<UpdateFailed>(_state)
                                         ? std::get<UpdateFailed>(_state).problemReport
                                         : problemReport(failure);
        setState(UpdateFailed{failure, std::move(report)});
        notify();
        co_return ManualUpdateCheckFailed{failure};
    }
    if (const auto *failed = std::get_if<UpdateFailed>(&_state)) {
        co_return ManualUpdateCheckFailed{failed->error};
    }
    if (const auto *blocked = std::get_if<UpdateBlockedBySupportPolicy>(&_state)) {
        co_return ManualUpdateCheckBlockedBySupportPolicy{blocked->descriptor};
    }
    if (const auto *fresh = std::get_if<UpdateFreshInstallRequired>(&_state)) {
        co_return ManualUpdateCheckFreshInstallRequired{fresh->descriptor};
    }
    if (const auto *available = std::get_if<UpdateAvailable>(&_state)) {
        co_return ManualUpdateCheckAvailable{available->descriptor};
    }
    if (const auto *unreachable = std::get_if<UpdateAdministratorRequired>(&_state)) {
        co_return ManualUpdateCheckAdministratorRequired{unreachable->descriptor};
    }
    // Reached when no state above matched, as with the idle state that runCheck sets when nothing
    // was found.
    co_return ManualUpdateCheckUpToDate{};
}

// Replaces the current candidate with the result of a new check and picks the state from it.
// Failures are recorded, published through fail and then thrown on to checkForUpdates.
QCoro::Task<void> UpdroverController::runCheck()
{
    if (_installAttemptActive) {
        throw UpdateStateError(kInstallInProgress);
    }
    if (!_appArchiveUrl) {
        throw UpdateStateError(QStringLiteral("App archive URL is not set."));
    }
    // A copy, so the check keeps one address for its log line and its client even if the member
    // changes during an await.
    const QUrl appArchiveUrl = *_appArchiveUrl;
    // Reports are built from this log, so it starts empty and a report does not carry entries from
    // an earlier check.
    _diagnostics.clear();
    _diagnostics.record(Level::info, QStringLiteral("Checking for updates from %1").arg(appArchiveUrl.toString()),
                        Stage::check);
    setState(UpdateChecking{});
    emitUpdateTelemetry();
    notify();

    std::exception_ptr failure;
    try {
        const std::optional<DesktopVersionInfo> running = co_await _environment.currentVersionInfo();
        if (!running) {
            throw UpdateStateError(QStringLiteral("Current app version is unavailable."));
        }
        // Stored beyond the check: problem reports use it, and a later hand-off writes it into its
        // recovery marker.
        _currentVersionText = versionText(*running);
        // Each check has a client of its own: its results are stale once another check ran.
        auto client = std::make_shared<UpdateClient>(appArchiveUrl, *running, _expectedPackageId, _trustedPublicKeys,
                                                     _environment.clientServices);
        const std::shared_ptr<UpdateCheckResult> found = co_await client->checkForUpdate();
        if (!found) {
            // An earlier download is of no use once no update is offered. Its folder is removed
            // while the path is still known, and then the rest of the candidate is forgotten.
            co_await discardStage();
            clearCandidate();
            _diagnostics.record(Level::info, QStringLiteral("No update is available."), Stage::check);
            setState(UpdateIdle{});
            notify();
            co_return;
        }
        std::optional<ReleaseSupportPolicy> policy = found->index.supportPolicy;
        // A policy that does not apply to the running version is dropped here, so it can neither
        // block the update nor make it mandatory below.
        if (policy && !policy->appliesTo(*running)) {
            policy.reset();
        }
        const DateTime now = DateTime::fromTimePoint(_environment.clock->now());
        const bool enforced = policy && policy->isEnforced(*running, now);

        _updateClient = client;
        _checkResult = found;
        _selectedDescriptor = found->descriptor;
        _freshInstall = found->item.freshInstall;
        // A stage from an earlier download belongs to the previous candidate. discardStage resets
        // just the stage fields, so the four set above survive it.
        co_await discardStage();
        const ReleaseDescriptor &descriptor = found->descriptor;
        _diagnostics.record(Level::info,
                            QStringLiteral("Update selected: %1 (%2/%3).")
                                .arg(descriptor.version, descriptor.platform, descriptor.channel),
                            Stage::descriptor);
        // The route is decided before anything is downloaded: a release no install can
        // bring here is not offered for download at all.
        const std::optional<QString> unreachable = co_await folderWithoutInstallRoute();
        // The order sets the priority: fresh install, then no install route, then an enforced
        // policy, then a plain offer. A fresh-install release under an enforced policy therefore
        // stays a fresh install, and the policy shows as its mandatory flag even when the item
        // itself is not mandatory.
        if (_freshInstall) {
            setState(UpdateFreshInstallRequired{descriptor, *_freshInstall, found->item.mandatory || enforced});
        } else if (unreachable) {
            _diagnostics.record(Level::warning,
                                QStringLiteral("No install route: this user cannot write %1.").arg(*unreachable),
                                Stage::check);
            setState(UpdateAdministratorRequired{descriptor});
        } else if (enforced) {
            // The policy can be dereferenced here because enforced is true just when a policy is
            // present.
            setState(UpdateBlockedBySupportPolicy{descriptor, *policy});
        } else {
            setState(UpdateAvailable{descriptor, found->item.mandatory});
        }
        emitUpdateTelemetry();
        notify();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _diagnostics.record(Level::error, QStringLiteral("Update check failed."), Stage::check, failure);
        fail(failure, problemReport(failure));
        std::rethrow_exception(failure);
    }
}

// Needs the candidate of an earlier check and leaves a verified stage for restartApp. The guards
// and the route test throw before the state changes, while later failures are published as a
// failed state and also thrown.
QCoro::Task<void> UpdroverController::downloadUpdate()
{
    const auto self = shared_from_this();
    if (_installAttemptActive) {
        throw UpdateStateError(kInstallInProgress);
    }
    // The three are set together by a check and reset together by clearCandidate. The descriptor
    // names the artifact, and the client has to be the one that produced the check result.
    if (!_selectedDescriptor || !_updateClient || !_checkResult) {
        throw UpdateStateError(QStringLiteral("No zip-first update is available."));
    }
    if (std::holds_alternative<UpdateFreshInstallRequired>(_state)) {
        throw UpdateStateError(QStringLiteral("This update must be installed from a fresh download."));
    }
    // Asked again although the check already did so, because the rights on the folder may have
    // changed since, and a download without a route could not be installed.
    co_await requireInstallRoute();
    // Removes the stage of a previous download first, since the fields below have room for one
    // path and the older folder would be lost track of.
    co_await discardStage();
    _diagnostics.record(Level::info,
                        QStringLiteral("Downloading update artifact from %1")
                            .arg(_selectedDescriptor->artifact.url.toString()),
                        Stage::download);
    setState(UpdateDownloading{});
    emitUpdateTelemetry();
    notify();

    // Local owners keep this client and its result alive, and paired with each other, even if a
    // check that runs meanwhile replaces the members.
    const std::shared_ptr<UpdateClient> client = _updateClient;
    const std::shared_ptr<UpdateCheckResult> check = _checkResult;
    std::exception_ptr failure;
    try {
        // Capturing the bare pointer works because self in this coroutine's frame outlives the
        // download. The byte counts are ignored, so each call publishes the same downloading state
        // again.
        UpdateDownloadProgress progress = [this](std::int64_t, std::optional<std::int64_t>) {
            setState(UpdateDownloading{});
            notify();
        };
        const std::shared_ptr<UpdateStageResult> staged = co_await client->downloadVerifyAndStage(check, progress);
        // These four fields go together. handOff refuses to start when one of them is missing, and
        // discardStage resets them as a group.
        _stageResult = staged;
        _stagingPath = staged->path;
        _stageProvenance = staged->provenance;
        _stageProvenanceSha256 = staged->provenanceSha256;
        _diagnostics.record(Level::info, QStringLiteral("Update artifact verified."), Stage::verify);
        _diagnostics.record(Level::info, QStringLiteral("Update staged at %1").arg(staged->path), Stage::stage);
        setState(UpdateReadyToInstall{});
        notify();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _diagnostics.record(Level::error, QStringLiteral("Download failed."), Stage::download, failure);
        // The candidate stays selected, so the user can retry the download without a new check.
        fail(failure, problemReport(failure, std::nullopt,
                                    _selectedDescriptor ? std::optional(_selectedDescriptor->version) : std::nullopt));
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> UpdroverController::openMacOSBackgroundItemsSettings()
{
    const auto self = shared_from_this();
    co_await _environment.platform->openMacOSBackgroundItemsSettings();
}

// Takes two locks around handOff: a flag for this controller, and a channel entry shared by the
// controllers that use the same store. The exception is held back until both are released, so a
// failed hand-off does not block the next one.
QCoro::Task<void> UpdroverController::restartApp()
{
    const auto self = shared_from_this();
    auto &locks = installLocks();
    const UpdateRecoveryStore *store = _store.get();
    // The count comes before the index operator, which would otherwise insert an empty set for a
    // store that holds no lock.
    if (_installAttemptActive || (locks.count(store) && locks[store].count(_channel))) {
        throw UpdateStateError(kInstallInProgress);
    }
    // No await lies between the test above and these two writes, so no other call on the UI thread
    // can slip in between.
    locks[store].insert(_channel);
    _installAttemptActive = true;

    std::exception_ptr failure;
    try {
        co_await handOff();
    } catch (...) {
        failure = std::current_exception();
    }
    if (_installAttemptActive) {
        _installAttemptActive = false;
        auto entry = locks.find(store);
        if (entry != locks.end()) {
            entry->second.erase(_channel);
            // Drops the store's entry with its last channel, so a store created later at the same
            // address starts without leftovers.
            if (entry->second.empty()) {
                locks.erase(entry);
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Writes the marker, builds the native request from what was read back, and then calls the
// platform. On failure it first settles the marker, then keeps or discards the stage, and last
// publishes the error.
QCoro::Task<void> UpdroverController::handOff()
{
    if (!_stagingPath || _stagingPath->isEmpty() || !_stageResult || !_stageProvenance || !_stageProvenanceSha256
        || !_updateClient || !_selectedDescriptor) {
        throw UpdateStateError(QStringLiteral("No downloaded update is ready to install."));
    }
    const std::shared_ptr<UpdateClient> client = _updateClient;
    const std::shared_ptr<UpdateStageResult> staged = _stageResult;
    // Copied because the awaits below can see the members replaced. The failure report then still
    // names the version and the stage this hand-off began with.
    const ReleaseDescriptor descriptor = *_selectedDescriptor;
    const QString stagingPath = *_stagingPath;

    // Read before the state changes, so a hand-off refused for this reason leaves the previous
    // state showing.
    const std::optional<UpdateInstallRecoveryMarker> pending = co_await _store->readPendingInstall(_channel);
    if (pending) {
        throw UpdateStateError(kPendingInstall);
    }
    setState(UpdateInstalling{});
    _diagnostics.record(Level::info, QStringLiteral("Install handoff started for %1").arg(stagingPath), Stage::install);
    _diagnostics.record(Level::info, QStringLiteral("Relaunch attempt scheduled."), Stage::install);
    emitUpdateTelemetry();
    notify();

    std::exception_ptr failure;
    // Holds a value once the marker was written and read back exactly. The failure path uses it to
    // tell whether there is a transaction to settle at all.
    std::optional<UpdateInstallRecoveryMarker> written;
    try {
        const auto &signature = descriptor.signature;
        // Missing, blank or non-Ed25519 signatures stop here, before anything is stored, so this
        // refusal leaves no marker behind.
        if (!signature || signature->algorithm != u"ed25519" || signature->publicKeyId.trimmed().isEmpty()
            || signature->value.trimmed().isEmpty()) {
            throw UpdateStateError(
                QStringLiteral("Native install handoff requires a signed release.json descriptor using Ed25519."));
        }
        co_await requireInstallRoute();
        const QString transactionId = shared::newUuidV4Text();
        // The marker has to be in the store before the platform is called. If the process ends
        // during the install, the next start can find the transaction id and the stage only
        // through it.
        const PersistedInstallTransaction transaction = co_await writePendingMarker(transactionId);
        written = transaction.marker();
        VerifiedNativeInstallRequest request = co_await verifiedRequest(transaction);
        co_await _environment.platform->installVerifiedUpdate(std::move(request));
    } catch (...) {
        // The exception is carried out of the handler because C++ does not allow co_await inside a
        // catch block, and the cleanup below has to await.
        failure = std::current_exception();
    }
    if (!failure) {
        // Success here means the platform call returned, not that the new version runs. The state
        // stays installing and the marker stays stored until settlePendingInstall judges it.
        setState(UpdateInstalling{UpdateCleanupReport{}});
        notify();
        co_return;
    }
    _diagnostics.record(Level::error, QStringLiteral("Install failed."), Stage::install, failure);
    // The claim of the stage is taken after the marker is written.
    const bool settled = written ? co_await settleFailedHandOff(*written) : true;
    // Built before the stage is discarded, with path and version passed in, so the report does not
    // depend on fields that the cleanup resets.
    const UpdateProblemReport report = problemReport(failure, stagingPath, descriptor.version);
    // All three have to hold: no marker left to settle, a stage still in memory, and missing
    // approval as the cause. If approval is missing but the marker could not be removed, the other
    // branch runs, and discardStage leaves the folder in place because the marker still names it.
    if (settled && _stageResult && isMacOSPrivilegedHelperApprovalRequiredError(failure)) {
        // Not approved: no helper ever held the transaction, and the same verified stage
        // serves the Restart that asks again.
        _stageResult->claimedForDispatch = false;
    } else {
        // Any other failure ends this download with the install: a helper that failed with
        // the stage in hand gets no second go at it, and the release is downloaded again
        // when the user retries. A stage a pending transaction still names stays for its
        // recovery.
        co_await discardStage();
    }
    // Comes after the cleanup, so a listener that reacts to the failure finds the stage already
    // kept or dropped.
    fail(failure, report);
    std::rethrow_exception(failure);
}

// Queries the transaction and asks for recovery only when the answer shows it unfinished. The
// result may still be prepared with recovery required after the last attempt, which the caller
// reads as an install in progress.
QCoro::Task<NativeInstallTransactionStatus>
UpdroverController::settledTransactionStatus(NativeInstallRecovery &native, QString transactionId)
{
    // The reference it captures points at the coroutine's own parameter, which lives as long as
    // the frame, so it stays valid across the awaits below.
    const auto bound = [&transactionId](const NativeInstallTransactionStatus &reply) {
        // A reply about another transaction says nothing about ours.
        if (reply.transactionId != transactionId) {
            throw UpdateFormatError(QStringLiteral("Native helper changed the transaction binding."));
        }
        return reply;
    };
    const NativeInstallTransactionStatus queried = co_await native.queryInstallTransaction(transactionId);
    NativeInstallTransactionStatus status = bound(queried);
    // Either the result code or one of two unfinished states is enough. A query that says
    // commitAccepted leads to a recovery call even if its result code is succeeded.
    const bool stuck = status.resultCode == NativeInstallTransactionResultCode::recoveryRequired
                       || status.state == NativeInstallTransactionState::prepared
                       || status.state == NativeInstallTransactionState::commitAccepted;
    if (stuck) {
        int calls = 0;
        // Makes at least one recovery call and at most six, one after another without a pause. It
        // goes on only while the reply is prepared with recovery required, so a first reply of
        // rolledBack ends it after one call.
        do {
            const NativeInstallTransactionStatus recovered = co_await native.recoverPendingInstallTransaction(transactionId);
            status = bound(recovered);
            ++calls;
        } while (calls < 6 && status.state == NativeInstallTransactionState::prepared
                 && status.resultCode == NativeInstallTransactionResultCode::recoveryRequired);
    }
    co_return status;
}

// Runs the same bounded loop as settledTransactionStatus but skips the query, and its first
// recovery call is unconditional. Each reply is checked for the transaction id before it is
// accepted.
QCoro::Task<NativeInstallTransactionStatus>
UpdroverController::givenUpTransactionStatus(NativeInstallRecovery &native, QString transactionId)
{
    NativeInstallTransactionStatus status;
    int calls = 0;
    do {
        const NativeInstallTransactionStatus recovered = co_await native.recoverPendingInstallTransaction(transactionId);
        if (recovered.transactionId != transactionId) {
            throw UpdateFormatError(QStringLiteral("Native helper changed the transaction binding."));
        }
        status = recovered;
        ++calls;
    } while (calls < 6 && status.state == NativeInstallTransactionState::prepared
             && status.resultCode == NativeInstallTransactionResultCode::recoveryRequired);
    co_return status;
}

// Returns true only after the marker is gone and read back as absent. Errors from the native side
// or the store are logged and give false, so handOff can still report the original install
// failure.
QCoro::Task<bool> UpdroverController::settleFailedHandOff(UpdateInstallRecoveryMarker marker)
{
    const QString transactionId = marker.transactionId.value_or(QString());
    std::exception_ptr failure;
    bool untouched = false;
    try {
        const std::shared_ptr<NativeInstallRecovery> recovery = _environment.platform->nativeInstallRecovery();
        // The cast gives null when the platform's recovery object lacks the query and recover
        // interface. Then, as with a missing transaction id, nothing is known about the
        // transaction, so the marker stays and the result is false.
        auto *native = dynamic_cast<QueryAndRecoverNativeInstallRecovery *>(recovery.get());
        if (native && !transactionId.isEmpty()) {
            // This process made the reservation and gives it up: a helper that ended before
            // the commit (killed, say) left the transaction prepared, and the helper rolls
            // it back for its own caller at once, its work removed while the failure is
            // known, not at a later start. No query first: root's daemon may be gone, and
            // only a recovery starts it again.
            const NativeInstallTransactionStatus status = co_await givenUpTransactionStatus(*native, transactionId);
            // Never journaled, or undone with the old bundle in place: nothing to recover.
            untouched = isAuthenticatedSafeStatus(status, transactionId)
                        || (status.transactionId == transactionId && isDigest(status.responseDigestSha256)
                            && status.state == NativeInstallTransactionState::rolledBack
                            && status.resultCode == NativeInstallTransactionResultCode::succeeded);
        }
        // The marker goes only when the status shows that nothing was left changed. Otherwise it
        // stays, so that recovery at a later start can find the transaction.
        if (untouched) {
            co_await removeUnclaimedMarker(marker);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _diagnostics.record(Level::warning, QStringLiteral("The failed hand-off's recovery marker stays."),
                            Stage::install, failure);
    } else if (untouched) {
        _diagnostics.record(Level::info, QStringLiteral("Recovery marker of the failed hand-off cleared."),
                            Stage::install);
    }
    co_return !failure && untouched;
}

// No value means that nothing stands in the way. A value, even an empty string, means that the
// platform reported no route, so callers have to test the optional and not the text.
QCoro::Task<std::optional<QString>> UpdroverController::folderWithoutInstallRoute()
{
    // Where there is no native side, or it knows no bundle, nothing is installed in place
    // that a route could be needed for. The native end decides the route.
    std::optional<QString> route;
    std::optional<QString> executable;
    if (_environment.platform) {
        route = co_await _environment.platform->getInstallRoute();
        // The executable path is asked for in this case alone. An absent route is not equal to the
        // text and so counts as no obstacle.
        if (route == u"none") {
            executable = co_await _environment.platform->getExecutablePath();
        }
    }
    std::optional<QString> unreachable;
    if (route == u"none") {
        // Without an executable path the folder is an empty string inside a filled optional, so
        // the missing route is still reported.
        unreachable = executable ? shared::installFolderOfExecutable(*executable) : QString();
    }
    // A plain local of the task's own type: g++ 12 loses a co_return operand it converts.
    co_return unreachable;
}

// Turns the answer of folderWithoutInstallRoute into an exception, so the download and the
// hand-off stop before they write anything. isUpdateInstallLocationError recognises this type
// later.
QCoro::Task<void> UpdroverController::requireInstallRoute()
{
    const std::optional<QString> folder = co_await folderWithoutInstallRoute();
    if (folder) {
        throw UpdateInstallLocationError(*folder);
    }
}

// Gives back a transaction only after the stored marker was read again and matched the one
// written. When that fails it tries to take the marker back and throws the first error, so handOff
// sees no written marker.
QCoro::Task<PersistedInstallTransaction> UpdroverController::writePendingMarker(QString transactionId)
{
    // Awaits have passed since handOff looked, so another marker may have appeared, and writing
    // now could replace the record of an install that needs it.
    const std::optional<UpdateInstallRecoveryMarker> pending = co_await _store->readPendingInstall(_channel);
    if (pending) {
        throw UpdateStateError(kPendingInstall);
    }
    const QString stagingPath = _stagingPath.value_or(QString());
    const QString updateVersion = _selectedDescriptor->version;
    // The report is turned into text now, with a placeholder error, because the log in memory ends
    // with this process while the marker does not.
    const QString diagnosticsText =
        problemReport(stateError(QStringLiteral("Install handoff pending.")), stagingPath, updateVersion).toPlainText();
    const UpdateInstallRecoveryMarker marker = UpdateInstallRecoveryMarker::pendingV3(
        _currentVersionText, DateTime::fromTimePoint(_environment.clock->now()), diagnosticsText, _expectedPackageId,
        _stageProvenanceSha256.value_or(QString()), stagingPath, transactionId, _selectedDescriptor->buildNumber,
        updateVersion);

    std::exception_ptr failure;
    try {
        // Reading back catches a store that lost or altered a field before the native side is
        // given the transaction. A later start has nothing but this record to go by.
        co_await _store->writePendingInstall(marker);
        const std::optional<UpdateInstallRecoveryMarker> readback = co_await _store->readPendingInstall(_channel);
        co_return persistedInstallTransactionFromExactReadback(readback, marker);
    } catch (...) {
        failure = std::current_exception();
    }
    std::exception_ptr removalFailure;
    try {
        // The write may have succeeded even though the readback failed, so removal is tried. Its
        // own error is only logged, and if the marker does remain, discardStage finds it and keeps
        // the stage it names.
        co_await removeUnclaimedMarker(marker);
    } catch (...) {
        removalFailure = std::current_exception();
    }
    if (removalFailure) {
        _diagnostics.record(Level::warning, QStringLiteral("Unclaimed recovery marker cleanup failed."), Stage::install,
                            removalFailure);
    }
    _diagnostics.record(Level::error, QStringLiteral("Recovery marker write/readback failed."), Stage::install, failure);
    std::rethrow_exception(failure);
}

// Clears the marker of a hand-off that did not go through, and throws unless the removal is
// confirmed.
QCoro::Task<void> UpdroverController::removeUnclaimedMarker(UpdateInstallRecoveryMarker marker)
{
    const std::optional<UpdateInstallRecoveryMarker> stored = co_await _store->readPendingInstall(_channel);
    // Clearing works by channel and would take whatever is stored there, so the transaction id is
    // compared first. A marker that is missing or belongs to another transaction ends in an error,
    // not in a deletion.
    if (!stored || stored->transactionId != marker.transactionId) {
        throw UpdateStateError(QStringLiteral("The unclaimed recovery marker changed."));
    }
    co_await _store->clearPendingInstall(_channel);
    const std::optional<UpdateInstallRecoveryMarker> after = co_await _store->readPendingInstall(_channel);
    if (after) {
        throw UpdateStateError(QStringLiteral("The unclaimed recovery marker could not be cleared."));
    }
}

// Takes the transaction that writePendingMarker read back, so a request cannot be built from
// fields that were not stored first. Marker, claimed stage and release descriptor have to agree
// before the values are copied.
QCoro::Task<VerifiedNativeInstallRequest> UpdroverController::verifiedRequest(PersistedInstallTransaction transaction)
{
    const UpdateInstallRecoveryMarker marker = transaction.marker();
    const std::shared_ptr<UpdateClient> client = _updateClient;
    const std::shared_ptr<UpdateStageResult> staged = _stageResult;
    const QString descriptorMismatch =
        QStringLiteral("Persisted install transaction does not match the signed release descriptor.");
    const QString stageMismatch = QStringLiteral("Persisted install transaction does not match the verified stage.");
    if (!marker.expectedPackageId) {
        throw UpdateStateError(descriptorMismatch);
    }
    // The client and the stage come from the same download, and the claim is made with that
    // stage's generation and the client's token. What it returns is compared below along with the
    // stage result held in memory.
    const RetainedVerifiedStage claimed = co_await client->claimRetainedVerifiedStageForDispatch(
        *marker.expectedPackageId, staged->generation, client->token(), staged);
    const ReleaseDescriptor &descriptor = staged->descriptor;
    // Package, version, build, platform and channel are compared one by one. A stored marker for
    // build 44 is refused when the descriptor says build 45, even if the version text is the same.
    if (descriptor.packageId != *marker.expectedPackageId || descriptor.version != marker.updateVersion
        || descriptor.buildNumber != marker.updateBuildNumber || descriptor.platform != marker.platform
        || descriptor.channel != marker.channel) {
        throw UpdateStateError(descriptorMismatch);
    }
    // The provenance digest is compared twice, once as the claim reports it and once as the
    // download recorded it, so a stage that changed between the two does not go through.
    if (claimed.stagedPath != marker.stagingPath || claimed.provenanceState.markerSha256 != marker.stageProvenanceSha256
        || staged->provenanceSha256 != marker.stageProvenanceSha256
        || claimed.provenanceState.provenance.packageId() != descriptor.packageId
        || claimed.provenanceState.provenance.artifactSha256() != descriptor.artifact.sha256) {
        throw UpdateStateError(stageMismatch);
    }
    // The id is dereferenced for the request below, so a marker without one has to stop here.
    if (!marker.transactionId) {
        throw UpdateStateError(stageMismatch);
    }
    VerifiedNativeInstallRequest request;
    request.stagingPath = *marker.stagingPath;
    request.expectedPackageId = *marker.expectedPackageId;
    request.updateVersion = marker.updateVersion.value_or(QString());
    request.updateBuildNumber = marker.updateBuildNumber;
    request.platform = marker.platform;
    request.channel = marker.channel;
    // The marker is written without an artifact digest, so this one field comes from the
    // descriptor, whose digest was compared with the stage's provenance above.
    request.expectedArtifactSha256 = descriptor.artifact.sha256;
    request.stageProvenanceSha256 = *marker.stageProvenanceSha256;
    request.transactionId = *marker.transactionId;
    co_return request;
}

// Keeps two messages apart: the state and its report carry the first, while the log gets the
// second together with the underlying error. It notifies but, unlike fail, sends no telemetry.
void UpdroverController::failRecovery(const QString &stateMessage, const QString &logMessage,
                                      std::optional<QString> appVersion, std::exception_ptr error,
                                      const UpdateInstallRecoveryMarker &marker)
{
    const std::exception_ptr stateFailure = stateError(stateMessage);
    _diagnostics.record(Level::error, logMessage, Stage::install, error ? error : stateFailure);
    UpdateReportDetails details;
    // The details come from the marker because recovery usually runs in a new process, where no
    // candidate or stage has been set.
    details.appVersion = appVersion ? appVersion : marker.appVersion;
    details.stagingPath = marker.stagingPath;
    details.updateVersion = marker.updateVersion;
    setState(UpdateFailed{stateFailure, _diagnostics.buildReport(stateFailure, std::move(details))});
    notify();
}

// Answers whether the stage no longer stands in the way of clearing the marker. That is true when
// the marker names no path, when nothing was found to delete, or when the folder was removed, and
// false when the removal threw.
QCoro::Task<bool> UpdroverController::cleanUpOwnedStage(UpdateInstallRecoveryMarker marker, bool allowMissing)
{
    if (!marker.stagingPath || marker.stagingPath->isEmpty()) {
        co_return true;
    }
    std::exception_ptr failure;
    try {
        // A false reply means there was no stage folder to remove. That ends the cleanup as done,
        // without a log entry claiming a removal.
        if (!co_await removeOwnedStageAt(*marker.stagingPath, allowMissing)) {
            co_return true;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _diagnostics.record(Level::warning, QStringLiteral("Recovered install stage cleanup failed."), Stage::install,
                            failure);
        co_return false;
    }
    _diagnostics.record(Level::info, QStringLiteral("Recovered install stage cleanup succeeded."), Stage::cleanup);
    co_return true;
}

// Works out the stage folder from a staged path and deletes it. It returns false and touches
// nothing when neither the path nor its parent bears the stage prefix, or when the folder is not
// there.
QCoro::Task<bool> UpdroverController::removeOwnedStageAt(QString stagingPath, bool allowMissing)
{
    // Cleaning drops a trailing slash, with which QFileInfo would give an empty file name and the
    // prefix test would fail.
    const QString path = QDir::cleanPath(stagingPath);
    // The path may be the stage or an item directly inside it. For /tmp/updrover_stage_ab12/My.app
    // the parent /tmp/updrover_stage_ab12 is taken and the nonce becomes ab12. It looks one level
    // up and no further, so a deeper path is refused below.
    const QString stage = QFileInfo(path).fileName().startsWith(kStagePrefix) ? path : QFileInfo(path).path();
    const QFileInfo stageInfo(stage);
    // A link whose target is gone does not count as existing, so links are tested separately and
    // still reach the delete call.
    if (!stageInfo.fileName().startsWith(kStagePrefix) || !(stageInfo.exists() || stageInfo.isSymLink())) {
        co_return false;
    }
    const QString nonce = stageInfo.fileName().mid(kStagePrefix.size());
    co_await deleteOwnedStagingDirectory(nonce, stageInfo.path(), stage, allowMissing);
    co_return true;
}

// Forgets the current stage and removes its folder unless a pending install names it. Errors end
// up in the log and are not thrown, so a check or download goes on when an old folder cannot be
// deleted.
QCoro::Task<void> UpdroverController::discardStage()
{
    const std::optional<QString> path = _stagingPath;
    // The fields are emptied before the first await, so a restart requested while the folder is
    // being deleted finds no stage to hand off.
    _stageResult.reset();
    _stagingPath.reset();
    _stageProvenance.reset();
    _stageProvenanceSha256.reset();
    if (!path || path->isEmpty()) {
        co_return;
    }
    std::exception_ptr failure;
    bool removed = false;
    try {
        // A stage that a pending install names belongs to that install's recovery.
        const std::optional<UpdateInstallRecoveryMarker> pending = co_await _store->readPendingInstall(_channel);
        // A marker for a different path does not protect this folder. If the marker cannot be
        // read, the exception skips the removal and the folder stays.
        if (!pending || pending->stagingPath != path) {
            removed = co_await removeOwnedStageAt(*path, true);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _diagnostics.record(Level::warning, QStringLiteral("Unused update stage cleanup failed."), Stage::cleanup,
                            failure);
    } else if (removed) {
        _diagnostics.record(Level::info, QStringLiteral("Unused update stage removed."), Stage::cleanup);
    }
}

// Logs a failed clear instead of throwing. A marker left behind is then found again by the
// recovery at a later start.
QCoro::Task<void> UpdroverController::clearMarker()
{
    std::exception_ptr failure;
    try {
        co_await _store->clearPendingInstall(_channel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _diagnostics.record(Level::warning, QStringLiteral("Recovery marker clear failed."), Stage::install, failure);
    } else {
        _diagnostics.record(Level::info, QStringLiteral("Recovery marker cleared."), Stage::install);
    }
}

QCoro::Task<void> UpdroverController::recoverPendingInstall()
{
    const auto self = shared_from_this();
    // Settling comes first because it may clear the marker. The sweep after it spares the stage of
    // a marker that still stands, and can take a stage that no marker names any more.
    co_await settlePendingInstall();
    co_await removeAbandonedWork();
}

// Sweeps leftover work folders from the staging parent and the temporary folder. It records the
// outcome in the log but changes no state, so a failure here does not hide what the recovery
// published.
QCoro::Task<void> UpdroverController::removeAbandonedWork()
{
    std::exception_ptr failure;
    StagingDirectoryCleanupReport report;
    try {
        // The stage a pending install still names stays for its recovery at a later start.
        QSet<QString> keep;
        std::optional<UpdateInstallRecoveryMarker> pending;
        try {
            pending = co_await _store->readPendingInstall(_channel);
        } catch (...) {
            // An unreadable marker may name a stage its recovery needs: nothing is removed
            // until it can be read (the recovery recorded why).
            co_return;
        }
        if (pending && pending->stagingPath && !pending->stagingPath->isEmpty()) {
            const QString path = QDir::cleanPath(*pending->stagingPath);
            // Has to map a path to its stage folder in the same way as removeOwnedStageAt. If the
            // inner path were kept instead, the set would not name the folder itself.
            keep.insert(QFileInfo(path).fileName().startsWith(kStagePrefix) ? path : QFileInfo(path).path());
        }
        const QString &configured = _environment.clientServices.stagingParent;
        // The sweep has to look where stages are created: in the configured parent if there is
        // one, otherwise in the private default.
        const QString parent = configured.isEmpty() ? privateStagingParent() : configured;
        report = co_await cleanupAbandonedUpdateWork(parent, keep);
        // What a check or a package check left in the temporary folder.
        const StagingDirectoryCleanupReport temporary = co_await cleanupAbandonedTemporaryWork(QDir::tempPath());
        report.removedCount += temporary.removedCount;
        report.failedPaths += temporary.failedPaths;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        _diagnostics.record(Level::warning, QStringLiteral("Abandoned update work could not be removed."),
                            Stage::cleanup, failure);
    } else if (report.removedCount > 0 || !report.failedPaths.isEmpty()) {
        _diagnostics.record(Level::info,
                            QStringLiteral("Abandoned update work removed: %1 folders, %2 left.")
                                .arg(report.removedCount)
                                .arg(report.failedPaths.size()),
                            Stage::cleanup);
    }
}

// Decides the fate of a pending install in steps: the native status first, if there is a
// transaction id, and then the running version. The marker is cleared only on a settled outcome,
// and otherwise it stays for the next start.
QCoro::Task<void> UpdroverController::settlePendingInstall()
{
    std::optional<UpdateInstallRecoveryMarker> found;
    std::exception_ptr readFailure;
    try {
        found = co_await _store->readPendingInstall(_channel);
    } catch (...) {
        readFailure = std::current_exception();
    }
    // An unreadable marker proves nothing about the install, so the state is left as it was and
    // the problem is only logged.
    if (readFailure) {
        _diagnostics.record(Level::warning, QStringLiteral("Recovery marker read failed."), Stage::install, readFailure);
        notify();
        co_return;
    }
    if (!found) {
        co_return;
    }
    const UpdateInstallRecoveryMarker marker = *found;
    // The log is emptied only once a marker was found, so that the recovery report covers this
    // recovery and nothing before it.
    _diagnostics.clear();
    _diagnostics.record(Level::warning,
                        QStringLiteral("Pending install marker found for %1.")
                            .arg(marker.updateVersion.value_or(QStringLiteral("unknown update"))),
                        Stage::install);
    _diagnostics.record(Level::info, QStringLiteral("Recovery started for pending install."), Stage::install);

    // A marker without a transaction id skips the native step, and the running version alone
    // decides.
    const QString transactionId = marker.transactionId.value_or(QString());
    std::optional<NativeInstallTransactionStatus> status;
    if (!transactionId.isEmpty()) {
        std::exception_ptr failure;
        try {
            const std::shared_ptr<NativeInstallRecovery> recovery = _environment.platform->nativeInstallRecovery();
            auto *native = dynamic_cast<QueryAndRecoverNativeInstallRecovery *>(recovery.get());
            // Thrown inside the try block, so a platform without this interface ends in the same
            // failed state as a failed query, with the marker kept.
            if (!native) {
                throw UpdateStateError(QStringLiteral("This platform must expose query/recover native recovery."));
            }
            status = co_await settledTransactionStatus(*native, transactionId);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const QString message = QStringLiteral("Could not verify native install transaction status.");
            failRecovery(message, message, marker.appVersion, failure, marker);
            co_return;
        }
        // Still unfinished after the recovery calls. The stage and the marker stay, and the state
        // shows an install in progress instead of a failure.
        if (status->state == NativeInstallTransactionState::prepared
            && status->resultCode == NativeInstallTransactionResultCode::recoveryRequired) {
            setState(UpdateInstalling{});
            notify();
            co_return;
        }
        // Any other status short of completed and succeeded ends in a failed state, whether or not
        // the stage and the marker can be cleared away first.
        if (status->state != NativeInstallTransactionState::completed
            || status->resultCode != NativeInstallTransactionResultCode::succeeded) {
            // The three end states count as undone only together with a succeeded result. A
            // rolledBack status with another result code keeps both stage and marker.
            const bool undone = status->resultCode == NativeInstallTransactionResultCode::succeeded
                                && (status->state == NativeInstallTransactionState::rolledBack
                                    || status->state == NativeInstallTransactionState::cancelled
                                    || status->state == NativeInstallTransactionState::expired);
            bool removed = false;
            if (undone) {
                removed = co_await cleanUpOwnedStage(marker, false);
            }
            // The marker is cleared only after the stage is gone, because it is the record that
            // names the folder for a later attempt.
            if (removed) {
                co_await clearMarker();
            }
            const QString message = QStringLiteral("Native helper did not confirm a completed install.");
            failRecovery(message, message, marker.appVersion, nullptr, marker);
            co_return;
        }
    }

    // A completed status is not taken as proof by itself. The version that is now running has to
    // confirm it.
    std::optional<DesktopVersionInfo> running;
    std::exception_ptr versionFailure;
    try {
        running = co_await _environment.currentVersionInfo();
    } catch (...) {
        versionFailure = std::current_exception();
    }
    // When the version is simply absent there is no exception to pass on, and failRecovery then
    // logs its own state error instead.
    if (versionFailure || !running) {
        const QString message = QStringLiteral("Could not verify completed install after relaunch.");
        failRecovery(message, message, marker.appVersion, versionFailure, marker);
        co_return;
    }
    const std::optional<QString> runningText = versionText(*running);
    _currentVersionText = runningText ? runningText : marker.appVersion;

    // The new version is running, so the install counts as done even if its stage cannot be
    // removed. A missing stage is allowed here, and the marker is cleared either way so that the
    // next start does not recover again.
    if (runningVersionMatches(marker, *running)) {
        const bool removed = co_await cleanUpOwnedStage(marker, true);
        if (!removed) {
            _diagnostics.record(Level::warning, QStringLiteral("Completed install left its stage behind; marker cleared."),
                                Stage::cleanup);
        }
        co_await clearMarker();
        setState(UpdateIdle{});
        notify();
        co_return;
    }

    // The helper reports an untouched application and the running version is the one recorded
    // before the hand-off. With a marker from 2.0.0+44 for build 45, a running 2.0.0+44 gets here,
    // while a running 2.0.1+46 falls through to the end.
    if (!transactionId.isEmpty() && status && isAuthenticatedSafeStatus(*status, transactionId) && runningText
        && runningText == marker.appVersion) {
        bool cleaned = true;
        std::exception_ptr failure;
        try {
            // The marker is read and matched again before the stage is deleted and once more
            // before the clear, since each await gives other code a chance to change the store.
            // The return values are not used, so the calls serve purely as checks.
            const auto again = co_await _store->readPendingInstall(_channel);
            persistedInstallTransactionFromExactReadback(again, marker);
            cleaned = co_await cleanUpOwnedStage(marker, false);
            if (cleaned) {
                const auto beforeClear = co_await _store->readPendingInstall(_channel);
                persistedInstallTransactionFromExactReadback(beforeClear, marker);
                // Cleared directly and read back, not through clearMarker, because a failure here
                // has to become the published state and not just a log entry.
                co_await _store->clearPendingInstall(_channel);
                const auto afterClear = co_await _store->readPendingInstall(_channel);
                if (afterClear) {
                    throw UpdateStateError(QStringLiteral("The pending install receipt could not be cleared."));
                }
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const QString message = QStringLiteral("Could not clear the recovered install receipt.");
            failRecovery(message, message, runningText, failure, marker);
            co_return;
        }
        // The clear above was skipped in this case, so the marker still names the folder for the
        // next start.
        if (!cleaned) {
            const QString message = QStringLiteral("The recovered install stage could not be cleaned.");
            failRecovery(message, message, runningText, nullptr, marker);
            co_return;
        }
        // Even a clean undo is published as a failed state, because the update the user asked for
        // is not installed and a new check is needed.
        failRecovery(QStringLiteral("The previous install did not complete. Check for updates to retry."),
                     QStringLiteral("Inactive install recovered; the previous app is unchanged."), runningText, nullptr,
                     marker);
        co_return;
    }

    // Neither the update nor the recorded old version could be confirmed. Stage and marker both
    // stay, so a later start goes through the same decision again.
    const QString message = QStringLiteral("Pending install did not complete after relaunch.");
    failRecovery(message, message, _currentVersionText, nullptr, marker);
}

} // namespace qv::updrover

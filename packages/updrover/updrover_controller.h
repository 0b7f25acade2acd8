#pragma once

#include "packages/updrover/src/core/desktop_version_info.h"
#include "packages/updrover/src/core/release_descriptor.h"
#include "packages/updrover/src/core/release_index.h"
#include "packages/updrover/src/core/release_public_keys.h"
#include "packages/updrover/src/core/update_client.h"
#include "packages/updrover/src/core/update_diagnostics.h"
#include "packages/updrover/src/core/update_recovery_marker.h"
#include "packages/updrover/updrover_platform.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>

namespace qv {
class Clock;
} // namespace qv

namespace qv::updrover {

// What a confirmed hand-off leaves behind: nothing to report yet, only the fact.
struct UpdateCleanupReport {};

struct UpdateIdle {};
struct UpdateChecking {};
struct UpdateAvailable {
    ReleaseDescriptor descriptor;
    bool mandatory = false;
};
struct UpdateBlockedBySupportPolicy {
    ReleaseDescriptor descriptor;
    ReleaseSupportPolicy policy;
};
struct UpdateFreshInstallRequired {
    ReleaseDescriptor descriptor;
    ReleaseFreshInstall freshInstall;
    bool required = false;
};
// Each progress report makes a new value, so listeners learn that work goes on.
struct UpdateDownloading {};
struct UpdateReadyToInstall {};
struct UpdateInstalling {
    std::optional<UpdateCleanupReport> cleanupReport;
};
struct UpdateFailed {
    std::exception_ptr error;
    UpdateProblemReport problemReport;
};
// A newer release is offered, but no install route reaches this application's folder:
// nothing of it is downloaded.
struct UpdateAdministratorRequired {
    ReleaseDescriptor descriptor;
};

// The updater's own state of this installation.
using UpdateState = std::variant<UpdateIdle, UpdateChecking, UpdateAvailable, UpdateBlockedBySupportPolicy,
                                 UpdateFreshInstallRequired, UpdateDownloading, UpdateReadyToInstall,
                                 UpdateInstalling, UpdateFailed, UpdateAdministratorRequired>;

struct ManualUpdateCheckUpToDate {};
struct ManualUpdateCheckAvailable {
    ReleaseDescriptor descriptor;
};
struct ManualUpdateCheckBlockedBySupportPolicy {
    ReleaseDescriptor descriptor;
};
struct ManualUpdateCheckFreshInstallRequired {
    ReleaseDescriptor descriptor;
};
struct ManualUpdateCheckFailed {
    std::exception_ptr error;
};
struct ManualUpdateCheckAdministratorRequired {
    ReleaseDescriptor descriptor;
};
using ManualUpdateCheckResult =
    std::variant<ManualUpdateCheckUpToDate, ManualUpdateCheckAvailable, ManualUpdateCheckBlockedBySupportPolicy,
                 ManualUpdateCheckFreshInstallRequired, ManualUpdateCheckFailed, ManualUpdateCheckAdministratorRequired>;

// True exactly for the platform error that asks the user to approve the install helper.
bool isMacOSPrivilegedHelperApprovalRequiredError(const std::exception_ptr &error);

// True exactly for the refusal of an install into a folder this user cannot write.
bool isUpdateInstallLocationError(const std::exception_ptr &error);

// A failure the user can remedy on their own disk: it is full, or the folder the update's
// files go to cannot be written (that folder is named).
struct UpdateStorageProblem {
    enum class Kind { diskFull, folderNotWritable };
    Kind kind = Kind::diskFull;
    QString folder;
};
std::optional<UpdateStorageProblem> updateStorageProblem(const std::exception_ptr &error);

// What the controller works with besides its feed, store and keys.
struct UpdroverControllerEnvironment {
    // The native counterpart: the install hand-off, the transaction queries, the settings page.
    std::shared_ptr<UpdroverPlatform> platform;
    // The running application's version (none when the native side knows none).
    std::function<QCoro::Task<std::optional<DesktopVersionInfo>>()> currentVersionInfo;
    // Where each check's UpdateClient downloads, unpacks and stages.
    UpdateClientServices clientServices;
    // Wall time of diagnostics, markers and support deadlines.
    std::shared_ptr<const Clock> clock;
    // The application's bundle identifier.
    QString expectedPackageId;
};

// The updater engine's one orchestrator: a check of the signed feed, the download and
// staging of what it found, the install hand-off and the recovery of an earlier one. It
// never starts anything on its own. Operations keep the controller alive while they run.
class UpdroverController : public std::enable_shared_from_this<UpdroverController> {
public:
    using Listener = std::function<void()>;

    // UpdateArgumentError "expectedPackageId" "must not be blank"; the key normalisation
    // errors for unusable keys.
    static std::shared_ptr<UpdroverController> create(QUrl appArchiveUrl, std::shared_ptr<UpdateRecoveryStore> store,
                                                      const ReleasePublicKeyEntries &publicKeys,
                                                      UpdroverControllerEnvironment environment);
    ~UpdroverController();

    void init(QUrl appArchiveUrl);

    // Never fails: every failure becomes ManualUpdateCheckFailed.
    QCoro::Task<ManualUpdateCheckResult> checkForUpdates();
    QCoro::Task<void> downloadUpdate();
    // Completes when the native installer accepted the hand-off.
    QCoro::Task<void> restartApp();
    QCoro::Task<void> openMacOSBackgroundItemsSettings();
    // Settles a hand-off an earlier run left behind; never fails.
    QCoro::Task<void> recoverPendingInstall();

    const UpdateState &state() const { return _state; }
    const std::optional<ReleaseFreshInstall> &freshInstall() const { return _freshInstall; }
    const std::optional<QString> &currentVersionText() const { return _currentVersionText; }
    const std::optional<QString> &stagingPath() const { return _stagingPath; }
    const UpdateDiagnosticsRecorder &diagnostics() const { return _diagnostics; }
    const QString &channel() const { return _channel; }
    bool installAttemptActive() const { return _installAttemptActive; }

    int addListener(Listener listener);
    void removeListener(int id);
    void dispose();

    // The display form of a running version: name+build, else raw, else name, else build.
    static std::optional<QString> versionText(const DesktopVersionInfo &version);

private:
    UpdroverController(std::shared_ptr<UpdateRecoveryStore> store, const ReleasePublicKeyEntries &publicKeys,
                       UpdroverControllerEnvironment environment);

    void notify();
    void setState(UpdateState state);
    void clearCandidate();
    UpdateProblemReport problemReport(std::exception_ptr error, std::optional<QString> stagingPath = std::nullopt,
                                      std::optional<QString> updateVersion = std::nullopt) const;
    void fail(std::exception_ptr error, UpdateProblemReport report);

    QCoro::Task<void> runCheck();
    QCoro::Task<void> handOff();
    // The folder of this application when no install route reaches it (the native end's
    // getInstallRoute decides: this user's helper, root's through an administrator, or
    // none); none when one does, or when the native side knows no bundle.
    QCoro::Task<std::optional<QString>> folderWithoutInstallRoute();
    // UpdateInstallLocationError when no install route reaches this application.
    QCoro::Task<void> requireInstallRoute();
    QCoro::Task<PersistedInstallTransaction> writePendingMarker(QString transactionId);
    QCoro::Task<void> removeUnclaimedMarker(UpdateInstallRecoveryMarker marker);
    // After a failed hand-off: gives the transaction up (the helper rolls back what its
    // caller reserved) and clears its marker once the helper confirms that the installed
    // application is untouched. True when the marker is gone.
    QCoro::Task<bool> settleFailedHandOff(UpdateInstallRecoveryMarker marker);
    // The status after recovery calls of the transaction's own caller, at most six while
    // the helper still reports it prepared and needing recovery. A reply about another
    // transaction is UpdateFormatError "Native helper changed the transaction binding.".
    static QCoro::Task<NativeInstallTransactionStatus> givenUpTransactionStatus(NativeInstallRecovery &native,
                                                                                QString transactionId);
    // The transaction's status once a stuck one (prepared, accepted for commit, or asking
    // for recovery) has been driven forward: at most six recover calls. A reply about
    // another transaction is UpdateFormatError "Native helper changed the transaction binding.".
    static QCoro::Task<NativeInstallTransactionStatus> settledTransactionStatus(NativeInstallRecovery &native,
                                                                                 QString transactionId);
    QCoro::Task<VerifiedNativeInstallRequest> verifiedRequest(PersistedInstallTransaction transaction);
    QCoro::Task<bool> cleanUpOwnedStage(UpdateInstallRecoveryMarker marker, bool allowMissing);
    // Removes the owned stage that holds `stagingPath` after checking it byte for byte;
    // false when there is no such stage.
    QCoro::Task<bool> removeOwnedStageAt(QString stagingPath, bool allowMissing);
    // Forgets the current stage and removes it from disk, unless a pending install names
    // it: a stage that a newer check or download replaces, or that a failed hand-off
    // leaves, is not kept until the stale sweep of a later start.
    QCoro::Task<void> discardStage();
    QCoro::Task<void> clearMarker();
    // The recovery proper: settles the marker an earlier run left, if any.
    QCoro::Task<void> settlePendingInstall();
    // Once the recovery is settled: removes the update work no live process holds (what a
    // killed or crashed run left, stages of other releases), except the stage a pending
    // install still names. Never fails; a failure is recorded.
    QCoro::Task<void> removeAbandonedWork();
    void failRecovery(const QString &stateMessage, const QString &logMessage, std::optional<QString> appVersion,
                      std::exception_ptr error, const UpdateInstallRecoveryMarker &marker);

    QString _channel;
    QString _expectedPackageId;
    std::shared_ptr<UpdateRecoveryStore> _store;
    UpdroverControllerEnvironment _environment;
    UpdateDiagnosticsRecorder _diagnostics;
    ReleasePublicKeyEntries _trustedPublicKeys;
    std::optional<QUrl> _appArchiveUrl;
    UpdateState _state;

    // The candidate: the client that found it and what it found and staged.
    std::shared_ptr<UpdateClient> _updateClient;
    std::shared_ptr<UpdateCheckResult> _checkResult;
    std::optional<ReleaseDescriptor> _selectedDescriptor;
    std::optional<ReleaseFreshInstall> _freshInstall;
    std::shared_ptr<UpdateStageResult> _stageResult;
    std::optional<QString> _stagingPath;
    std::optional<StagedUpdateProvenance> _stageProvenance;
    std::optional<QString> _stageProvenanceSha256;

    std::optional<QString> _currentVersionText;
    bool _installAttemptActive = false;
    std::map<int, Listener> _listeners;
    int _nextListener = 1;
    bool _disposed = false;
};

} // namespace qv::updrover

#pragma once

#include "apps/desktop/features/update/repositories/update_repository.h"
#include "runtime/async/cubit.h"

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace qv {

enum class UpdateStatus {
    initializing,
    ready,
    checking,
    upToDate,
    available,
    administratorRequired,
    downloading,
    readyToRestart,
    installing,
    error,
};

// "UpdateStatus.available" and the like.
QString enumText(UpdateStatus status);

// What an `error` status failed at: a check (or the start), a download, or an install
// hand-off.
enum class UpdateFailedStep { check, download, install };

// What the update screens show.
struct UpdateState {
    UpdateStatus status = UpdateStatus::initializing;
    std::optional<QString> currentVersion;
    std::optional<QString> availableVersion;
    std::optional<QUrl> installerUrl;
    // The offered release comes only as an installer: the screens offer the installer's
    // address instead of an in-place download.
    bool installerOnly = false;
    // The install an earlier run handed over did not complete; the user is told once.
    bool previousInstallFailed = false;
    // Why the last download or install failed, where the user can remedy it: the disk is
    // full, or `unwritableFolder` cannot be written. Only an `error` status carries it.
    UpdateFailedStep failedStep = UpdateFailedStep::check;
    bool diskFull = false;
    std::optional<QString> unwritableFolder;

    // Absent values keep the current ones; `clearInstallerUrl` drops the address (and
    // with it the installer-only offer) whatever else is given. A status other than
    // `error` drops the failure's cause.
    UpdateState copyWith(UpdateStatus newStatus, std::optional<QString> newCurrentVersion = std::nullopt,
                         std::optional<QString> newAvailableVersion = std::nullopt,
                         std::optional<QUrl> newInstallerUrl = std::nullopt, bool clearInstallerUrl = false) const;

    friend bool operator==(const UpdateState &, const UpdateState &) = default;
};

// The update feature's state holder: start-up check, check on demand, download, restart
// into the update and the two ways out (installer, system settings). Commands run only
// from the statuses that allow them; a command that is not allowed returns at once.
//
// Hold it in a std::shared_ptr: a command keeps it while it runs. The observer belongs to
// its window; a command that ends after close() publishes and reports nothing.
class UpdateCubit final : public Cubit<UpdateState>, public std::enable_shared_from_this<UpdateCubit> {
public:
    UpdateCubit(std::shared_ptr<UpdateRepository> repository, CubitObserver *observer);

    QCoro::Task<void> initializeAndCheckForUpdates();
    QCoro::Task<void> initialize();
    QCoro::Task<void> checkForUpdates();
    QCoro::Task<void> downloadUpdate();
    QCoro::Task<std::optional<UpdateRestartResult>> restartApp();
    QCoro::Task<bool> openInstaller(QUrl url);
    QCoro::Task<bool> openMacOSBackgroundItemsSettings();
    QCoro::Task<void> close() override;

private:
    void publish(UpdateState state);
    void report(std::exception_ptr error);

    std::shared_ptr<UpdateRepository> _repository;
};

} // namespace qv

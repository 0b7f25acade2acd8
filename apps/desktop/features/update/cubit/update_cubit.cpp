#include "apps/desktop/features/update/cubit/update_cubit.h"

#include "packages/updrover/updrover_controller.h"

namespace qv {

QString enumText(UpdateStatus status)
{
    static const char *const names[] = {"initializing", "ready",       "checking",       "upToDate",   "available",
                                        "administratorRequired", "downloading", "readyToRestart", "installing", "error"};
    return QStringLiteral("UpdateStatus.") + QLatin1StringView(names[static_cast<int>(status)]);
}

UpdateState UpdateState::copyWith(UpdateStatus newStatus, std::optional<QString> newCurrentVersion,
                                  std::optional<QString> newAvailableVersion, std::optional<QUrl> newInstallerUrl,
                                  bool clearInstallerUrl) const
{
    UpdateState next = *this;
    next.status = newStatus;
    if (newCurrentVersion) {
        next.currentVersion = std::move(newCurrentVersion);
    }
    if (newAvailableVersion) {
        next.availableVersion = std::move(newAvailableVersion);
    }
    if (newInstallerUrl) {
        next.installerUrl = std::move(newInstallerUrl);
    }
    if (clearInstallerUrl) {
        next.installerUrl.reset();
        next.installerOnly = false;
    }
    if (newStatus != UpdateStatus::error) {
        next.failedStep = UpdateFailedStep::check;
        next.diskFull = false;
        next.unwritableFolder.reset();
    }
    return next;
}

namespace {

// The error status of a failed step, with the cause the user can remedy when there is one.
UpdateState failedAt(const UpdateState &state, UpdateFailedStep step, const std::exception_ptr &error)
{
    UpdateState next = state.copyWith(UpdateStatus::error);
    next.failedStep = step;
    next.diskFull = false;
    next.unwritableFolder.reset();
    if (const std::optional<updrover::UpdateStorageProblem> storage = updrover::updateStorageProblem(error)) {
        next.diskFull = storage->kind == updrover::UpdateStorageProblem::Kind::diskFull;
        if (storage->kind == updrover::UpdateStorageProblem::Kind::folderNotWritable) {
            next.unwritableFolder = storage->folder;
        }
    }
    return next;
}

} // namespace

UpdateCubit::UpdateCubit(std::shared_ptr<UpdateRepository> repository, CubitObserver *observer)
    : Cubit<UpdateState>(UpdateState{}, observer), _repository(std::move(repository))
{
}

void UpdateCubit::publish(UpdateState state)
{
    if (!isClosed()) {
        emit(std::move(state));
    }
}

void UpdateCubit::report(std::exception_ptr error)
{
    // A closed holder's observer belongs to a window that may be gone.
    if (!isClosed()) {
        addError(std::move(error));
    }
}

QCoro::Task<void> UpdateCubit::initializeAndCheckForUpdates()
{
    const auto self = shared_from_this();
    co_await initialize();
    if (!isClosed() && state().status == UpdateStatus::ready) {
        co_await checkForUpdates();
    }
}

QCoro::Task<void> UpdateCubit::initialize()
{
    const auto self = shared_from_this();
    const auto repository = _repository;
    std::optional<QString> version;
    bool failed = false;
    try {
        version = co_await repository->initialize();
    } catch (const UpdateRepositoryException &) {
        report(std::current_exception());
        failed = true;
    }
    if (failed) {
        publish(state().copyWith(UpdateStatus::error));
        co_return;
    }
    UpdateState next = state().copyWith(UpdateStatus::ready);
    next.currentVersion = version;
    next.previousInstallFailed = repository->previousInstallFailed();
    publish(std::move(next));
}

QCoro::Task<void> UpdateCubit::checkForUpdates()
{
    const auto self = shared_from_this();
    // A verified download waits for its Restart: a check would give it up and cost the
    // user the whole download again, so pointing at the glyph or any other check keeps it
    // while it is downloading, ready or installing.
    const UpdateStatus status = state().status;
    if (status == UpdateStatus::initializing || status == UpdateStatus::checking || status == UpdateStatus::downloading
        || status == UpdateStatus::readyToRestart || status == UpdateStatus::installing) {
        co_return;
    }
    const auto repository = _repository;
    publish(state().copyWith(UpdateStatus::checking));
    std::optional<UpdateInfo> info;
    try {
        info = co_await repository->checkForUpdates();
    } catch (const UpdateRepositoryException &) {
        report(std::current_exception());
    }
    if (!info) {
        publish(state().copyWith(UpdateStatus::error));
        co_return;
    }
    const UpdateStatus next = info->administratorRequired ? UpdateStatus::administratorRequired
                              : info->updateAvailable     ? UpdateStatus::available
                                                          : UpdateStatus::upToDate;
    UpdateState checked = state().copyWith(next, std::nullopt, info->version, info->installerUrl, !info->installerUrl);
    checked.installerOnly = info->installerUrl && info->freshInstallRequired;
    publish(std::move(checked));
}

QCoro::Task<void> UpdateCubit::downloadUpdate()
{
    const auto self = shared_from_this();
    // A release that comes only as an installer cannot be downloaded in place.
    if (state().status != UpdateStatus::available || state().installerOnly) {
        co_return;
    }
    const auto repository = _repository;
    publish(state().copyWith(UpdateStatus::downloading));
    std::exception_ptr failed;
    try {
        co_await repository->downloadUpdate();
    } catch (const UpdateRepositoryException &failure) {
        failed = failure.error();
        report(std::current_exception());
    }
    publish(failed ? failedAt(state(), UpdateFailedStep::download, failed) : state().copyWith(UpdateStatus::readyToRestart));
}

QCoro::Task<std::optional<UpdateRestartResult>> UpdateCubit::restartApp()
{
    const auto self = shared_from_this();
    if (state().status != UpdateStatus::readyToRestart) {
        co_return std::nullopt;
    }
    const auto repository = _repository;
    publish(state().copyWith(UpdateStatus::installing));
    std::optional<UpdateRestartResult> result;
    std::exception_ptr failed;
    try {
        result = co_await repository->restartApp();
    } catch (const UpdateRepositoryException &failure) {
        failed = failure.error();
        report(std::current_exception());
    }
    // Scheduled: the installer ends the application, the status stays installing. Not
    // approved: the same download waits to be asked for again. An application in a folder
    // this user cannot write needs someone who can. Any other failure gave the download up
    // with the install (the engine undid both), so no Restart is offered for it.
    if (failed && updrover::isUpdateInstallLocationError(failed)) {
        publish(state().copyWith(UpdateStatus::administratorRequired));
    } else if (failed) {
        publish(failedAt(state(), UpdateFailedStep::install, failed));
    } else if (*result == UpdateRestartResult::approvalRequired) {
        publish(state().copyWith(UpdateStatus::readyToRestart));
    }
    co_return result;
}

QCoro::Task<bool> UpdateCubit::openInstaller(QUrl url)
{
    const auto self = shared_from_this();
    const auto repository = _repository;
    bool opened = true;
    try {
        co_await repository->openInstaller(url);
    } catch (const UpdateRepositoryException &) {
        report(std::current_exception());
        opened = false;
    }
    co_return opened;
}

QCoro::Task<bool> UpdateCubit::openMacOSBackgroundItemsSettings()
{
    const auto self = shared_from_this();
    const auto repository = _repository;
    bool opened = true;
    try {
        co_await repository->openMacOSBackgroundItemsSettings();
    } catch (const UpdateRepositoryException &) {
        report(std::current_exception());
        opened = false;
    }
    co_return opened;
}

QCoro::Task<void> UpdateCubit::close()
{
    const auto self = shared_from_this();
    const auto repository = _repository;
    try {
        co_await repository->dispose();
    } catch (const UpdateRepositoryException &) {
        // The holder closes whatever the engine's disposal did.
        addError(std::current_exception());
    }
    co_await Cubit<UpdateState>::close();
}

} // namespace qv

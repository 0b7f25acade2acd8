/*
 * Keeps the state of the app's permissions current by asking the repository again and again, and
 * passes the user's requests to allow one on to it. The periodic timer, a request and the
 * discovery of a Wayland session all end in the same check, which emits a new state. Checks may
 * overlap, so each takes a number and a late one is dropped. Since the cubit can go away during an
 * await, the coroutines hold their own repository pointer and test a life token before they touch
 * members again.
 */
#include "apps/desktop/features/permissions/bloc/permissions_cubit.h"

#include "apps/desktop/features/permissions/repository/permissions_repository.h"
#include "runtime/async/spawn.h"
#include "runtime/core/error_reporter.h"

#include <QDebug>

#include <algorithm>

namespace qv {

// Before the first check has finished the list is unset, and nothing counts as missing yet.
bool PermissionsState::isMissing(Permission permission) const
{
    return missing && std::find(missing->begin(), missing->end(), permission) != missing->end();
}

// The order of required decides, not that of the missing list: with A and B required and both
// missing, A comes first. Nothing is returned before the first check either.
std::optional<Permission> PermissionsState::current() const
{
    for (Permission permission : required) {
        if (isMissing(permission)) {
            return permission;
        }
    }
    return std::nullopt;
}

PermissionsCubit::PermissionsCubit(std::shared_ptr<PermissionsRepository> repository, Clock &clock,
                                   CubitObserver *observer)
    : Cubit<PermissionsState>(PermissionsState{repository->requiredPermissions(), std::nullopt}, observer),
      _repository(std::move(repository)), _clock(clock)
{
}

PermissionsCubit::~PermissionsCubit() = default;

QCoro::Task<void> PermissionsCubit::initialize()
{
    // The kind of session stays what it is for the app's life: asked once, beside the
    // first check, which does not wait for it.
    spawn(askSessionKind(), std::weak_ptr<ErrorReporter>(), QStringLiteral("PermissionsCubit"));
    // A second call finds the timer active and starts no other.
    if (!isClosed() && !_pollTimer.isActive()) {
        _pollTimer = _clock.periodic(pollInterval, [this] {
            // Not awaited: a slow check never holds the next tick back.
            spawn(check(), std::weak_ptr<ErrorReporter>(), QStringLiteral("PermissionsCubit"));
        });
    }
    co_await check();
}

QCoro::Task<void> PermissionsCubit::askSessionKind()
{
    const std::weak_ptr<bool> alive = _alive;
    const std::shared_ptr<PermissionsRepository> repository = _repository;
    bool wayland = false;
    try {
        wayland = co_await repository->isWaylandSession();
    } catch (...) {
        // A host that does not say runs no Wayland session of its own.
    }
    // The token is tested first, because isClosed() may not be called on a cubit that is gone.
    if (alive.expired() || isClosed() || !wayland) {
        co_return;
    }
    // Set before the check below, which reads it to decide whether to ask for the push-to-talk
    // sources.
    _waylandSession = true;
    PermissionsState next = state();
    next.waylandSession = true;
    emit(std::move(next));
    // What the screen says there waits for no tick.
    co_await check();
}

QCoro::Task<void> PermissionsCubit::check()
{
    if (isClosed()) {
        co_return;
    }
    const std::weak_ptr<bool> alive = _alive;
    const std::shared_ptr<PermissionsRepository> repository = _repository;
    const quint64 ticket = ++_checksStarted;
    std::vector<Permission> missing;
    std::optional<PushToTalkSources> sources;
    std::exception_ptr failure;
    const bool wayland = _waylandSession;
    try {
        missing = co_await repository->missing();
    } catch (...) {
        failure = std::current_exception();
    }
    if (wayland && !failure) {
        try {
            sources = co_await repository->pushToTalkSources();
        } catch (...) {
            // The cards then say what they said before: the permissions are what counts.
            qWarning().noquote() << QStringLiteral("PermissionsCubit: the push-to-talk sources could not be read: %1")
                                        .arg(describeError(std::current_exception()));
        }
    }
    if (alive.expired() || isClosed()) {
        co_return;
    }
    if (failure) {
        addError(failure);
        co_return;
    }
    // If check 4 finishes before check 3, _checkShown is 4 and the older answer of 3 is dropped. A
    // failed check returns above and leaves the number as it was.
    if (ticket < _checkShown) {
        co_return;
    }
    _checkShown = ticket;
    // The member is read again, not the copy from the start: the session kind may have become
    // known during the awaits.
    PermissionsState next{state().required, std::move(missing), _waylandSession,
                          sources ? std::move(sources) : state().pushToTalkSources};
    emit(std::move(next));
}

QCoro::Task<void> PermissionsCubit::allow(Permission permission)
{
    const std::weak_ptr<bool> alive = _alive;
    const std::shared_ptr<PermissionsRepository> repository = _repository;
    std::exception_ptr failure;
    try {
        co_await repository->allow(permission);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) {
        co_return;
    }
    if (failure) {
        qWarning().noquote() << QStringLiteral("PermissionsCubit: Allow %1 failed: %2")
                                    .arg(permissionName(permission), describeError(failure));
        addError(failure);
    }
    // Runs after a failure too, so the state shows what is really granted.
    co_await check();
}

QCoro::Task<void> PermissionsCubit::close()
{
    // Stopped first, so that no tick starts a check while the base class closes.
    _pollTimer.cancel();
    co_await Cubit<PermissionsState>::close();
}

} // namespace qv

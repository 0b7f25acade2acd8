#pragma once

#include "apps/desktop/features/permissions/services/permissions_service.h"
#include "runtime/async/clock.h"
#include "runtime/async/cubit.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

class PermissionsRepository;

struct PermissionsState {
    // Fixed for the life of the holder, in the order the user works through them.
    std::vector<Permission> required;
    // The required ones the last successful check found not granted; none before the
    // first check succeeded.
    std::optional<std::vector<Permission>> missing;
    // A Wayland session: the screen says what works there.
    bool waylandSession = false;
    // There, what sees the push-to-talk keys in native windows, as of the last check.
    std::optional<PushToTalkSources> pushToTalkSources;

    bool allGranted() const { return missing && missing->empty(); }
    bool isMissing(Permission permission) const;
    // The first required permission that is missing: the one the screen asks for now.
    std::optional<Permission> current() const;

    friend bool operator==(const PermissionsState &, const PermissionsState &) = default;
};

// Keeps the permissions' state current: a check at start and every second after.
class PermissionsCubit : public Cubit<PermissionsState> {
public:
    static constexpr std::chrono::seconds pollInterval{1};

    PermissionsCubit(std::shared_ptr<PermissionsRepository> repository, Clock &clock,
                     CubitObserver *observer = nullptr);
    ~PermissionsCubit() override;

    // Starts the poll (a tick does not wait for the check before it), then checks once.
    QCoro::Task<void> initialize();
    // Reads which permissions are missing; a failure is reported and keeps the state.
    QCoro::Task<void> check();
    // Asks for `permission` (or opens its settings pane), then checks.
    QCoro::Task<void> allow(Permission permission);
    QCoro::Task<void> close() override;

private:
    QCoro::Task<void> askSessionKind();
    std::shared_ptr<PermissionsRepository> _repository;
    Clock &_clock;
    Timer _pollTimer;
    // Checks overlap (ticks, Allow, Check again); a result older than one already shown
    // is stale and never replaces it.
    quint64 _checksStarted = 0;
    quint64 _checkShown = 0;
    bool _waylandSession = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv

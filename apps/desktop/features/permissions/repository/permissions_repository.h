#pragma once

#include "apps/desktop/features/permissions/services/permissions_service.h"

#include <memory>
#include <vector>

namespace qv {

// Which permissions are missing, and the way to obtain one.
class PermissionsRepository {
public:
    explicit PermissionsRepository(std::shared_ptr<PermissionsService> service);

    std::vector<Permission> requiredPermissions() const { return _service->requiredPermissions(); }

    // The required permissions that are not granted, in their order. All are asked at
    // once; when any query fails, so does the whole call.
    QCoro::Task<std::vector<Permission>> missing();
    QCoro::Task<bool> isWaylandSession() { return _service->isWaylandSession(); }
    QCoro::Task<std::optional<PushToTalkSources>> pushToTalkSources() { return _service->pushToTalkSources(); }
    // Asks the system when it can still prompt, otherwise opens the settings pane.
    QCoro::Task<void> allow(Permission permission);

private:
    std::shared_ptr<PermissionsService> _service;
};

} // namespace qv

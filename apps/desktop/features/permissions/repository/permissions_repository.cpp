/*
 * Reduces the service's separate answers to one list of missing permissions, and routes an Allow
 * to the system's prompt or the settings pane. No result is kept between calls, so each call
 * reflects what the service answers at that time.
 */
#include "apps/desktop/features/permissions/repository/permissions_repository.h"

#include <exception>

namespace qv {

PermissionsRepository::PermissionsRepository(std::shared_ptr<PermissionsService> service)
    : _service(std::move(service))
{
}

QCoro::Task<std::vector<Permission>> PermissionsRepository::missing()
{
    // This reference keeps the service alive across the awaits, even if the repository is
    // destroyed meanwhile.
    const std::shared_ptr<PermissionsService> service = _service;
    const std::vector<Permission> required = service->requiredPermissions();
    // Tasks start at once: every query is out before the first answer is awaited.
    std::vector<QCoro::Task<bool>> queries;
    queries.reserve(required.size());
    for (Permission permission : required) {
        queries.push_back(service->isGranted(permission));
    }
    // Every query is awaited, also after one failed, so none is left running unowned.
    std::exception_ptr failure;
    std::vector<Permission> missing;
    // queries[i] belongs to required[i], so answers of true, false, false leave the second and
    // third permission, in that order.
    for (std::size_t i = 0; i < queries.size(); ++i) {
        try {
            const bool granted = co_await std::move(queries[i]);
            if (!granted) {
                missing.push_back(required[i]);
            }
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return missing;
}

QCoro::Task<void> PermissionsRepository::allow(Permission permission)
{
    const std::shared_ptr<PermissionsService> service = _service;
    // A microphone already denied, for example, gives false here and so leads to the settings
    // pane.
    const bool canPrompt = co_await service->canPrompt(permission);
    if (canPrompt) {
        co_await service->request(permission);
    } else {
        co_await service->openSettings(permission);
    }
}

} // namespace qv

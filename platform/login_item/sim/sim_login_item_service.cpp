#include "sim_login_item_service.h"

namespace qv::platform {

void SimLoginItemService::registerItem()
{
    ++registerCalls;
    if (failure) {
        throw LoginItemError(failure->toStdString());
    }
    itemStatus = LoginItemStatus::Enabled;
}

void SimLoginItemService::unregisterItem()
{
    ++unregisterCalls;
    if (failure) {
        throw LoginItemError(failure->toStdString());
    }
    itemStatus = LoginItemStatus::NotRegistered;
}

} // namespace qv::platform

#pragma once

#include "platform/login_item/login_item_service.h"

#include <QString>

#include <optional>

namespace qv::platform {

// A scripted login item: registering enables it, unless a failure is set.
class SimLoginItemService final : public LoginItemService {
public:
    bool supported = true;
    LoginItemStatus itemStatus = LoginItemStatus::NotRegistered;
    // When set, the next register or unregister fails with this description.
    std::optional<QString> failure;
    int registerCalls = 0;
    int unregisterCalls = 0;

    bool isSupported() const override { return supported; }
    LoginItemStatus status() const override { return itemStatus; }
    void registerItem() override;
    void unregisterItem() override;
};

} // namespace qv::platform

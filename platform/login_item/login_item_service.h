#pragma once

#include "runtime/core/error.h"

namespace qv::platform {

// The system's record of whether this application opens at login.
enum class LoginItemStatus {
    NotRegistered = 0,
    Enabled = 1,
    RequiresApproval = 2,
    NotFound = 3,
};

// Registering or unregistering failed; the message is the system's description.
class LoginItemError : public Error {
public:
    using Error::Error;
};

// Opening the running application at login. The state lives in the system; this
// object keeps none of its own.
class LoginItemService {
public:
    virtual ~LoginItemService() = default;

    // False when this system cannot register login items at all.
    virtual bool isSupported() const = 0;
    virtual LoginItemStatus status() const = 0;
    // Both throw LoginItemError.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

} // namespace qv::platform

#pragma once

#include "runtime/channels/method_channel.h"

namespace qv {

namespace platform {
class PermissionChecks;
}

// "quorvane/macos_permissions" on the main instance: whether accessibility and
// keyboard listening are granted, and asking for them. Every answer is a bool read
// from the system at the moment of the call.
class PermissionsChannelAdapter {
public:
    PermissionsChannelAdapter(BinaryMessenger &messenger, platform::PermissionChecks &checks);

private:
    MethodChannel _channel;
};

} // namespace qv

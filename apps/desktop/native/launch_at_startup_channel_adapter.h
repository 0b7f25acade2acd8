#pragma once

#include "runtime/channels/method_channel.h"

namespace qv {

namespace platform {
class LoginItemService;
}

// "quorvane/launch_at_startup" on the main instance: reads, and can change, whether
// the application opens at login. The state lives in the system only.
class LaunchAtStartupChannelAdapter {
public:
    LaunchAtStartupChannelAdapter(BinaryMessenger &messenger, platform::LoginItemService &loginItem);

private:
    MethodChannel _channel;
};

} // namespace qv

#pragma once

#include "runtime/channels/method_channel.h"

namespace qv {

namespace platform {
class PermissionChecks;
}

class SessionPermissionChecks;

// "quorvane/macos_permissions" on the main instance: whether accessibility and
// keyboard listening are granted, and asking for them. Every answer is a bool read
// from the system at the moment of the call; "desktopSession" says which kind of session
// the app runs in ("wayland" or "x11"), and "pushToTalkSources" what sees the keys in
// native Wayland windows there (SessionPermissionChecks::describeSources; an empty list
// elsewhere), so that the screen says what works there.
class PermissionsChannelAdapter {
public:
    PermissionsChannelAdapter(BinaryMessenger &messenger, platform::PermissionChecks &checks,
                              bool waylandSession = false, const SessionPermissionChecks *session = nullptr);

private:
    MethodChannel _channel;
};

} // namespace qv

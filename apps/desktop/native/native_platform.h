#pragma once

namespace qv {

class Clock;

namespace platform {
class AudioSystem;
class LoginItemService;
class PermissionChecks;
class Pointer;
class Screens;
class Workspace;
} // namespace platform

// The operating-system facilities the native host works with: real ones in the
// program, scripted ones in tests. The objects outlive the host.
struct NativePlatform {
    platform::PermissionChecks &permissions;
    platform::LoginItemService &loginItem;
    platform::Screens &screens;
    platform::Workspace &workspace;
    platform::Pointer &pointer;
    platform::AudioSystem &audio;
    Clock &clock;
};

} // namespace qv

#pragma once

#include <vector>

namespace qv {

class Clock;
class KeyboardDevicesPreference;

namespace platform {
class AudioSystem;
class Accessibility;
class DiagnosticLog;
class Keyboard;
class LoginItemService;
class Pasteboard;
class PasteRoute;
class PushToTalkSource;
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
    Clock &clock;
    platform::Keyboard &keyboard;
    platform::Accessibility &accessibility;
    platform::Pasteboard &pasteboard;
    // X's PRIMARY selection (what is selected, pasted with a middle click).
    platform::Pasteboard &primarySelection;
    platform::DiagnosticLog &log;
    platform::AudioSystem &audio;
    // Push-to-talk sources besides the keyboard's own monitors (which see X windows
    // only), chosen for this desktop at run time.
    std::vector<platform::PushToTalkSource *> pushToTalkSources;
    // Routes that send the paste keystroke into native Wayland windows, in the order
    // they are tried.
    std::vector<platform::PasteRoute *> pasteRoutes;
    // A Wayland session: where no X window has the focus, a native Wayland one has it.
    bool waylandSession;
    // The switch for reading the keyboard devices, on a Wayland session; none elsewhere.
    KeyboardDevicesPreference *keyboardDevices = nullptr;
};

} // namespace qv

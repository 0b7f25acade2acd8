#pragma once

namespace qv::platform {

// Whether the user has decided about listening to the keyboard.
enum class ListenEventAccess {
    Granted = 0,
    Denied = 1,
    Unknown = 2,
};

// The system's gates on reading other applications' text (accessibility) and on
// listening to keyboard events. Every answer is read from the system at the moment
// of the call; nothing is cached.
class PermissionChecks {
public:
    virtual ~PermissionChecks() = default;

    virtual bool isAccessibilityTrusted() = 0;
    // The same test, asking the system to show its prompt when not yet trusted.
    virtual bool requestAccessibilityTrust() = 0;

    virtual bool preflightListenEventAccess() = 0;
    // Asks for listen-event access (the system may show its prompt); true when granted.
    virtual bool requestListenEventAccess() = 0;
    virtual ListenEventAccess listenEventAccess() = 0;
};

} // namespace qv::platform

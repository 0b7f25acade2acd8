#pragma once

#include "platform/permissions/permission_checks.h"

#include <QCborArray>
#include <QString>

#include <functional>
#include <vector>

namespace qv {

namespace platform {
class PasteRoute;
class PushToTalkSource;
} // namespace platform

// The permissions a Wayland session really has. No gate asks the user there, but the
// keys and the text reach native Wayland windows only through what the desktop offers:
// "listening to the keyboard" is a push-to-talk source that sees the combination while
// a Wayland window has the focus (a bound global shortcut, the keyboard devices, a
// desktop shortcut that has run the command), and "accessibility" is a way to put text
// into such a window (the accessibility bus, or a paste route the desktop allowed).
class SessionPermissionChecks final : public platform::PermissionChecks {
public:
    // `accessibilityBus`: whether the session's accessibility bus is there, asked anew
    // at every call.
    SessionPermissionChecks(std::vector<platform::PushToTalkSource *> sources, std::vector<platform::PasteRoute *> routes,
                            std::function<bool()> accessibilityBus);

    bool isAccessibilityTrusted() override;
    // Opens the sessions of the paste routes that have none (the desktop may ask the
    // user once); answers as things stand now.
    bool requestAccessibilityTrust() override;
    bool preflightListenEventAccess() override;
    bool requestListenEventAccess() override { return preflightListenEventAccess(); }
    // Granted or denied: no prompt of the system's can change it.
    platform::ListenEventAccess listenEventAccess() override;

    // Why no source sees the combination in a Wayland window, one reason per source, for
    // the log; empty when one does.
    QString whyNoSourceSees() const;

    // What the app is told of the push-to-talk sources that run besides X's keys, for
    // what its screens say about native Wayland windows: one map per source that can see
    // something here, {"name": its name, "reach": "withKey" (a combination with a key
    // besides the modifiers), "any" (any combination) or "desktopShortcut" (a shortcut of
    // the desktop's settings), "sees": whether it sees the combination last set there,
    // "fits": false when that combination is what it cannot see}.
    QCborArray describeSources() const;

private:
    std::vector<platform::PushToTalkSource *> _sources;
    std::vector<platform::PasteRoute *> _routes;
    std::function<bool()> _accessibilityBus;
};

} // namespace qv

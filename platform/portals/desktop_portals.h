#pragma once

#include "platform/portals/global_shortcuts_portal.h"
#include "platform/portals/remote_desktop_portal.h"
#include "runtime/async/clock.h"

#include <QDBusConnection>

#include <memory>
#include <vector>

namespace qv::platform {

class DataControlPasteboard;
class PasteRoute;
class PushToTalkSource;

// What a Wayland desktop offers the program: the push-to-talk combination through the
// GlobalShortcuts portal, and, where the seat's clipboard can be written without the
// focus (wlr data-control: KWin, sway; not mutter, where text goes in over the
// accessibility bus), the paste keystroke through the compositor's virtual keyboard
// (wlroots) or else the RemoteDesktop portal. Owns the portals' sessions and that
// clipboard; outlives the sources and routes it hands out.
class DesktopPortals {
public:
    // `display`: the Wayland display ($WAYLAND_DISPLAY when empty).
    DesktopPortals(Clock &clock, QDBusConnection bus, const QString &display = {});
    ~DesktopPortals();
    DesktopPortals(const DesktopPortals &) = delete;
    DesktopPortals &operator=(const DesktopPortals &) = delete;

    // The GlobalShortcuts source always: it learns from the portal, at the first
    // combination, whether the desktop binds it.
    std::vector<std::unique_ptr<PushToTalkSource>> sources();
    // The virtual keyboard's route or else the RemoteDesktop portal's, where the seat's
    // clipboard is writable; none elsewhere.
    std::vector<std::unique_ptr<PasteRoute>> routes();

private:
    QString _display;
    std::unique_ptr<DataControlPasteboard> _clipboard;
    GlobalShortcutsPortal _shortcuts;
    RemoteDesktopPortal _remoteDesktop;
};

} // namespace qv::platform

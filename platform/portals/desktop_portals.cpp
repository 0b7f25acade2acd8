#include "desktop_portals.h"

#include "platform/portals/global_shortcuts_source.h"
#include "platform/portals/remote_desktop_paste_route.h"
#include "platform/wayland/data_control_pasteboard.h"
#include "platform/wayland/virtual_keyboard_paste_route.h"

namespace qv::platform {

DesktopPortals::DesktopPortals(Clock &clock, QDBusConnection bus, const QString &display)
    : _display(display)
    , _clipboard(std::make_unique<DataControlPasteboard>(display))
    , _shortcuts(bus, clock)
    , _remoteDesktop(bus, clock, RestoreTokenStore::inFile(RestoreTokenStore::defaultPath()))
{
}

DesktopPortals::~DesktopPortals() = default;

std::vector<std::unique_ptr<PushToTalkSource>> DesktopPortals::sources()
{
    std::vector<std::unique_ptr<PushToTalkSource>> sources;
    sources.push_back(std::make_unique<GlobalShortcutsSource>(_shortcuts));
    return sources;
}

std::vector<std::unique_ptr<PasteRoute>> DesktopPortals::routes()
{
    std::vector<std::unique_ptr<PasteRoute>> routes;
    if (!_clipboard->isAvailable()) {
        return routes;
    }
    // The compositor's own keyboard first where it has one (wlroots: no dialog, no
    // session); there the RemoteDesktop portal is some other desktop's back end.
    auto keyboard = std::make_unique<VirtualKeyboardPasteRoute>(*_clipboard, _display);
    if (keyboard->isReady()) {
        routes.push_back(std::move(keyboard));
        return routes;
    }
    routes.push_back(std::make_unique<RemoteDesktopPasteRoute>(_remoteDesktop, *_clipboard));
    return routes;
}

} // namespace qv::platform

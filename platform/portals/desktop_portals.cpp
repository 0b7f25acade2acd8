#include "desktop_portals.h"

#include "platform/portals/global_shortcuts_source.h"
#include "platform/portals/remote_desktop_paste_route.h"
#include "platform/wayland/data_control_pasteboard.h"

namespace qv::platform {

DesktopPortals::DesktopPortals(Clock &clock, QDBusConnection bus, const QString &display)
    : _clipboard(std::make_unique<DataControlPasteboard>(display))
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
    if (_clipboard->isAvailable()) {
        routes.push_back(std::make_unique<RemoteDesktopPasteRoute>(_remoteDesktop, *_clipboard));
    }
    return routes;
}

} // namespace qv::platform

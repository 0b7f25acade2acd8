/*
 * Translates a paste keystroke into evdev key codes and passes it to the portal, refusing until
 * the session has started.
 */
#include "remote_desktop_paste_route.h"

#include "platform/keyboard/evdev_key_codes.h"
#include "runtime/async/spawn.h"

namespace qv::platform {

QCoro::Task<bool> RemoteDesktopPasteRoute::prepare()
{
    return _portal.start();
}

bool RemoteDesktopPasteRoute::postKeystroke(quint16 keyCode, ModifierFlags flags)
{
    const std::optional<QList<int>> keys = evdevKeystroke(keyCode, flags);
    if (!keys || !isReady()) {
        return false;
    }
    QCoro::Task<bool> sending = _portal.sendKeystroke(*keys);
    spawn(std::move(sending), {}, QStringLiteral("RemoteDesktop"));
    // Sending was only begun; a later portal failure does not change this result.
    return true;
}

} // namespace qv::platform

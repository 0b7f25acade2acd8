#pragma once

#include "platform/pasteboard/paste_route.h"
#include "platform/portals/remote_desktop_portal.h"

namespace qv::platform {

// The paste keystroke through the desktop's RemoteDesktop portal (KDE Plasma, GNOME), read
// from the seat's clipboard that `clipboard` writes without the focus.
class RemoteDesktopPasteRoute final : public PasteRoute {
public:
    RemoteDesktopPasteRoute(RemoteDesktopPortal &portal, Pasteboard &clipboard) : _portal(portal), _clipboard(clipboard) {}

    QString name() const override { return QStringLiteral("remote-desktop"); }
    bool isReady() const override { return _portal.state() == RemoteDesktopPortal::State::Started; }
    QCoro::Task<bool> prepare() override;
    Pasteboard &clipboard() override { return _clipboard; }
    // The keys go out in order after this returns; whether the window read the clipboard
    // is what the clipboard sees.
    bool postKeystroke(quint16 keyCode, ModifierFlags flags) override;

private:
    RemoteDesktopPortal &_portal;
    Pasteboard &_clipboard;
};

} // namespace qv::platform

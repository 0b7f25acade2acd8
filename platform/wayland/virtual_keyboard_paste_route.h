#pragma once

#include "platform/pasteboard/paste_route.h"

#include <QString>

#include <memory>

namespace qv::platform {

// The paste keystroke through the compositor's virtual keyboard (sway and other wlroots
// compositors), read from the seat's clipboard that `clipboard` writes without the focus.
// A keyboard of its own on a Wayland connection of its own, with a full keymap uploaded
// (the layout libxkbcommon takes from XKB_DEFAULT_LAYOUT and friends, US when none is
// set: the paste keys go by their place on the keyboard, so the layout does not change
// which key is sent). No dialog, no session: ready once connected.
class VirtualKeyboardPasteRoute final : public PasteRoute {
public:
    // `display`: a socket's name in $XDG_RUNTIME_DIR or its path ($WAYLAND_DISPLAY when
    // empty).
    VirtualKeyboardPasteRoute(Pasteboard &clipboard, const QString &display = {});
    ~VirtualKeyboardPasteRoute() override;

    QString name() const override { return QStringLiteral("virtual-keyboard"); }
    bool isReady() const override { return _keyboard != nullptr; }
    QCoro::Task<bool> prepare() override;
    Pasteboard &clipboard() override { return _clipboard; }
    bool postKeystroke(quint16 keyCode, ModifierFlags flags) override;

    struct Keyboard;

private:
    Pasteboard &_clipboard;
    std::unique_ptr<Keyboard> _keyboard;
};

} // namespace qv::platform

#pragma once

#include "platform/keyboard/keyboard.h"
#include "platform/pasteboard/paste_route.h"

namespace qv {

// A paste route as the keyboard the clipboard helper presses its paste keystroke on: it
// posts keystrokes and watches nothing.
class PasteRouteKeyboard final : public platform::Keyboard {
public:
    explicit PasteRouteKeyboard(platform::PasteRoute &route) : _route(route) {}

    std::optional<Stream<platform::KeyEvent>> globalMonitor(platform::KeyEventTypes) override { return std::nullopt; }
    std::optional<Stream<platform::KeyEvent>> localMonitor(platform::KeyEventTypes) override { return std::nullopt; }
    bool postKeystroke(quint16 keyCode, platform::ModifierFlags flags) override { return _route.postKeystroke(keyCode, flags); }
    QString windowSystem() const override { return QStringLiteral("wayland"); }

private:
    platform::PasteRoute &_route;
};

} // namespace qv

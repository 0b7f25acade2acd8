#pragma once

#include "platform/keyboard/keyboard.h"

namespace qv::platform {

// A session whose keyboard cannot be watched or typed on (no X11 input extensions).
class NoKeyboard final : public Keyboard {
public:
    std::optional<Stream<KeyEvent>> globalMonitor(KeyEventTypes) override { return std::nullopt; }
    std::optional<Stream<KeyEvent>> localMonitor(KeyEventTypes) override { return std::nullopt; }
    bool postKeystroke(quint16, ModifierFlags) override { return false; }
};

} // namespace qv::platform

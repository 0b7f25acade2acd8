#pragma once

#include "platform/keyboard/keyboard.h"

#include <QString>

#include <optional>

namespace qv::platform::x11 {

// The keysym of a key that acts as fn (the header spells it with a macro it undefines).
inline constexpr unsigned long kKeysymFn = 0x10081000UL + 0x1d0UL;

// What an X keysym (the one a key has with no modifier held) means to the host.
struct ModifierKey {
    quint16 keyCode;
    ModifierFlag flag;
};

std::optional<ModifierKey> modifierForKeysym(unsigned long keysym);
// What the key types; none for keys that type nothing.
std::optional<QString> charactersForKeysym(unsigned long keysym);
// VirtualKey::unknown for keys outside the table.
quint16 virtualKeyForKeysym(unsigned long keysym);
// The keysym of a key on the virtual key table; 0 when there is none.
unsigned long keysymForVirtualKey(quint16 keyCode);

// The keysym the key with X key code `keycode` has with no modifier held, in the
// keyboard's first group: the key monitor reads every key this way, so Shift+1 is the
// key "1". `display` is an X11 Display.
unsigned long unshiftedKeysym(void *display, unsigned keycode);

} // namespace qv::platform::x11

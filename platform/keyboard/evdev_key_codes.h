#pragma once

#include "platform/keyboard/keyboard.h"

#include <QList>

#include <linux/input-event-codes.h>

#include <optional>

namespace qv::platform {

// The Linux input key code (evdev) of a key on the virtual key table: both number keys by
// their place on the keyboard, so the answer holds whatever the layout. None for keys
// the table has no place for.
inline std::optional<int> evdevKeyForVirtualKey(quint16 keyCode)
{
    static constexpr int kByPlace[] = {
        KEY_A, KEY_S, KEY_D, KEY_F, KEY_H, KEY_G, KEY_Z, KEY_X, KEY_C, KEY_V,                               // 0-9
        -1, KEY_B, KEY_Q, KEY_W, KEY_E, KEY_R, KEY_Y, KEY_T, KEY_1, KEY_2,                                  // 10-19
        KEY_3, KEY_4, KEY_6, KEY_5, KEY_EQUAL, KEY_9, KEY_7, KEY_MINUS, KEY_8, KEY_0,                       // 20-29
        KEY_RIGHTBRACE, KEY_O, KEY_U, KEY_LEFTBRACE, KEY_I, KEY_P, KEY_ENTER, KEY_L, KEY_J, KEY_APOSTROPHE, // 30-39
        KEY_K, KEY_SEMICOLON, KEY_BACKSLASH, KEY_COMMA, KEY_SLASH, KEY_N, KEY_M, KEY_DOT, KEY_TAB, KEY_SPACE, // 40-49
        KEY_GRAVE, KEY_BACKSPACE, -1, KEY_ESC,                                                               // 50-53
    };
    if (keyCode < std::size(kByPlace)) {
        return kByPlace[keyCode] < 0 ? std::nullopt : std::optional<int>(kByPlace[keyCode]);
    }
    switch (keyCode) {
    case VirtualKey::insert:
        return KEY_INSERT;
    case VirtualKey::command:
    case VirtualKey::control:
        return KEY_LEFTCTRL;
    case VirtualKey::rightCommand:
    case VirtualKey::rightControl:
        return KEY_RIGHTCTRL;
    case VirtualKey::shift:
        return KEY_LEFTSHIFT;
    case VirtualKey::rightShift:
        return KEY_RIGHTSHIFT;
    case VirtualKey::option:
        return KEY_LEFTALT;
    case VirtualKey::rightOption:
        return KEY_RIGHTALT;
    default:
        return std::nullopt;
    }
}

// The keys of a keystroke, modifiers first: `keyCode` with exactly `flags` held. A Linux
// desktop has no Command key: the shortcuts Command stands for are made with Control
// there. None when the key has no code (fn cannot be sent either).
inline std::optional<QList<int>> evdevKeystroke(quint16 keyCode, ModifierFlags flags)
{
    const std::optional<int> key = evdevKeyForVirtualKey(keyCode);
    if (!key || flags.testFlag(ModifierFlag::Function)) {
        return std::nullopt;
    }
    QList<int> keys;
    if (flags.testFlag(ModifierFlag::Control) || flags.testFlag(ModifierFlag::Command)) {
        keys << KEY_LEFTCTRL;
    }
    if (flags.testFlag(ModifierFlag::Shift)) {
        keys << KEY_LEFTSHIFT;
    }
    if (flags.testFlag(ModifierFlag::Option)) {
        keys << KEY_LEFTALT;
    }
    keys << *key;
    return keys;
}

} // namespace qv::platform

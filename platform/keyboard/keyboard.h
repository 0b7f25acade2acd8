#pragma once

#include "runtime/async/stream.h"

#include <QFlags>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace qv::platform {

// Keys on the virtual key table the host speaks in (the physical key, whatever it types).
namespace VirtualKey {
inline constexpr quint16 c = 8;
inline constexpr quint16 v = 9;
inline constexpr quint16 rightCommand = 54;
inline constexpr quint16 command = 55;
inline constexpr quint16 shift = 56;
inline constexpr quint16 option = 58;
inline constexpr quint16 control = 59;
inline constexpr quint16 rightShift = 60;
inline constexpr quint16 rightOption = 61;
inline constexpr quint16 rightControl = 62;
inline constexpr quint16 function = 63;
// Help on the host's own keyboards, where PC keyboards have Insert.
inline constexpr quint16 insert = 114;
// A key the table has no code for.
inline constexpr quint16 unknown = 0xffff;
} // namespace VirtualKey

// Device-independent modifier flags, with the bits they have in the system's 64-bit mask
// (all in its low half).
enum class ModifierFlag : quint32 {
    Shift = 1u << 17,
    Control = 1u << 18,
    Option = 1u << 19,
    Command = 1u << 20,
    Function = 1u << 23,
};
Q_DECLARE_FLAGS(ModifierFlags, ModifierFlag)
Q_DECLARE_OPERATORS_FOR_FLAGS(ModifierFlags)

enum class KeyEventType {
    KeyDown = 0x1,
    KeyUp = 0x2,
    // A modifier key went down or up: no key-down or key-up is sent for modifiers.
    FlagsChanged = 0x4,
};
Q_DECLARE_FLAGS(KeyEventTypes, KeyEventType)
Q_DECLARE_OPERATORS_FOR_FLAGS(KeyEventTypes)

// One keyboard event. `modifierFlags` is the state after the event; `characters` is
// what the key types with no modifier held (none for modifier keys and keys that
// type nothing).
struct KeyEvent {
    KeyEventType type = KeyEventType::KeyDown;
    quint16 keyCode = VirtualKey::unknown;
    ModifierFlags modifierFlags;
    std::optional<QString> characters;
    bool isRepeat = false;
};

// The keyboard of the session: monitors of its events and synthetic keystrokes. A
// monitor's stream is broadcast and delivers as the event happens; cancelling every
// subscription of it removes the monitor.
class Keyboard {
public:
    virtual ~Keyboard() = default;

    // Events sent to other applications; none when the system refuses the monitor.
    virtual std::optional<Stream<KeyEvent>> globalMonitor(KeyEventTypes types) = 0;
    // Events sent to this application; none when the system refuses the monitor.
    virtual std::optional<Stream<KeyEvent>> localMonitor(KeyEventTypes types) = 0;

    // Posts a key-down and a key-up of `keyCode` with exactly `flags` held, to whatever
    // has the keyboard focus: keys the user holds do not count for it. False when the
    // events cannot be made; nothing is posted then.
    virtual bool postKeystroke(quint16 keyCode, ModifierFlags flags) = 0;
    // The window system whose focused window gets the keystrokes posted here ("x11",
    // "wayland"): a paste keystroke reads that system's clipboard. Empty for one that
    // reaches any window (a simulated one).
    virtual QString windowSystem() const { return {}; }
    // Hands every key event the system has delivered so far to the monitors before it
    // returns, so that a decision taken next sees the keys as they stand.
    virtual void catchUp() {}
};

} // namespace qv::platform

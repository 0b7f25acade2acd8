#pragma once

#include "platform/keyboard/key_monitors.h"
#include "platform/keyboard/keyboard.h"

#include <QString>

#include <optional>
#include <set>
#include <vector>

namespace qv::platform {

// A physical key of the simulated keyboard: a modifier (with its flag) or a key that
// types `characters` (none for keys that type nothing).
struct SimKey {
    quint16 keyCode = VirtualKey::unknown;
    std::optional<ModifierFlag> modifier;
    std::optional<QString> characters;

    static SimKey fn() { return {VirtualKey::function, ModifierFlag::Function, std::nullopt}; }
    static SimKey control() { return {VirtualKey::control, ModifierFlag::Control, std::nullopt}; }
    static SimKey rightControl() { return {VirtualKey::rightControl, ModifierFlag::Control, std::nullopt}; }
    static SimKey shift() { return {VirtualKey::shift, ModifierFlag::Shift, std::nullopt}; }
    static SimKey rightShift() { return {VirtualKey::rightShift, ModifierFlag::Shift, std::nullopt}; }
    static SimKey option() { return {VirtualKey::option, ModifierFlag::Option, std::nullopt}; }
    static SimKey rightOption() { return {VirtualKey::rightOption, ModifierFlag::Option, std::nullopt}; }
    static SimKey command() { return {VirtualKey::command, ModifierFlag::Command, std::nullopt}; }
    static SimKey rightCommand() { return {VirtualKey::rightCommand, ModifierFlag::Command, std::nullopt}; }
    // A key that types `typed` (as typed with no modifier held).
    static SimKey typing(const QString &typed, quint16 keyCode = VirtualKey::unknown)
    {
        return {keyCode, std::nullopt, typed};
    }

    // "fn", "control", "control-right", "shift", "alt", "meta" (and their "-right"
    // forms), "tab", "return", "escape", "space", "f1", or one character.
    static std::optional<SimKey> named(const QString &name);

    friend bool operator==(const SimKey &a, const SimKey &b)
    {
        return a.keyCode == b.keyCode && a.modifier == b.modifier && a.characters == b.characters;
    }
};

// A synthetic keystroke posted by the host.
struct SimKeystroke {
    quint16 keyCode = VirtualKey::unknown;
    ModifierFlags flags;

    friend bool operator==(const SimKeystroke &, const SimKeystroke &) = default;
};

// A keyboard that tests and the local run type on. Keys go to another application
// (the global monitors) unless `typingIntoOwnApp` says this application has the focus.
// Synthetic keystrokes are recorded and handed to whoever listens on `keystrokes`
// (a simulated application); the monitors never see them.
class SimKeyboard final : public Keyboard {
public:
    bool refuseGlobalMonitors = false;
    bool refuseLocalMonitors = false;
    // The system cannot make synthetic events (no event source).
    bool refuseSyntheticEvents = false;
    bool typingIntoOwnApp = false;
    // The window system whose windows its keystrokes reach; empty: any.
    QString windowSystemName;

    std::vector<SimKeystroke> posted;

    // The user presses `key`; pressing a held key again is its auto-repeat.
    void press(const SimKey &key);
    void release(const SimKey &key);
    // An event exactly as given.
    void send(const KeyEvent &event);

    ModifierFlags flags() const;
    bool hasMonitor() const { return _global.hasListener() || _local.hasListener(); }
    Stream<SimKeystroke> keystrokes() const { return _keystrokes.stream(); }

    std::optional<Stream<KeyEvent>> globalMonitor(KeyEventTypes types) override;
    std::optional<Stream<KeyEvent>> localMonitor(KeyEventTypes types) override;
    bool postKeystroke(quint16 keyCode, ModifierFlags flags) override;
    QString windowSystem() const override { return windowSystemName; }

private:
    struct HeldModifier {
        quint16 keyCode;
        ModifierFlag flag;
        friend auto operator<=>(const HeldModifier &, const HeldModifier &) = default;
    };

    std::set<HeldModifier> _heldModifiers;
    std::vector<SimKey> _heldKeys;
    KeyMonitorList _global;
    KeyMonitorList _local;
    StreamController<SimKeystroke> _keystrokes = StreamController<SimKeystroke>::broadcast();
};

} // namespace qv::platform

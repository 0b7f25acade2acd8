#include "sim_keyboard.h"

#include <algorithm>

namespace qv::platform {

std::optional<SimKey> SimKey::named(const QString &name)
{
    const QString lower = name.toLower();
    struct Named {
        const char *name;
        SimKey key;
    };
    const Named table[] = {
        {"fn", fn()},
        {"control", control()},
        {"control-right", rightControl()},
        {"shift", shift()},
        {"shift-right", rightShift()},
        {"alt", option()},
        {"alt-right", rightOption()},
        {"meta", command()},
        {"meta-right", rightCommand()},
        {"tab", typing(QStringLiteral("\t"), 48)},
        {"return", typing(QStringLiteral("\r"), 36)},
        {"escape", typing(QStringLiteral("\x1b"), 53)},
        {"space", typing(QStringLiteral(" "), 49)},
        {"f1", typing(QString(QChar(0xF704)), 122)},
    };
    for (const Named &entry : table) {
        if (lower == QLatin1String(entry.name)) {
            return entry.key;
        }
    }
    if (name.size() == 1 || (name.size() == 2 && name.at(0).isHighSurrogate())) {
        return typing(lower);
    }
    return std::nullopt;
}

ModifierFlags SimKeyboard::flags() const
{
    ModifierFlags flags;
    for (const HeldModifier &held : _heldModifiers) {
        flags |= held.flag;
    }
    return flags;
}

void SimKeyboard::press(const SimKey &key)
{
    if (key.modifier) {
        if (!_heldModifiers.insert({key.keyCode, *key.modifier}).second) {
            return; // modifiers do not repeat
        }
        send({KeyEventType::FlagsChanged, key.keyCode, flags(), std::nullopt, false});
        return;
    }
    const bool repeat = std::find(_heldKeys.begin(), _heldKeys.end(), key) != _heldKeys.end();
    if (!repeat) {
        _heldKeys.push_back(key);
    }
    send({KeyEventType::KeyDown, key.keyCode, flags(), key.characters, repeat});
}

void SimKeyboard::release(const SimKey &key)
{
    if (key.modifier) {
        if (_heldModifiers.erase({key.keyCode, *key.modifier}) == 0) {
            return;
        }
        send({KeyEventType::FlagsChanged, key.keyCode, flags(), std::nullopt, false});
        return;
    }
    std::erase(_heldKeys, key);
    send({KeyEventType::KeyUp, key.keyCode, flags(), key.characters, false});
}

void SimKeyboard::send(const KeyEvent &event)
{
    (typingIntoOwnApp ? _local : _global).send(event);
}

std::optional<Stream<KeyEvent>> SimKeyboard::globalMonitor(KeyEventTypes types)
{
    if (refuseGlobalMonitors) {
        return std::nullopt;
    }
    return _global.add(types);
}

std::optional<Stream<KeyEvent>> SimKeyboard::localMonitor(KeyEventTypes types)
{
    if (refuseLocalMonitors) {
        return std::nullopt;
    }
    return _local.add(types);
}

bool SimKeyboard::postKeystroke(quint16 keyCode, ModifierFlags flags)
{
    if (refuseSyntheticEvents) {
        return false;
    }
    const SimKeystroke keystroke{keyCode, flags};
    posted.push_back(keystroke);
    _keystrokes.add(keystroke);
    return true;
}

} // namespace qv::platform

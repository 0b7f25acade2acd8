#include "keyboard_devices_source.h"

namespace qv::platform {

KeyboardDevicesSource::KeyboardDevicesSource(OpenKeyboard open, bool enabled)
    : _open(std::move(open)), _matcher([this](PushToTalkEdge edge) { _edges.add(edge); })
{
    if (enabled) {
        _keyboard = _open();
    }
}

void KeyboardDevicesSource::setEnabled(bool enabled)
{
    if (enabled == isEnabled()) {
        return;
    }
    _monitors.clear();
    // A hold seen on the devices ends with them; a new one starts from scratch.
    _matcher.setCombo(_keys);
    _keyboard = enabled ? _open() : nullptr;
    watch();
    _changes.add({});
}

void KeyboardDevicesSource::setCombo(const QStringList &keys)
{
    _keys = keys;
    _monitors.clear();
    _matcher.setCombo(keys);
    watch();
}

void KeyboardDevicesSource::watch()
{
    if (!_keyboard || _keys.isEmpty()) {
        return;
    }
    const KeyEventTypes types = _matcher.modifiersOnly()
        ? KeyEventTypes(KeyEventType::FlagsChanged)
        : KeyEventType::KeyDown | KeyEventType::KeyUp | KeyEventType::FlagsChanged;
    // Whatever window has the focus, quorvane's own included.
    for (auto monitor : {_keyboard->globalMonitor(types), _keyboard->localMonitor(types)}) {
        if (monitor) {
            _monitors.push_back(monitor->listen([this](const KeyEvent &event) { _matcher.handle(event); }));
        }
    }
}

PushToTalkSight KeyboardDevicesSource::sight(FocusOwner) const
{
    if (!_keyboard) {
        return {false, QStringLiteral("reading the keyboard devices is switched off")};
    }
    if (_keyboard->canMonitor()) {
        return {true, {}};
    }
    return {false, QStringLiteral("no keyboard device could be read (the keyboard devices are the input group's)")};
}

PushToTalkReach KeyboardDevicesSource::reach() const
{
    return _keyboard ? PushToTalkReach::anyCombination : PushToTalkReach::none;
}

} // namespace qv::platform

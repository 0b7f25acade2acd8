#include "keyboard_devices_source.h"

namespace qv::platform {

KeyboardDevicesSource::KeyboardDevicesSource(std::unique_ptr<EvdevKeyboard> keyboard)
    : _keyboard(std::move(keyboard)), _matcher([this](PushToTalkEdge edge) { _edges.add(edge); })
{
}

void KeyboardDevicesSource::setCombo(const QStringList &keys)
{
    _monitors.clear();
    _matcher.setCombo(keys);
    if (keys.isEmpty()) {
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
    if (_keyboard->canMonitor()) {
        return {true, {}};
    }
    return {false, QStringLiteral("no keyboard device could be read (the keyboard devices are the input group's)")};
}

} // namespace qv::platform

#include "key_monitors.h"

#include <algorithm>

namespace qv::platform {

Stream<KeyEvent> KeyMonitorList::add(KeyEventTypes types)
{
    // A monitor whose last listener left is gone for good.
    std::erase_if(_monitors, [](const auto &monitor) { return monitor->ended; });
    auto monitor = std::make_shared<Monitor>();
    monitor->types = types;
    monitor->controller.setOnCancel([raw = monitor.get()] { raw->ended = true; });
    _monitors.push_back(monitor);
    return monitor->controller.stream();
}

void KeyMonitorList::send(const KeyEvent &event)
{
    // Listeners run inside add() and may add or end monitors meanwhile.
    const auto monitors = _monitors;
    for (const auto &monitor : monitors) {
        if (!monitor->ended && monitor->types.testFlag(event.type)) {
            monitor->controller.add(event);
        }
    }
}

bool KeyMonitorList::hasListener() const
{
    return std::any_of(_monitors.begin(), _monitors.end(),
                       [](const auto &monitor) { return !monitor->ended && monitor->controller.hasListener(); });
}

} // namespace qv::platform

#pragma once

#include "platform/keyboard/keyboard.h"

#include <memory>
#include <vector>

namespace qv::platform {

// The key monitors a backend handed out, each with the event types it asked for.
class KeyMonitorList {
public:
    Stream<KeyEvent> add(KeyEventTypes types);
    // Sends `event` to every monitor that asked for its type.
    void send(const KeyEvent &event);
    bool hasListener() const;

private:
    struct Monitor {
        KeyEventTypes types;
        bool ended = false;
        StreamController<KeyEvent> controller = StreamController<KeyEvent>::broadcast();
    };
    std::vector<std::shared_ptr<Monitor>> _monitors;
};

} // namespace qv::platform

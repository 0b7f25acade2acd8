#pragma once

#include "platform/pointer/pointer.h"

#include <memory>
#include <vector>

namespace qv::platform {

// The monitors a backend handed out, each with the event types it asked for.
class PointerMonitorList {
public:
    Stream<PointerEvent> add(PointerEventTypes types);
    // Sends `event` to every monitor that asked for its type.
    void send(const PointerEvent &event);
    bool hasListener() const;

private:
    struct Monitor {
        PointerEventTypes types;
        bool ended = false;
        StreamController<PointerEvent> controller = StreamController<PointerEvent>::broadcast();
    };
    std::vector<std::shared_ptr<Monitor>> _monitors;
};

} // namespace qv::platform

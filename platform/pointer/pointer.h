#pragma once

#include "runtime/async/stream.h"

#include <QFlags>
#include <QPoint>

#include <optional>

class QWindow;

namespace qv::platform {

enum class PointerEventType {
    LeftMouseUp = 0x1,
    MouseMoved = 0x2,
    LeftMouseDragged = 0x4,
};
Q_DECLARE_FLAGS(PointerEventTypes, PointerEventType)
Q_DECLARE_OPERATORS_FOR_FLAGS(PointerEventTypes)

// A pointer event; `window` is the window of this application it happened in, if any.
struct PointerEvent {
    PointerEventType type = PointerEventType::MouseMoved;
    QWindow *window = nullptr;
};

// The mouse pointer: where it is, and monitors of its events. A monitor's stream is
// broadcast and delivers as the event happens; cancelling every subscription of it
// removes the monitor.
class Pointer {
public:
    virtual ~Pointer() = default;

    // In global coordinates (origin top-left), in the displays' pixels (see ScreenInfo).
    virtual QPoint location() const = 0;
    // Events in other applications; none when the system refuses the monitor.
    virtual std::optional<Stream<PointerEvent>> globalMonitor(PointerEventTypes types) = 0;
    // Events in this application; none when the system refuses the monitor.
    virtual std::optional<Stream<PointerEvent>> localMonitor(PointerEventTypes types) = 0;
};

} // namespace qv::platform

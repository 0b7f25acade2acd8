#pragma once

#include "platform/pointer/pointer.h"
#include "platform/pointer/pointer_monitors.h"

namespace qv::platform {

// A pointer a test moves. Moves count as events in other applications; events in
// this application's windows are sent explicitly.
class SimPointer final : public Pointer {
public:
    bool refuseGlobalMonitors = false;
    bool refuseLocalMonitors = false;

    // Moves the pointer and tells the global monitors.
    void moveTo(QPoint location, PointerEventType type = PointerEventType::MouseMoved);
    // Moves the pointer without any monitor seeing it.
    void warpTo(QPoint location) { _location = location; }
    // An event in one of this application's windows.
    void sendLocal(PointerEvent event);

    QPoint location() const override { return _location; }
    std::optional<Stream<PointerEvent>> globalMonitor(PointerEventTypes types) override;
    std::optional<Stream<PointerEvent>> localMonitor(PointerEventTypes types) override;

private:
    QPoint _location;
    PointerMonitorList _global;
    PointerMonitorList _local;
};

} // namespace qv::platform

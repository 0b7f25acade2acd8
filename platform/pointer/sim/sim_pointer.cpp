#include "sim_pointer.h"

namespace qv::platform {

void SimPointer::moveTo(QPoint location, PointerEventType type)
{
    _location = location;
    _global.send({type, nullptr});
}

void SimPointer::sendLocal(PointerEvent event)
{
    _local.send(event);
}

std::optional<Stream<PointerEvent>> SimPointer::globalMonitor(PointerEventTypes types)
{
    if (refuseGlobalMonitors) {
        return std::nullopt;
    }
    return _global.add(types);
}

std::optional<Stream<PointerEvent>> SimPointer::localMonitor(PointerEventTypes types)
{
    if (refuseLocalMonitors) {
        return std::nullopt;
    }
    return _local.add(types);
}

} // namespace qv::platform

#pragma once

#include "platform/pointer/pointer.h"
#include "platform/pointer/pointer_monitors.h"
#include "runtime/async/clock.h"

#include <QObject>

#include <chrono>

namespace qv::platform {

// The pointer through Qt. Events in this application's windows come from an
// application-wide event filter. Qt sees no events of other applications, so the
// global monitors are fed by watching the pointer's position every `pollInterval`
// and reporting each change as a move.
class QtPointer final : public QObject, public Pointer {
    Q_OBJECT
public:
    explicit QtPointer(Clock &clock, std::chrono::milliseconds pollInterval = std::chrono::milliseconds(20),
                       QObject *parent = nullptr);
    ~QtPointer() override;

    QPoint location() const override;
    std::optional<Stream<PointerEvent>> globalMonitor(PointerEventTypes types) override;
    std::optional<Stream<PointerEvent>> localMonitor(PointerEventTypes types) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void poll();

    Clock &_clock;
    std::chrono::milliseconds _pollInterval;
    Timer _pollTimer;
    QPoint _lastLocation;
    bool _filtering = false;
    PointerMonitorList _global;
    PointerMonitorList _local;
};

} // namespace qv::platform

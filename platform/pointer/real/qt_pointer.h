#pragma once

#include "platform/pointer/pointer.h"
#include "platform/pointer/pointer_monitors.h"
#include "runtime/async/clock.h"

#include <QObject>

#include <chrono>

namespace qv::platform {

class X11PointerMotion;

// The pointer through Qt. Events in this application's windows come from an
// application-wide event filter. Qt sees no events of other applications, so the
// global monitors report each change of the pointer's position as a move: on X11 the
// server says when the pointer moved; elsewhere the position is looked at every
// `pollInterval`. Either runs only while a global monitor has a listener.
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
    void startWatching();
    void stopWatching();

    Clock &_clock;
    std::chrono::milliseconds _pollInterval;
    Timer _pollTimer;
    X11PointerMotion *_motion = nullptr; // a child; null where the server cannot tell
    QPoint _lastLocation;
    bool _filtering = false;
    PointerMonitorList _global;
    PointerMonitorList _local;
};

} // namespace qv::platform

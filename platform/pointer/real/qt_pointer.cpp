#include "qt_pointer.h"

#include <QCoreApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QWindow>

namespace qv::platform {

QtPointer::QtPointer(Clock &clock, std::chrono::milliseconds pollInterval, QObject *parent)
    : QObject(parent)
    , _clock(clock)
    , _pollInterval(pollInterval)
{
}

QtPointer::~QtPointer()
{
    if (_filtering && QCoreApplication::instance()) {
        QCoreApplication::instance()->removeEventFilter(this);
    }
}

QPoint QtPointer::location() const
{
    return QCursor::pos();
}

std::optional<Stream<PointerEvent>> QtPointer::globalMonitor(PointerEventTypes types)
{
    if (!_pollTimer.isActive()) {
        _lastLocation = location();
        _pollTimer = _clock.periodic(_pollInterval, [this] { poll(); });
    }
    return _global.add(types);
}

std::optional<Stream<PointerEvent>> QtPointer::localMonitor(PointerEventTypes types)
{
    if (!_filtering) {
        QCoreApplication::instance()->installEventFilter(this);
        _filtering = true;
    }
    return _local.add(types);
}

void QtPointer::poll()
{
    if (!_global.hasListener()) {
        return;
    }
    const QPoint now = location();
    if (now != _lastLocation) {
        _lastLocation = now;
        _global.send({PointerEventType::MouseMoved, nullptr});
    }
}

bool QtPointer::eventFilter(QObject *watched, QEvent *event)
{
    // Mouse events reach a window first and its widgets after: take them once, at the window.
    if (!watched->isWindowType()) {
        return false;
    }
    auto *window = static_cast<QWindow *>(watched);
    if (event->type() == QEvent::MouseMove) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        const bool dragging = mouse->buttons().testFlag(Qt::LeftButton);
        _local.send({dragging ? PointerEventType::LeftMouseDragged : PointerEventType::MouseMoved, window});
    } else if (event->type() == QEvent::MouseButtonRelease) {
        if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            _local.send({PointerEventType::LeftMouseUp, window});
        }
    }
    return false;
}

} // namespace qv::platform

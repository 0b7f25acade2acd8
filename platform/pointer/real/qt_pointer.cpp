#include "qt_pointer.h"

#ifdef QUORVANE_HAVE_X11_POINTER
#include "platform/pointer/real/x11_pointer_motion.h"
#endif

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>
#include <qpa/qplatformcursor.h>
#include <qpa/qplatformscreen.h>

namespace qv::platform {

QtPointer::QtPointer(Clock &clock, std::chrono::milliseconds pollInterval, QObject *parent)
    : QObject(parent)
    , _clock(clock)
    , _pollInterval(pollInterval)
{
#ifdef QUORVANE_HAVE_X11_POINTER
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        auto *motion = new X11PointerMotion([this] { poll(); }, this);
        if (motion->isAvailable()) {
            _motion = motion;
        } else {
            delete motion;
        }
    }
#endif
}

QtPointer::~QtPointer()
{
    if (_filtering && QCoreApplication::instance()) {
        QCoreApplication::instance()->removeEventFilter(this);
    }
}

QPoint QtPointer::location() const
{
    // The platform's own position: QCursor::pos() is in logical points, which on a
    // scaled display do not match the window system's pixels.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        if (const QPlatformCursor *cursor = screen->handle() ? screen->handle()->cursor() : nullptr) {
            return cursor->pos();
        }
    }
    return QCursor::pos();
}

std::optional<Stream<PointerEvent>> QtPointer::globalMonitor(PointerEventTypes types)
{
    startWatching();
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

void QtPointer::startWatching()
{
#ifdef QUORVANE_HAVE_X11_POINTER
    if (_motion) {
        if (!_motion->isWatching()) {
            _lastLocation = location();
            _motion->setWatching(true);
        }
        return;
    }
#endif
    if (!_pollTimer.isActive()) {
        _lastLocation = location();
        _pollTimer = _clock.periodic(_pollInterval, [this] { poll(); });
    }
}

void QtPointer::stopWatching()
{
#ifdef QUORVANE_HAVE_X11_POINTER
    if (_motion) {
        _motion->setWatching(false);
    }
#endif
    _pollTimer.cancel();
}

void QtPointer::poll()
{
    // The last listener left since the previous look: nothing needs the position any more.
    if (!_global.hasListener()) {
        stopWatching();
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

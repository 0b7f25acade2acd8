#include "qt_screens.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <QtGui/private/qhighdpiscaling_p.h>
#include <qpa/qplatformscreen.h>
#include <qpa/qplatformwindow.h>

namespace qv::platform {

namespace {

// Qt's logical geometry of a scaled display is its device geometry divided and rounded
// (2560 pixels at 1.5 are 1707 points, which are 2561 pixels again): the platform
// screen's own rectangles are the exact ones.
ScreenInfo info(const QScreen &screen)
{
    if (const QPlatformScreen *native = screen.handle()) {
        return {native->geometry(), native->availableGeometry()};
    }
    return {screen.geometry(), screen.availableGeometry()};
}

const QScreen *screenHolding(const QPoint &point)
{
    for (const QScreen *screen : QGuiApplication::screens()) {
        if (screen->handle() && screen->handle()->geometry().contains(point)) {
            return screen;
        }
    }
    return nullptr;
}

} // namespace

std::vector<ScreenInfo> QtScreens::screens() const
{
    std::vector<ScreenInfo> result;
    for (const QScreen *screen : QGuiApplication::screens()) {
        result.push_back(info(*screen));
    }
    return result;
}

std::optional<ScreenInfo> QtScreens::mainScreen() const
{
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        return info(*screen);
    }
    return std::nullopt;
}

QRect QtScreens::frameOf(const QWindow &window) const
{
    if (const QPlatformWindow *native = window.handle()) {
        return native->geometry();
    }
    return QHighDpi::toNativeWindowGeometry(window.geometry(), &window);
}

void QtScreens::setFrame(QWindow &window, const QRect &frame) const
{
    const QScreen *target = screenHolding(frame.center());
    if (!target) {
        target = window.screen();
    }
    // Qt's own move takes the window to the target display and its scale; its size comes
    // back from the logical one rounded, so the platform window then gets the exact pixels.
    // Called also when the points are already equal: it marks the position as the
    // application's own, without which the platform window would change the size alone.
    const QRect logical = target ? QHighDpi::fromNativePixels(frame, target) : frame;
    window.setGeometry(logical);
    if (QPlatformWindow *native = window.handle(); native && native->geometry() != frame) {
        native->setGeometry(frame);
    }
}

QPointF QtScreens::toWindow(const QWindow &window, const QPoint &point) const
{
    // Qt's own scale of the window: on X11 its whole device pixel ratio, where a
    // platform that scales by itself (Wayland) keeps its part out of these coordinates.
    return QHighDpi::fromNativeLocalPosition(QPointF(point - frameOf(window).topLeft()), &window);
}

} // namespace qv::platform

/*
 * Gives the X11 implementation when it is built in and Qt runs on xcb; otherwise, or when open()
 * fails, null.
 */
#include "platform/window_shape/window_shape.h"

#include <QGuiApplication>

#ifdef QUORVANE_HAVE_X11_SHAPE
#include "platform/window_shape/real/x11_window_shape.h"
#endif

namespace qv::platform {

std::unique_ptr<WindowShape> makeWindowShape()
{
#ifdef QUORVANE_HAVE_X11_SHAPE
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        return X11WindowShape::open();
    }
#endif
    return nullptr;
}

} // namespace qv::platform

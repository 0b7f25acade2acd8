#include "platform/window_shape/real/x11_window_shape.h"

#include <QGuiApplication>
#include <QWindow>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qv::platform {

namespace {

Display *dpy(void *display)
{
    return static_cast<Display *>(display);
}

// X rectangles carry 16-bit coordinates: the region is cut to the window first.
std::vector<XRectangle> rectanglesOf(const QWindow &window, const QRegion &region)
{
    const QRegion inside = region.intersected(QRect(QPoint(0, 0), window.size()));
    std::vector<XRectangle> rectangles;
    for (const QRect &rect : inside) {
        rectangles.push_back({static_cast<short>(std::clamp(rect.x(), 0, 32767)),
                              static_cast<short>(std::clamp(rect.y(), 0, 32767)),
                              static_cast<unsigned short>(std::clamp(rect.width(), 0, 65535)),
                              static_cast<unsigned short>(std::clamp(rect.height(), 0, 65535))});
    }
    return rectangles;
}

} // namespace

std::unique_ptr<X11WindowShape> X11WindowShape::open()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display *display = x11 ? x11->display() : nullptr;
    if (!display) {
        return nullptr;
    }
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    // Input shapes came with version 1.1 of the extension.
    if (!XShapeQueryExtension(display, &event, &error) || !XShapeQueryVersion(display, &major, &minor)
        || (major < 1 || (major == 1 && minor < 1))) {
        return nullptr;
    }
    return std::unique_ptr<X11WindowShape>(new X11WindowShape(display));
}

void X11WindowShape::setRegion(QWindow &window, int kind, const QRegion &region)
{
    std::vector<XRectangle> rectangles = rectanglesOf(window, region);
    XShapeCombineRectangles(dpy(_display), static_cast<Window>(window.winId()), kind, 0, 0, rectangles.data(),
                            static_cast<int>(rectangles.size()), ShapeSet, Unsorted);
    XFlush(dpy(_display));
}

void X11WindowShape::setInputRegion(QWindow &window, const QRegion &region)
{
    setRegion(window, ShapeInput, region);
}

bool X11WindowShape::compositing(QWindow &window) const
{
    Display *display = dpy(_display);
    int screen = DefaultScreen(display);
    // The window's screen when it is on another one of the display.
    XWindowAttributes attributes;
    if (window.handle() && XGetWindowAttributes(display, static_cast<Window>(window.winId()), &attributes)) {
        screen = XScreenNumberOfScreen(attributes.screen);
    }
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    const Atom selection = XInternAtom(display, name.c_str(), False);
    return XGetSelectionOwner(display, selection) != None;
}

void X11WindowShape::setBoundingRegion(QWindow &window, const QRegion &region)
{
    setRegion(window, ShapeBounding, region);
}

void X11WindowShape::clearBoundingRegion(QWindow &window)
{
    XShapeCombineMask(dpy(_display), static_cast<Window>(window.winId()), ShapeBounding, 0, 0, None, ShapeSet);
    XFlush(dpy(_display));
}

void X11WindowShape::keepAbove(QWindow &window)
{
    Display *display = dpy(_display);
    const Window own = static_cast<Window>(window.winId());
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned count = 0;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, own, &attributes)
        || !XQueryTree(display, attributes.root, &root, &parent, &children, &count)) {
        return;
    }
    // Bottom to top: the last mapped child is the window in front.
    bool inFront = false;
    for (unsigned i = count; i-- > 0;) {
        if (children[i] == own) {
            inFront = true;
            break;
        }
        XWindowAttributes other;
        if (XGetWindowAttributes(display, children[i], &other) && other.map_state == IsViewable) {
            break;
        }
    }
    if (children) {
        XFree(children);
    }
    if (!inFront) {
        XRaiseWindow(display, own);
        XFlush(display);
    }
}

} // namespace qv::platform

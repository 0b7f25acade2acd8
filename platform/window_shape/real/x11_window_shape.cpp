#include "platform/window_shape/real/x11_window_shape.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWindow>
#include <qpa/qplatformwindow.h>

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

// X rectangles carry 16-bit coordinates: the region is cut to the window first, to its
// size in the server's pixels.
std::vector<XRectangle> rectanglesOf(const QWindow &window, const QRegion &region)
{
    const QSize size = window.handle() ? window.handle()->geometry().size() : window.size() * window.devicePixelRatio();
    const QRegion inside = region.intersected(QRect(QPoint(0, 0), size));
    std::vector<XRectangle> rectangles;
    for (const QRect &rect : inside) {
        rectangles.push_back({static_cast<short>(std::clamp(rect.x(), 0, 32767)),
                              static_cast<short>(std::clamp(rect.y(), 0, 32767)),
                              static_cast<unsigned short>(std::clamp(rect.width(), 0, 65535)),
                              static_cast<unsigned short>(std::clamp(rect.height(), 0, 65535))});
    }
    return rectangles;
}

// Top-level windows mapped or restacked on one screen, read on a connection of its own
// so that the root window's event mask on Qt's connection stays as Qt set it. Nothing
// arrives while the windows stay as they are.
class X11StackingWatch {
public:
    X11StackingWatch(Display *display, Window own, std::function<void()> onChange)
        : _display(display), _own(own), _onChange(std::move(onChange)),
          _notifier(ConnectionNumber(display), QSocketNotifier::Read)
    {
        QObject::connect(&_notifier, &QSocketNotifier::activated, [this] { readEvents(); });
        // What the set-up's round trip read is from before the watch began.
        drain();
    }
    ~X11StackingWatch()
    {
        _notifier.setEnabled(false);
        XCloseDisplay(_display);
    }
    X11StackingWatch(const X11StackingWatch &) = delete;
    X11StackingWatch &operator=(const X11StackingWatch &) = delete;

private:
    // True when a window other than the watched one was mapped, moved or restacked.
    bool drain()
    {
        bool changed = false;
        while (XPending(_display) > 0) {
            XEvent event;
            XNextEvent(_display, &event);
            switch (event.type) {
            case ConfigureNotify:
                changed = changed || event.xconfigure.window != _own;
                break;
            case MapNotify:
                changed = changed || event.xmap.window != _own;
                break;
            case CirculateNotify:
                changed = changed || event.xcirculate.window != _own;
                break;
            default:
                break;
            }
        }
        return changed;
    }

    void readEvents()
    {
        if (drain() && _onChange) {
            _onChange();
        }
    }

    Display *const _display;
    const Window _own;
    const std::function<void()> _onChange;
    QSocketNotifier _notifier;
};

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

std::shared_ptr<void> X11WindowShape::watchStacking(QWindow &window, std::function<void()> onChange)
{
    Display *shared = dpy(_display);
    const Window own = static_cast<Window>(window.winId());
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(shared, own, &attributes)) {
        return nullptr;
    }
    Display *display = XOpenDisplay(DisplayString(shared));
    if (!display) {
        return nullptr;
    }
    XSelectInput(display, attributes.root, SubstructureNotifyMask);
    // A round trip: once this returns, every later change is reported.
    XSync(display, False);
    return std::make_shared<X11StackingWatch>(display, own, std::move(onChange));
}

} // namespace qv::platform

#include "apps/desktop/native/test/x_window_tree.h"

#include "testkit/testkit.h"

#include <QCryptographicHash>

#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace {

Display *dpy(void *display)
{
    return static_cast<Display *>(display);
}

// The 32-bit items of a window's property of type `type`; none where it has no such property.
QList<unsigned long> propertyItems(Display *display, Window window, Atom property, Atom type)
{
    QList<unsigned long> items;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actualType, &format, &count, &remaining, &data)
            == Success
        && data) {
        if (format == 32) {
            const auto *values = reinterpret_cast<const unsigned long *>(data);
            items = QList<unsigned long>(values, values + count);
        }
        XFree(data);
    }
    return items;
}

QList<Window> windowList(Display *display, Window window, const char *property)
{
    return propertyItems(display, window, XInternAtom(display, property, False), XA_WINDOW);
}

QRect extentsOf(Display *display, Window window, int kind)
{
    int count = 0;
    int ordering = 0;
    XRectangle *rectangles = XShapeGetRectangles(display, window, kind, &count, &ordering);
    QRect extents;
    for (int i = 0; i < count; ++i) {
        extents = extents.united(QRect(rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height));
    }
    if (rectangles) {
        XFree(rectangles);
    }
    return extents;
}

} // namespace

XWindowTree::XWindowTree()
    : _display(XOpenDisplay(nullptr))
{
}

XWindowTree::~XWindowTree()
{
    if (_display && _probe) {
        XDestroyWindow(dpy(_display), _probe);
    }
    if (_display) {
        XCloseDisplay(dpy(_display));
    }
}

bool XWindowTree::usable() const
{
    return _display != nullptr;
}

unsigned long XWindowTree::root() const
{
    return DefaultRootWindow(dpy(_display));
}

bool XWindowTree::windowManagerRunning() const
{
    // openbox leaves its check window's id behind when it ends, and takes the list of the
    // hints it supports with it.
    Display *display = dpy(_display);
    return !windowList(display, root(), "_NET_SUPPORTING_WM_CHECK").isEmpty()
        && !propertyItems(display, root(), XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM).isEmpty();
}

bool XWindowTree::windowManagerFrames()
{
    Display *display = dpy(_display);
    if (!_probe) {
        _probe = XCreateSimpleWindow(display, root(), 0, 0, 10, 10, 0, 0, 0);
    }
    if (parentOf(_probe) != root()) {
        XDestroyWindow(display, _probe);
        XSync(display, False);
        _probe = 0;
        return true;
    }
    XMapWindow(display, _probe);
    XSync(display, False);
    return false;
}

unsigned long XWindowTree::parentOf(unsigned long window) const
{
    Window rootWindow = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy(_display), window, &rootWindow, &parent, &children, &count)) {
        return 0;
    }
    if (children) {
        XFree(children);
    }
    return parent;
}

unsigned long XWindowTree::topLevelOf(unsigned long window) const
{
    unsigned long current = window;
    for (unsigned long parent = parentOf(current); parent && parent != root(); parent = parentOf(current)) {
        current = parent;
    }
    return current;
}

bool XWindowTree::overrideRedirect(unsigned long window) const
{
    XWindowAttributes attributes;
    return XGetWindowAttributes(dpy(_display), window, &attributes) && attributes.override_redirect;
}

bool XWindowTree::managed(unsigned long window) const
{
    return windowList(dpy(_display), root(), "_NET_CLIENT_LIST").contains(window);
}

int XWindowTree::viewableAbove(unsigned long window) const
{
    Display *display = dpy(_display);
    const Window own = topLevelOf(window);
    Window rootWindow = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root(), &rootWindow, &parent, &children, &count)) {
        return -1;
    }
    int above = -1;
    for (unsigned i = 0; i < count; ++i) {
        if (children[i] == own) {
            above = 0;
        } else if (above >= 0) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
                ++above;
            }
        }
    }
    if (children) {
        XFree(children);
    }
    return above;
}

QRect XWindowTree::boundingExtents(unsigned long window) const
{
    return extentsOf(dpy(_display), window, ShapeBounding);
}

QRect XWindowTree::inputExtents(unsigned long window) const
{
    return extentsOf(dpy(_display), window, ShapeInput);
}

QColor XWindowTree::pixelAt(QPoint at) const
{
    Display *display = dpy(_display);
    XImage *image = XGetImage(display, root(), at.x(), at.y(), 1, 1, AllPlanes, ZPixmap);
    if (!image) {
        return {};
    }
    XColor colour;
    colour.pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    XQueryColor(display, DefaultColormap(display, DefaultScreen(display)), &colour);
    return QColor(colour.red >> 8, colour.green >> 8, colour.blue >> 8);
}

bool XWindowTree::compositing() const
{
    Display *display = dpy(_display);
    return XGetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False)) != None;
}

QRect XWindowTree::extentOfColour(const QColor &colour, QRect area) const
{
    Display *display = dpy(_display);
    const int screen = DefaultScreen(display);
    const QRect inside = area.intersected(QRect(0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)));
    if (inside.isEmpty()) {
        return {};
    }
    XImage *image = XGetImage(display, root(), inside.x(), inside.y(), unsigned(inside.width()),
                              unsigned(inside.height()), AllPlanes, ZPixmap);
    if (!image) {
        return {};
    }
    const auto near = [](unsigned long channel, int wanted) { return std::abs(int(channel & 0xff) - wanted) <= 8; };
    QRect extent;
    for (int y = 0; y < inside.height(); ++y) {
        for (int x = 0; x < inside.width(); ++x) {
            // A 24-bit TrueColor screen: red, green and blue in the pixel's low bytes.
            const unsigned long pixel = XGetPixel(image, x, y);
            if (near(pixel >> 16, colour.red()) && near(pixel >> 8, colour.green()) && near(pixel, colour.blue())) {
                extent = extent.united(QRect(inside.x() + x, inside.y() + y, 1, 1));
            }
        }
    }
    XDestroyImage(image);
    return extent;
}

QRect XWindowTree::frameOf(unsigned long window) const
{
    Display *display = dpy(_display);
    XWindowAttributes attributes;
    int x = 0;
    int y = 0;
    Window child = None;
    if (!XGetWindowAttributes(display, window, &attributes)
        || !XTranslateCoordinates(display, window, root(), 0, 0, &x, &y, &child)) {
        return {};
    }
    return QRect(x, y, attributes.width, attributes.height);
}

QByteArray XWindowTree::contentDigest(QRect area) const
{
    Display *display = dpy(_display);
    const int screen = DefaultScreen(display);
    const QRect inside = area.intersected(QRect(0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)));
    if (inside.isEmpty()) {
        return {};
    }
    XImage *image = XGetImage(display, root(), inside.x(), inside.y(), unsigned(inside.width()),
                              unsigned(inside.height()), AllPlanes, ZPixmap);
    if (!image) {
        return {};
    }
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(image->data, qsizetype(image->bytes_per_line) * image->height), QCryptographicHash::Sha256);
    XDestroyImage(image);
    return digest;
}

void XWindowTree::scribble(unsigned long window, QRect area, const QColor &colour)
{
    Display *display = dpy(_display);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) {
        return;
    }
    // TrueColor: red, green and blue in the pixel's low bytes, opaque where there is alpha.
    unsigned long pixel = (unsigned long)(colour.red()) << 16 | (unsigned long)(colour.green()) << 8 | colour.blue();
    if (attributes.depth == 32) {
        pixel |= 0xff000000UL;
    }
    GC gc = XCreateGC(display, window, 0, nullptr);
    XSetForeground(display, gc, pixel);
    XFillRectangle(display, window, gc, area.x(), area.y(), unsigned(area.width()), unsigned(area.height()));
    XFreeGC(display, gc);
    // The window's background is none, as toolkits make theirs: the square stays, and the
    // server tells the owner the area needs drawing.
    XClearArea(display, window, area.x(), area.y(), unsigned(area.width()), unsigned(area.height()), True);
    XSync(display, False);
}

namespace {

bool ownedBy(Display *display, Window window, qint64 pid)
{
    const QList<unsigned long> owner = propertyItems(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL);
    return !owner.isEmpty() && qint64(owner.front()) == pid;
}

} // namespace

QList<unsigned long> XWindowTree::shownClients(const std::function<bool(unsigned long window)> &wanted) const
{
    Display *display = dpy(_display);
    const Atom state = XInternAtom(display, "WM_STATE", False);
    QList<unsigned long> found;
    // A client window is a child of the root, or of a frame of the window manager's: the
    // one of the top-level's tree that carries WM_STATE (the top-level itself without one).
    const auto clientOf = [&](Window topLevel) -> Window {
        if (!propertyItems(display, topLevel, state, state).isEmpty()) {
            return topLevel;
        }
        Window rootWindow = 0;
        Window parent = 0;
        Window *children = nullptr;
        unsigned count = 0;
        Window client = topLevel;
        if (XQueryTree(display, topLevel, &rootWindow, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i) {
                if (!propertyItems(display, children[i], state, state).isEmpty()) {
                    client = children[i];
                    break;
                }
            }
            if (children) {
                XFree(children);
            }
        }
        return client;
    };
    Window rootWindow = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root(), &rootWindow, &parent, &children, &count)) {
        return found;
    }
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.override_redirect
            || attributes.map_state != IsViewable) {
            continue;
        }
        const Window client = clientOf(children[i]);
        if (wanted(client)) {
            found.append(client);
        }
    }
    if (children) {
        XFree(children);
    }
    return found;
}

QList<unsigned long> XWindowTree::shownWindowsOf(qint64 pid) const
{
    Display *display = dpy(_display);
    return shownClients([&](unsigned long window) { return ownedBy(display, window, pid); });
}

QList<unsigned long> XWindowTree::shownWindowsOfClass(const QString &resourceClass) const
{
    Display *display = dpy(_display);
    return shownClients([&](unsigned long window) {
        XClassHint hint{nullptr, nullptr};
        if (!XGetClassHint(display, window, &hint)) {
            return false;
        }
        const bool named = QString::fromLocal8Bit(hint.res_name).compare(resourceClass, Qt::CaseInsensitive) == 0
            || QString::fromLocal8Bit(hint.res_class).compare(resourceClass, Qt::CaseInsensitive) == 0;
        XFree(hint.res_name);
        XFree(hint.res_class);
        return named;
    });
}

void XWindowTree::focus(unsigned long window)
{
    Display *display = dpy(_display);
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
}

void XWindowTree::place(unsigned long window, QRect frame)
{
    Display *display = dpy(_display);
    XMoveResizeWindow(display, window, frame.x(), frame.y(), unsigned(frame.width()), unsigned(frame.height()));
    XSync(display, False);
}

QList<unsigned long> XWindowTree::managedWindowsOf(qint64 pid) const
{
    Display *display = dpy(_display);
    QList<unsigned long> own;
    for (Window window : windowList(display, root(), "_NET_CLIENT_LIST")) {
        if (ownedBy(display, window, pid)) {
            own.append(window);
        }
    }
    return own;
}

QList<unsigned long> XWindowTree::popupsOf(qint64 pid) const
{
    Display *display = dpy(_display);
    QList<unsigned long> popups;
    Window rootWindow = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root(), &rootWindow, &parent, &children, &count)) {
        return popups;
    }
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.override_redirect
            && attributes.map_state == IsViewable && ownedBy(display, children[i], pid)) {
            popups.append(children[i]);
        }
    }
    if (children) {
        XFree(children);
    }
    return popups;
}

int XWindowTree::wmState(unsigned long window) const
{
    Display *display = dpy(_display);
    const Atom state = XInternAtom(display, "WM_STATE", False);
    const QList<unsigned long> items = propertyItems(display, window, state, state);
    return items.isEmpty() ? -1 : int(items.front());
}

bool XWindowTree::viewable(unsigned long window) const
{
    XWindowAttributes attributes;
    return XGetWindowAttributes(dpy(_display), window, &attributes) && attributes.map_state == IsViewable;
}

void XWindowTree::askToClose(unsigned long window)
{
    Display *display = dpy(_display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

WindowManager::~WindowManager()
{
    if (!stop()) {
        _process.kill();
        _process.waitForFinished(10000);
    }
}

std::string WindowManager::start()
{
    using namespace std::chrono_literals;
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!_process.waitForStarted()) {
        return "openbox is not installed (scripts/setup --tests installs it)";
    }
    // Announced is not yet managing: a window of the probe's shows when openbox frames windows.
    XWindowTree server;
    if (!qv::test::pumpUntil([&] { return server.windowManagerFrames(); }, 60s)) {
        return "openbox does not frame windows";
    }
    return {};
}

bool WindowManager::stop()
{
    if (_process.state() == QProcess::NotRunning) {
        return true;
    }
    _process.terminate();
    return _process.waitForFinished(30000);
}

XColourWindow::XColourWindow(QRect frame, const QColor &colour, qint64 pid)
    : _display(XOpenDisplay(nullptr))
{
    Display *display = dpy(_display);
    if (!display) {
        return;
    }
    const int screen = DefaultScreen(display);
    const unsigned long pixel = (unsigned long)(colour.red()) << 16 | (unsigned long)(colour.green()) << 8 | colour.blue();
    _window = XCreateSimpleWindow(display, RootWindow(display, screen), frame.x(), frame.y(), unsigned(frame.width()),
                                  unsigned(frame.height()), 0, 0, pixel);
    XSelectInput(display, _window, ButtonPressMask);
    char name[] = "colour";
    char className[] = "ColourWindow";
    XClassHint hint{name, className};
    XSetClassHint(display, _window, &hint);
    const unsigned long owner = (unsigned long)pid;
    XChangeProperty(display, _window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&owner), 1);
    XMapRaised(display, _window);
    XSync(display, False);
}

XColourWindow::~XColourWindow()
{
    if (Display *display = dpy(_display)) {
        XCloseDisplay(display);
    }
}

bool XColourWindow::usable() const
{
    return _display && _window;
}

void XColourWindow::focus()
{
    Display *display = dpy(_display);
    XRaiseWindow(display, _window);
    XSetInputFocus(display, _window, RevertToParent, CurrentTime);
    XSync(display, False);
}

void XColourWindow::moveTo(QRect frame)
{
    Display *display = dpy(_display);
    XMoveResizeWindow(display, _window, frame.x(), frame.y(), unsigned(frame.width()), unsigned(frame.height()));
    XSync(display, False);
}

int XColourWindow::presses()
{
    Display *display = dpy(_display);
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ButtonPress) {
            ++_presses;
        }
    }
    return _presses;
}

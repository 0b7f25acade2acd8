#include "x11_front_window.h"

#include "platform/process_info/process_info.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

namespace qv::platform {

namespace {

Display *dpy(void *display)
{
    return static_cast<Display *>(display);
}

unsigned long resourceMask(Display *display);

// Windows come and go while they are asked about: an error about one of ours is the
// answer "gone", never a reason to end the program as Xlib's own handler does.
// Xlib's error handler is one for the whole process: ours is put in once and passes
// the errors of every other connection on to the one it replaced. Taken again, it would
// find itself as the one it replaced and call itself for ever.
bool gHandlerInstalled = false;
XErrorHandler gPreviousHandler = nullptr;
std::vector<Display *> gQuietDisplays;

int quietErrors(Display *display, XErrorEvent *error)
{
    if (std::find(gQuietDisplays.begin(), gQuietDisplays.end(), display) != gQuietDisplays.end()) {
        return 0;
    }
    return gPreviousHandler ? gPreviousHandler(display, error) : 0;
}

std::optional<unsigned long> cardinalProperty(Display *display, Window window, const char *name, Atom type)
{
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char *data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, type, &actualType, &format,
                           &count, &remaining, &data) == Success
        && data) {
        if (actualType == type && format == 32 && count == 1) {
            value = *reinterpret_cast<const unsigned long *>(data);
        }
        XFree(data);
    }
    return value;
}

bool hasProperty(Display *display, Window window, Atom property)
{
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char *data = nullptr;
    const bool found = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &actualType,
                                          &format, &count, &remaining, &data) == Success
        && actualType != None;
    if (data) {
        XFree(data);
    }
    return found;
}

std::optional<Window> parentOf(Display *display, Window window)
{
    Window root = None;
    Window parent = None;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) {
        return std::nullopt;
    }
    if (children) {
        XFree(children);
    }
    return parent;
}

std::vector<Window> childrenOf(Display *display, Window window)
{
    Window root = None;
    Window parent = None;
    Window *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    if (XQueryTree(display, window, &root, &parent, &children, &count) && children) {
        result.assign(children, children + count);
        XFree(children);
    }
    return result;
}

// The application window `window` belongs to: itself or the nearest ancestor with a
// class (the focus often sits on a child), else, for a window manager's frame, the
// managed window inside it.
std::optional<Window> applicationWindowOf(Display *display, Window window)
{
    const Window root = DefaultRootWindow(display);
    const Atom wmClass = XA_WM_CLASS;
    for (std::optional<Window> current = window; current && *current != None && *current != root;
         current = parentOf(display, *current)) {
        if (hasProperty(display, *current, wmClass)) {
            return *current;
        }
    }
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    std::vector<Window> level{window};
    for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
        std::vector<Window> next;
        for (Window below : level) {
            for (Window child : childrenOf(display, below)) {
                if (hasProperty(display, child, wmState) && hasProperty(display, child, wmClass)) {
                    return child;
                }
                next.push_back(child);
            }
        }
        level = std::move(next);
    }
    return std::nullopt;
}

// The machine the window's client runs on, when it says.
std::optional<QString> clientMachine(Display *display, Window window)
{
    XTextProperty property{};
    if (!XGetWMClientMachine(display, window, &property) || !property.value) {
        return std::nullopt;
    }
    QString machine = QString::fromLocal8Bit(reinterpret_cast<const char *>(property.value), int(property.nitems));
    XFree(property.value);
    return machine;
}

} // namespace

X11FrontWindow::X11FrontWindow(const ProcessInfo &processes)
    : _processes(processes)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        return;
    }
    _display = display;
    if (!std::exchange(gHandlerInstalled, true)) {
        gPreviousHandler = XSetErrorHandler(quietErrors);
    }
    gQuietDisplays.push_back(display);
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof(host) - 1) == 0) {
        _hostName = QString::fromLocal8Bit(host);
    }
}

X11FrontWindow::~X11FrontWindow()
{
    if (_display) {
        Display *display = dpy(_display);
        XCloseDisplay(display);
        gQuietDisplays.erase(std::remove(gQuietDisplays.begin(), gQuietDisplays.end(), display), gQuietDisplays.end());
    }
}

std::optional<FrontWindow> X11FrontWindow::read() const
{
    if (!_display) {
        return std::nullopt;
    }
    Display *display = dpy(_display);
    const Window root = DefaultRootWindow(display);

    // Where the keys go decides; the window manager's word counts where the focus names
    // no window of an application (on the root, or nowhere).
    std::vector<Window> candidates;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus != None && focus != PointerRoot && focus != root) {
        candidates.push_back(focus);
    }
    if (const auto active = cardinalProperty(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW); active && *active != None) {
        candidates.push_back(Window(*active));
    }
    std::optional<Window> window;
    for (Window candidate : candidates) {
        if ((window = applicationWindowOf(display, candidate))) {
            break;
        }
    }
    if (!window) {
        return std::nullopt;
    }

    FrontWindow front;
    front.id = *window;
    XClassHint hint{};
    if (XGetClassHint(display, *window, &hint)) {
        front.instanceName = QString::fromLocal8Bit(hint.res_name ? hint.res_name : "");
        front.className = QString::fromLocal8Bit(hint.res_class ? hint.res_class : "");
        if (hint.res_name) {
            XFree(hint.res_name);
        }
        if (hint.res_class) {
            XFree(hint.res_class);
        }
    }
    // A process id means something only on the machine it was given on.
    const auto machine = clientMachine(display, *window);
    const auto pid = cardinalProperty(display, *window, "_NET_WM_PID", XA_CARDINAL);
    if (pid && *pid > 0 && *pid <= unsigned(INT_MAX) && (!machine || *machine == _hostName)) {
        const auto id = std::int32_t(*pid);
        if (const auto name = _processes.name(id)) {
            front.application = RunningApplication{id, *name};
            front.executable = _processes.executablePath(id).value_or(QString());
        }
    }
    // Every window of one connection to the server has the same high bits.
    const Window owner = XGetSelectionOwner(display, XA_PRIMARY);
    const unsigned long clientBits = ~resourceMask(display);
    front.holdsPrimarySelection = owner != None && (owner & clientBits) == (*window & clientBits);
    return front;
}

} // namespace qv::platform

// Last, for its macros: the layout of the connection, where the server's split of
// resource ids into client and resource bits is kept.
#include <X11/Xlibint.h>

namespace qv::platform {
namespace {

unsigned long resourceMask(Display *display)
{
    return reinterpret_cast<_XDisplay *>(display)->resource_mask;
}

} // namespace
} // namespace qv::platform

#include "x11_window_system.h"

#include "platform/process_info/process_info.h"
#include "platform/x11/x11_client.h"
#include "platform/x11/x11_raw_input.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <utility>

namespace qv::platform {

namespace {

Display *dpy(void *display)
{
    return static_cast<Display *>(display);
}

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

Atom atom(Display *display, const char *name)
{
    return XInternAtom(display, name, False);
}

// The 32-bit items of a property (windows, atoms, cardinals); empty when it has none of `type`.
std::vector<unsigned long> longProperty(Display *display, Window window, Atom property, Atom type, long most = 4096)
{
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char *data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display, window, property, 0, most, False, type, &actualType, &format, &count, &remaining,
                           &data) == Success
        && data) {
        if (actualType == type && format == 32) {
            const auto *values = reinterpret_cast<const unsigned long *>(data);
            items.assign(values, values + count);
        }
        XFree(data);
    }
    return items;
}

std::optional<unsigned long> cardinalProperty(Display *display, Window window, const char *name, Atom type)
{
    const auto items = longProperty(display, window, atom(display, name), type, 1);
    return items.size() == 1 ? std::optional(items.front()) : std::nullopt;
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

// A window's parent and children, as the server has them now; none for a window gone.
struct Tree {
    Window parent = None;
    std::vector<Window> children;
};

std::optional<Tree> treeOf(Display *display, Window window)
{
    Window root = None;
    Window *children = nullptr;
    unsigned int count = 0;
    Tree tree;
    if (!XQueryTree(display, window, &root, &tree.parent, &children, &count)) {
        return std::nullopt;
    }
    if (children) {
        tree.children.assign(children, children + count);
        XFree(children);
    }
    return tree;
}

std::optional<Window> parentOf(Display *display, Window window)
{
    const auto tree = treeOf(display, window);
    return tree ? std::optional(tree->parent) : std::nullopt;
}

std::vector<Window> childrenOf(Display *display, Window window)
{
    auto tree = treeOf(display, window);
    return tree ? std::move(tree->children) : std::vector<Window>();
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
    const Atom wmState = atom(display, "WM_STATE");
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

// The process behind a window, where it names one of this machine.
std::optional<std::int32_t> processOf(Display *display, Window window, const QString &hostName)
{
    const auto machine = clientMachine(display, window);
    const auto pid = cardinalProperty(display, window, "_NET_WM_PID", XA_CARDINAL);
    if (pid && *pid > 0 && *pid <= unsigned(INT_MAX) && (!machine || *machine == hostName)) {
        return std::int32_t(*pid);
    }
    return std::nullopt;
}

// Server times count milliseconds in 32 bits and wrap after 49 days.
bool earlier(unsigned long a, unsigned long b)
{
    return std::int32_t(std::uint32_t(a) - std::uint32_t(b)) < 0;
}

// Wheel "buttons" scroll; they select nothing and leave a selection as it was.
bool isWheel(int button)
{
    return button >= 4 && button <= 7;
}

constexpr std::size_t kRememberedWindows = 256;

// How long the owner of the selection may take to say when it took it (the time a read
// of the focused element may take).
constexpr std::chrono::milliseconds kOwnerAnswerLimit{1000};

// The current server time: the time of a change to a property of our own window.
unsigned long serverTime(Display *display, Window own)
{
    const Atom property = atom(display, "_QUORVANE_TIME");
    XChangeProperty(display, own, property, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XEvent event;
    XWindowEvent(display, own, PropertyChangeMask, &event);
    return event.xproperty.time;
}

} // namespace

X11WindowSystem::X11WindowSystem(const ProcessInfo &processes, QObject *parent)
    : QObject(parent)
    , _processes(processes)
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
    const Window root = DefaultRootWindow(display);

    // The active window and the window list are root properties; windows appearing,
    // moving and going are the root's children's changes; the focus on the root is
    // reported when it goes to or leaves the root itself (or nowhere).
    XSelectInput(display, root, PropertyChangeMask | SubstructureNotifyMask | FocusChangeMask);

    _xiOpcode = x11::xinputOpcode(display);
    if (_xiOpcode >= 0) {
        x11::selectRawEvents(display, {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress});
    }
    // The server tells when PRIMARY changes hands, for owners that do not say when they
    // took it.
    int fixesErrorBase = 0;
    if (XFixesQueryExtension(display, &_fixesEventBase, &fixesErrorBase)) {
        XFixesSelectSelectionInput(display, root, XA_PRIMARY, XFixesSetSelectionOwnerNotifyMask);
    } else {
        _fixesEventBase = -1;
    }
    // Where the owner of the selection tells when it took it.
    _requestor = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, Window(_requestor), PropertyChangeMask);
    // Keys and clicks from now on are seen; a selection taken before counts as left behind.
    _watchStart = serverTime(display, Window(_requestor));
    _ownerDeadline = new QTimer(this);
    _ownerDeadline->setSingleShot(true);
    _ownerDeadline->setInterval(kOwnerAnswerLimit);
    connect(_ownerDeadline, &QTimer::timeout, this, [this] { ownerAnswered(std::nullopt); });
    readModifierKeys();
    XSync(display, False);

    _notifier = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &X11WindowSystem::readEvents);
    // The round trips may have read events into Xlib's queue that the socket no longer shows.
    QMetaObject::invokeMethod(this, &X11WindowSystem::readEvents, Qt::QueuedConnection);
}

X11WindowSystem::~X11WindowSystem()
{
    if (_display) {
        delete _notifier;
        Display *display = dpy(_display);
        XCloseDisplay(display);
        gQuietDisplays.erase(std::remove(gQuietDisplays.begin(), gQuietDisplays.end(), display), gQuietDisplays.end());
    }
}

void X11WindowSystem::readModifierKeys()
{
    _modifierKeys.clear();
    if (XModifierKeymap *map = XGetModifierMapping(dpy(_display))) {
        for (int i = 0; i < 8 * map->max_keypermod; ++i) {
            if (map->modifiermap[i] != 0) {
                _modifierKeys.insert(map->modifiermap[i]);
            }
        }
        XFreeModifiermap(map);
    }
}

void X11WindowSystem::readEvents()
{
    Display *display = dpy(_display);
    const Window root = DefaultRootWindow(display);
    const Atom activeWindow = atom(display, "_NET_ACTIVE_WINDOW");
    const Atom clientList = atom(display, "_NET_CLIENT_LIST");
    const Atom stacking = atom(display, "_NET_CLIENT_LIST_STACKING");
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
        case PropertyNotify:
            if (event.xproperty.window == root && event.xproperty.atom == activeWindow) {
                frontMayHaveChanged();
            } else if (event.xproperty.window == root
                       && (event.xproperty.atom == stacking || event.xproperty.atom == clientList)) {
                _windowsStale = true;
            }
            continue;
        case FocusIn:
        case FocusOut:
            frontMayHaveChanged();
            continue;
        case ConfigureNotify:
        case MapNotify:
        case CirculateNotify:
        case ReparentNotify:
            _windowsStale = true;
            continue;
        case UnmapNotify:
        case DestroyNotify:
            _windowsStale = true;
            frontMayHaveChanged();
            continue;
        case MappingNotify:
            XRefreshKeyboardMapping(&event.xmapping);
            readModifierKeys();
            continue;
        case SelectionNotify:
            // An answer that comes after the question gave up answers nothing.
            if (event.xselection.requestor == Window(_requestor) && _ownerAsked) {
                readOwnerAnswer(event.xselection.property);
            }
            continue;
        default:
            break;
        }
        if (_fixesEventBase >= 0 && event.type == _fixesEventBase + XFixesSelectionNotify) {
            const auto &taken = reinterpret_cast<const XFixesSelectionNotifyEvent &>(event);
            if (taken.selection == XA_PRIMARY && taken.owner != None) {
                _primaryTaken = std::pair{x11::clientBits(display, taken.owner), taken.timestamp};
            }
            continue;
        }
        XGenericEventCookie *cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != _xiOpcode || !XGetEventData(display, cookie)) {
            continue;
        }
        const auto *raw = static_cast<const XIRawEvent *>(cookie->data);
        const unsigned detail = unsigned(raw->detail);
        const unsigned long time = raw->time;
        const int type = cookie->evtype;
        XFreeEventData(display, cookie);
        switch (type) {
        case XI_RawKeyPress:
            // Modifiers alone change nothing in a window (and the push-to-talk
            // combination is made of them); a key held on is one press.
            if (!_modifierKeys.count(detail) && !_keysDown.count(detail)) {
                _keysDown[detail] = {time, frontId()};
            }
            break;
        case XI_RawKeyRelease:
            if (const auto down = _keysDown.find(detail); down != _keysDown.end()) {
                rememberInput(down->second.second, down->second.first);
                _keysDown.erase(down);
            }
            break;
        case XI_RawButtonPress:
            if (!isWheel(int(detail))) {
                // A click goes to the window under the pointer, which takes the focus
                // only after it.
                const quint64 clicked = windowUnderPointer();
                rememberInput(clicked != 0 ? clicked : frontId(), time);
            }
            break;
        default:
            break;
        }
    }
}

void X11WindowSystem::rememberInput(quint64 window, unsigned long time)
{
    if (window == 0) {
        return;
    }
    auto &last = _lastInput[window];
    if (last == 0 || earlier(last, time)) {
        last = time;
    }
    if (_lastInput.size() > kRememberedWindows) {
        // Windows gone long ago: the least recently used one goes first.
        auto oldest = _lastInput.begin();
        for (auto it = _lastInput.begin(); it != _lastInput.end(); ++it) {
            if (earlier(it->second, oldest->second)) {
                oldest = it;
            }
        }
        _lastInput.erase(oldest);
    }
}

void X11WindowSystem::readQueuedLater() const
{
    // A round trip outside readEvents reads the events that came before its answer into
    // Xlib's queue, where the socket no longer shows them.
    if (XEventsQueued(dpy(_display), QueuedAlready) > 0 && !std::exchange(_readScheduled, true)) {
        QMetaObject::invokeMethod(
            const_cast<X11WindowSystem *>(this),
            [this] {
                _readScheduled = false;
                const_cast<X11WindowSystem *>(this)->readEvents();
            },
            Qt::QueuedConnection);
    }
}

void X11WindowSystem::frontMayHaveChanged()
{
    _frontStale = true;
    // Worked out once the burst of events that came with the change is read.
    if (!std::exchange(_refreshScheduled, true)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                _refreshScheduled = false;
                refreshFront();
                readQueuedLater();
            },
            Qt::QueuedConnection);
    }
}

quint64 X11WindowSystem::windowUnderPointer() const
{
    Display *display = dpy(_display);
    Window root = None;
    Window child = None;
    int rootX = 0;
    int rootY = 0;
    int x = 0;
    int y = 0;
    unsigned int buttons = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &buttons)
        || child == None) {
        return 0;
    }
    return applicationWindowOf(display, child).value_or(None);
}

quint64 X11WindowSystem::frontId() const
{
    refreshFront();
    return _front ? _front->id : 0;
}

void X11WindowSystem::refreshFront() const
{
    if (!_display || !_frontStale) {
        return;
    }
    _frontStale = false;
    _front = readFront();
    const std::optional<RunningApplication> application = _front ? _front->application : std::nullopt;
    const std::optional<qint64> pid = application ? std::optional(application->pid) : std::nullopt;
    auto *self = const_cast<X11WindowSystem *>(this);
    if (pid != self->_lastFrontPid) {
        self->_lastFrontPid = pid;
        self->_frontChanges.add(application);
    }
}

void X11WindowSystem::watchFocus(quint64 window) const
{
    Display *display = dpy(_display);
    if (window == _focusWatched) {
        return;
    }
    if (_focusWatched != 0) {
        XSelectInput(display, Window(_focusWatched), NoEventMask);
    }
    _focusWatched = window;
    if (window != 0) {
        XSelectInput(display, Window(window), FocusChangeMask);
    }
}

std::optional<FrontWindow> X11WindowSystem::readFront() const
{
    Display *display = dpy(_display);
    const Window root = DefaultRootWindow(display);

    // Where the keys go decides; the window manager's word counts where the focus names
    // no window of an application (on the root, or nowhere).
    std::vector<Window> candidates;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    const bool focusOnAWindow = focus != None && focus != PointerRoot && focus != root;
    // The focus leaving that window is the next change to hear of.
    watchFocus(focusOnAWindow ? focus : 0);
    if (focusOnAWindow) {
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
    if (const auto pid = processOf(display, *window, _hostName)) {
        if (const auto name = _processes.name(*pid)) {
            front.application = RunningApplication{*pid, *name};
            front.executable = _processes.executablePath(*pid).value_or(QString());
        }
    }
    return front;
}

std::optional<FrontWindow> X11WindowSystem::frontWindow() const
{
    if (!_display) {
        return std::nullopt;
    }
    refreshFront();
    readQueuedLater();
    return _front;
}

void X11WindowSystem::primarySelectionIsCurrent(quint64 window, std::function<void(bool)> done)
{
    if (!_display || window == 0) {
        done(false);
        return;
    }
    Display *display = dpy(_display);
    // The keys and clicks the server has delivered so far count; later ones do not.
    XSync(display, False);
    readEvents();
    const Window owner = XGetSelectionOwner(display, XA_PRIMARY);
    readQueuedLater();
    if (owner == None || x11::clientBits(display, owner) != x11::clientBits(display, window)) {
        done(false);
        return;
    }
    const auto last = _lastInput.find(window);
    _ownerAnswers.push_back(
        {last != _lastInput.end() ? last->second : _watchStart, x11::clientBits(display, owner), std::move(done)});
    if (_ownerAsked) {
        return; // the question under way answers this one too
    }
    _ownerAsked = true;
    const Atom property = atom(display, "_QUORVANE_PRIMARY_TIME");
    XDeleteProperty(display, Window(_requestor), property);
    XConvertSelection(display, XA_PRIMARY, atom(display, "TIMESTAMP"), property, Window(_requestor), CurrentTime);
    XFlush(display);
    _ownerDeadline->start();
    readQueuedLater();
}

void X11WindowSystem::ownerAnswered(std::optional<unsigned long> taken)
{
    _ownerAsked = false;
    _ownerDeadline->stop();
    // Taken at the click that made it, or after: a key or a click into the window since
    // then has left it behind, even where the owner keeps holding it. Where the owner does
    // not say when, the server's record of its last taking of the selection does.
    for (OwnerAnswer &waiting : std::exchange(_ownerAnswers, {})) {
        std::optional<unsigned long> when = taken;
        if (!when && _primaryTaken && _primaryTaken->first == waiting.ownerClient) {
            when = _primaryTaken->second;
        }
        waiting.done(when && !earlier(*when, waiting.lastInput));
    }
}

void X11WindowSystem::readOwnerAnswer(unsigned long property)
{
    Display *display = dpy(_display);
    const Window requestor = Window(_requestor);
    if (property == None) {
        ownerAnswered(std::nullopt);
        return;
    }
    // Owners answer with an INTEGER (ICCCM) or a TIMESTAMP.
    std::vector<unsigned long> items = longProperty(display, requestor, Atom(property), XA_INTEGER, 1);
    if (items.empty()) {
        items = longProperty(display, requestor, Atom(property), atom(display, "TIMESTAMP"), 1);
    }
    XDeleteProperty(display, requestor, Atom(property));
    ownerAnswered(items.size() == 1 && items.front() != CurrentTime ? std::optional(items.front()) : std::nullopt);
}

void X11WindowSystem::refreshWindows() const
{
    if (!_display || !_windowsStale) {
        return;
    }
    _windowsStale = false;
    _windows.clear();
    Display *display = dpy(_display);
    const Window root = DefaultRootWindow(display);
    // Bottom to top, as the window manager keeps them; without one, the root's children
    // that are application windows.
    std::vector<unsigned long> stack = longProperty(display, root, atom(display, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    if (stack.empty()) {
        stack = longProperty(display, root, atom(display, "_NET_CLIENT_LIST"), XA_WINDOW);
    }
    if (stack.empty()) {
        for (Window child : childrenOf(display, root)) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, child, &attributes) && !attributes.override_redirect
                && hasProperty(display, child, XA_WM_CLASS)) {
                stack.push_back(child);
            }
        }
    }
    const Atom type = atom(display, "_NET_WM_WINDOW_TYPE");
    const Atom desktop = atom(display, "_NET_WM_WINDOW_TYPE_DESKTOP");
    const std::vector<Atom> ordinary = {atom(display, "_NET_WM_WINDOW_TYPE_NORMAL"),
                                        atom(display, "_NET_WM_WINDOW_TYPE_DIALOG"),
                                        atom(display, "_NET_WM_WINDOW_TYPE_UTILITY")};
    const Atom state = atom(display, "_NET_WM_STATE");
    const Atom hidden = atom(display, "_NET_WM_STATE_HIDDEN");
    const Atom frameExtents = atom(display, "_NET_FRAME_EXTENTS");
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        const Window window = Window(*it);
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) {
            continue;
        }
        const std::vector<unsigned long> types = longProperty(display, window, type, XA_ATOM);
        if (std::find(types.begin(), types.end(), desktop) != types.end()) {
            continue;
        }
        const std::vector<unsigned long> states = longProperty(display, window, state, XA_ATOM);
        if (std::find(states.begin(), states.end(), hidden) != states.end()) {
            continue;
        }
        Managed managed;
        managed.window = window;
        // Docks, panels and notifications stand apart from the application windows.
        managed.info.layer =
            types.empty() || std::find(ordinary.begin(), ordinary.end(), Atom(types.front())) != ordinary.end() ? 0 : 1;
        managed.info.ownerPid = processOf(display, window, _hostName).value_or(0);
        int x = 0;
        int y = 0;
        Window child = None;
        if (XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) {
            QRectF frame(x, y, attributes.width, attributes.height);
            // The window manager's frame around it: left, right, top, bottom.
            const std::vector<unsigned long> extents = longProperty(display, window, frameExtents, XA_CARDINAL, 4);
            if (extents.size() == 4) {
                frame.adjust(-double(extents[0]), -double(extents[2]), double(extents[1]), double(extents[3]));
            }
            managed.info.bounds = frame;
        }
        _windows.push_back(std::move(managed));
    }
}

std::vector<WindowInfo> X11WindowSystem::onScreenWindows() const
{
    refreshWindows();
    readQueuedLater();
    std::vector<WindowInfo> windows;
    windows.reserve(_windows.size());
    for (const Managed &managed : _windows) {
        windows.push_back(managed.info);
    }
    return windows;
}

bool X11WindowSystem::activate(qint64 pid)
{
    refreshWindows();
    const auto found = std::find_if(_windows.begin(), _windows.end(),
                                    [pid](const Managed &managed) { return managed.info.ownerPid == pid; });
    if (found == _windows.end()) {
        return false;
    }
    Display *display = dpy(_display);
    const Window root = DefaultRootWindow(display);
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = Window(found->window);
    message.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
    message.xclient.format = 32;
    // Source 2: on the user's direct request (the click that handed the focus back),
    // which window managers honour whatever their focus-stealing rules.
    message.xclient.data.l[0] = 2;
    message.xclient.data.l[1] = CurrentTime;
    message.xclient.data.l[2] = long(frontId());
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
    XFlush(display);
    readQueuedLater();
    return true;
}

} // namespace qv::platform

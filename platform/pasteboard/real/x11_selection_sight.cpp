#include "platform/pasteboard/real/x11_selection_sight.h"

#include "platform/x11/x11_client.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QSocketNotifier>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xproto.h>

#include <algorithm>

namespace qv::platform {

namespace {

Display *dpy(void *display)
{
    return static_cast<Display *>(display);
}

bool answersPings(Display *display, Window window, Atom ping)
{
    Atom *protocols = nullptr;
    int count = 0;
    if (!XGetWMProtocols(display, window, &protocols, &count) || !protocols) {
        return false;
    }
    const bool found = std::find(protocols, protocols + count, ping) != protocols + count;
    XFree(protocols);
    return found;
}

} // namespace

struct X11SelectionSight::Watch {
    long token = 0;
    unsigned long client = 0;
    // Qt's window that owns the selection: the note goes there.
    unsigned long owner = 0;
    bool pinged = false;
    bool seen = false;
    std::function<void()> onSeen;
};

std::unique_ptr<X11SelectionSight> X11SelectionSight::open(QClipboard::Mode mode)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display *qtDisplay = x11 ? x11->display() : nullptr;
    if (!qtDisplay) {
        return nullptr;
    }
    Display *display = XOpenDisplay(DisplayString(qtDisplay));
    if (!display) {
        return nullptr;
    }
    return std::unique_ptr<X11SelectionSight>(new X11SelectionSight(qtDisplay, display, mode));
}

X11SelectionSight::X11SelectionSight(void *qtDisplay, void *display, QClipboard::Mode mode)
    : _qtDisplay(qtDisplay)
    , _display(display)
{
    Display *own = dpy(display);
    _selection = mode == QClipboard::Selection ? XA_PRIMARY : XInternAtom(own, "CLIPBOARD", False);
    _targets = XInternAtom(own, "TARGETS", False);
    _protocols = XInternAtom(own, "WM_PROTOCOLS", False);
    _ping = XInternAtom(own, "_NET_WM_PING", False);
    _note = XInternAtom(own, "_QUORVANE_SELECTION_SEEN", False);
    _notifier = new QSocketNotifier(ConnectionNumber(own), QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &X11SelectionSight::readEvents);
    QCoreApplication::instance()->installNativeEventFilter(this);
}

X11SelectionSight::~X11SelectionSight()
{
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
    delete _notifier;
    XCloseDisplay(dpy(_display));
}

void X11SelectionSight::listenForPongs(bool listen)
{
    // Answers to pings go to the root window, to whoever listens to its children's changes
    // (EWMH's way, GTK's) or to its own (Qt 5 sends them so): both are heard.
    Display *own = dpy(_display);
    XSelectInput(own, DefaultRootWindow(own), listen ? SubstructureNotifyMask | StructureNotifyMask : NoEventMask);
}

std::shared_ptr<void> X11SelectionSight::watch(unsigned long window, std::function<void()> seen)
{
    Display *own = dpy(_display);
    if (window == 0) {
        return nullptr;
    }
    const Window owner = XGetSelectionOwner(own, Atom(_selection));
    if (owner == None || x11::clientBits(own, owner) == x11::clientBits(own, window) || !answersPings(own, Window(window), Atom(_ping))) {
        return nullptr;
    }
    const bool firstPing = std::none_of(_watches.begin(), _watches.end(), [](const std::weak_ptr<Watch> &watch) {
        const auto alive = watch.lock();
        return alive && alive->pinged && !alive->seen;
    });
    std::shared_ptr<Watch> watch(new Watch, [this](Watch *ended) { end(ended); });
    watch->token = _nextToken++;
    watch->client = x11::clientBits(own, window);
    watch->owner = owner;
    watch->onSeen = std::move(seen);
    watch->pinged = true;
    _watches.push_back(watch);
    if (firstPing) {
        listenForPongs(true);
        // Listening before the ping goes: its answer cannot come first.
        XSync(own, False);
    }
    XEvent ping{};
    ping.xclient.type = ClientMessage;
    ping.xclient.window = Window(window);
    ping.xclient.message_type = Atom(_protocols);
    ping.xclient.format = 32;
    ping.xclient.data.l[0] = long(_ping);
    // The ping's time slot carries the watch's token; answers send the message back whole.
    ping.xclient.data.l[1] = watch->token;
    ping.xclient.data.l[2] = long(window);
    XSendEvent(own, Window(window), False, NoEventMask, &ping);
    XFlush(own);
    return watch;
}

std::shared_ptr<void> X11SelectionSight::askOwner(std::function<void()> answered)
{
    Display *own = dpy(_display);
    if (XGetSelectionOwner(own, Atom(_selection)) == None) {
        return nullptr;
    }
    if (_askWindow == 0) {
        _askWindow = XCreateSimpleWindow(own, DefaultRootWindow(own), -10, -10, 1, 1, 0, 0, 0);
        _askProperty = XInternAtom(own, "_QUORVANE_OWNER_ANSWER", False);
    }
    auto ask = std::make_shared<std::function<void()>>(std::move(answered));
    _asks.push_back(ask);
    // Any answer, a refusal too, shows that the owner answers.
    XConvertSelection(own, Atom(_selection), Atom(_targets), Atom(_askProperty), Window(_askWindow), CurrentTime);
    XFlush(own);
    // A round trip may have queued events the socket will not announce again.
    QMetaObject::invokeMethod(this, &X11SelectionSight::readEvents, Qt::QueuedConnection);
    return ask;
}

void X11SelectionSight::answerAsks()
{
    XDeleteProperty(dpy(_display), Window(_askWindow), Atom(_askProperty));
    XFlush(dpy(_display));
    for (const std::weak_ptr<std::function<void()>> &candidate : std::exchange(_asks, {})) {
        QMetaObject::invokeMethod(
            this,
            [candidate] {
                if (const auto ask = candidate.lock()) {
                    if (auto answered = std::exchange(*ask, nullptr)) {
                        answered();
                    }
                }
            },
            Qt::QueuedConnection);
    }
}

void X11SelectionSight::end(Watch *watch)
{
    _watches.remove_if([](const std::weak_ptr<Watch> &candidate) { return candidate.expired(); });
    const bool waiting = std::any_of(_watches.begin(), _watches.end(), [watch](const std::weak_ptr<Watch> &candidate) {
        const auto alive = candidate.lock();
        return alive && alive.get() != watch && alive->pinged && !alive->seen;
    });
    if (watch->pinged && !waiting) {
        listenForPongs(false);
        XFlush(dpy(_display));
    }
    delete watch;
}

void X11SelectionSight::readEvents()
{
    Display *own = dpy(_display);
    while (XPending(own) > 0) {
        XEvent event;
        XNextEvent(own, &event);
        if (event.type == SelectionNotify && _askWindow != 0 && event.xselection.requestor == Window(_askWindow)) {
            answerAsks();
            continue;
        }
        if (event.type != ClientMessage || event.xclient.message_type != Atom(_protocols)
            || event.xclient.data.l[0] != long(_ping)) {
            continue;
        }
        for (const std::weak_ptr<Watch> &candidate : _watches) {
            const auto watch = candidate.lock();
            if (!watch || watch->seen || watch->token != event.xclient.data.l[1]) {
                continue;
            }
            // The application has taken in everything sent before the ping; a question it
            // sent Qt meanwhile reaches Qt before this note does.
            XEvent note{};
            note.xclient.type = ClientMessage;
            note.xclient.window = Window(watch->owner);
            note.xclient.message_type = Atom(_note);
            note.xclient.format = 32;
            note.xclient.data.l[0] = watch->token;
            XSendEvent(own, Window(watch->owner), False, NoEventMask, &note);
            XFlush(own);
        }
    }
}

void X11SelectionSight::see(const std::shared_ptr<Watch> &watch)
{
    if (std::exchange(watch->seen, true)) {
        return;
    }
    // On a later turn, once Qt has answered the question it is about to handle; the round
    // trip has the server take that answer before anything this application sends next.
    QMetaObject::invokeMethod(
        this,
        [this, weak = std::weak_ptr<Watch>(watch)] {
            const auto alive = weak.lock();
            if (!alive) {
                return;
            }
            XSync(dpy(_qtDisplay), False);
            if (auto seen = std::exchange(alive->onSeen, nullptr)) {
                seen();
            }
        },
        Qt::QueuedConnection);
}

bool X11SelectionSight::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t" || _watches.empty()) {
        return false;
    }
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    switch (event->response_type & ~0x80) {
    case XCB_SELECTION_REQUEST: {
        const auto *request = reinterpret_cast<const xcb_selection_request_event_t *>(event);
        if (request->selection != _selection || request->target != _targets) {
            return false;
        }
        for (const std::weak_ptr<Watch> &candidate : _watches) {
            if (const auto watch = candidate.lock(); watch && x11::clientBits(dpy(_display), request->requestor) == watch->client) {
                see(watch);
            }
        }
        return false;
    }
    case XCB_CLIENT_MESSAGE: {
        const auto *note = reinterpret_cast<const xcb_client_message_event_t *>(event);
        if (note->type != _note) {
            return false;
        }
        for (const std::weak_ptr<Watch> &candidate : _watches) {
            if (const auto watch = candidate.lock(); watch && long(note->data.data32[0]) == watch->token) {
                see(watch);
            }
        }
        return true;
    }
    default:
        return false;
    }
}

} // namespace qv::platform

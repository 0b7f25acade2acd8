#include "x11_pointer_motion.h"

#include "platform/x11/x11_raw_input.h"

#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace qv::platform {

namespace {

Display *dpy(void *display)
{
    return static_cast<Display *>(display);
}

void selectRawMotion(Display *display, bool on)
{
    if (on) {
        x11::selectRawEvents(display, {XI_RawMotion});
    } else {
        x11::selectRawEvents(display, {});
    }
    // A round trip: once this returns, every later move anywhere is reported.
    XSync(display, False);
}

} // namespace

X11PointerMotion::X11PointerMotion(std::function<void()> onMotion, QObject *parent)
    : QObject(parent)
    , _onMotion(std::move(onMotion))
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        return;
    }
    _display = display;
    // Raw events of the master pointer reach the root window from XInput 2.1 on.
    _xiOpcode = x11::xinputOpcode(display, 2, 1);
    _notifier = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &X11PointerMotion::readEvents);
}

X11PointerMotion::~X11PointerMotion()
{
    if (_display) {
        delete _notifier;
        XCloseDisplay(dpy(_display));
    }
}

void X11PointerMotion::setWatching(bool watching)
{
    if (!isAvailable() || watching == _watching) {
        return;
    }
    _watching = watching;
    selectRawMotion(dpy(_display), watching);
    // The round trip may have read events into Xlib's queue that the socket no longer shows.
    QMetaObject::invokeMethod(this, &X11PointerMotion::readEvents, Qt::QueuedConnection);
}

void X11PointerMotion::readEvents()
{
    Display *display = dpy(_display);
    bool moved = false;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        XGenericEventCookie *cookie = &event.xcookie;
        if (cookie->type == GenericEvent && cookie->extension == _xiOpcode && XGetEventData(display, cookie)) {
            moved = moved || cookie->evtype == XI_RawMotion;
            XFreeEventData(display, cookie);
        }
    }
    if (moved && _watching && _onMotion) {
        _onMotion();
    }
}

} // namespace qv::platform

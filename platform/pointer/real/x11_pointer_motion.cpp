#include "x11_pointer_motion.h"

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
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
        XISetMask(bits, XI_RawMotion);
    }
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof(bits);
    mask.mask = bits;
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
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
    int event = 0;
    int error = 0;
    int opcode = 0;
    if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
        // Raw events of the master pointer reach the root window from XInput 2.1 on.
        int major = 2;
        int minor = 2;
        if (XIQueryVersion(display, &major, &minor) == Success && (major > 2 || minor >= 1)) {
            _xiOpcode = opcode;
        }
    }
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

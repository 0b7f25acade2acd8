/*
 * Acts as a second X client, with a connection of its own and a 1x1 window that is never mapped.
 * That window receives the answer when the clipboard's owner is asked for its time, and becomes
 * the owner when the selection is taken. Check usable() first: the other calls use the connection
 * and the window as they are.
 */
#include "x_clipboard_rival.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace {
Display *display(void *handle)
{
    return static_cast<Display *>(handle);
}
} // namespace

XClipboardRival::XClipboardRival()
    : _display(XOpenDisplay(nullptr))
{
    if (_display) {
        Display *x = display(_display);
        _window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    }
}

XClipboardRival::~XClipboardRival()
{
    if (_display) {
        XDestroyWindow(display(_display), _window);
        XCloseDisplay(display(_display));
    }
}

bool XClipboardRival::usable() const
{
    return _display && _window;
}

unsigned long XClipboardRival::ownersTime()
{
    Display *x = display(_display);
    const Atom clipboard = XInternAtom(x, "CLIPBOARD", False);
    const Atom timestamp = XInternAtom(x, "TIMESTAMP", False);
    const Atom property = XInternAtom(x, "QUORVANE_TEST_TIMESTAMP", False);
    XConvertSelection(x, clipboard, timestamp, property, _window, CurrentTime);
    XFlush(x);
    // The owner answers with an event to this window; nothing else reads this connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    XEvent event;
    while (!XCheckTypedWindowEvent(x, _window, SelectionNotify, &event)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // None means that the conversion was refused, or that nobody owns the clipboard.
    if (event.xselection.property == None) {
        return 0;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    unsigned long time = 0;
    // Passing True deletes the property once it is read, so a later call cannot pick up this
    // answer.
    if (XGetWindowProperty(x, _window, property, 0, 1, True, AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
        format == 32 && items == 1) {
        time = *reinterpret_cast<unsigned long *>(data); // Xlib hands 32-bit items out as longs
    }
    if (data) {
        XFree(data);
    }
    return time;
}

bool XClipboardRival::take(unsigned long time)
{
    Display *x = display(_display);
    const Atom clipboard = XInternAtom(x, "CLIPBOARD", False);
    XSetSelectionOwner(x, clipboard, _window, time);
    // The server ignores a time earlier than the selection's last change without an error, so only
    // asking back tells. If another client took it at 5000, take(4000) returns false.
    return XGetSelectionOwner(x, clipboard) == _window;
}

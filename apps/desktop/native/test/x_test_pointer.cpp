#include "x_test_pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {
Display *display(void *handle)
{
    return static_cast<Display *>(handle);
}
} // namespace

XTestPointer::XTestPointer()
    : _display(XOpenDisplay(nullptr))
{
}

XTestPointer::~XTestPointer()
{
    if (_display) {
        XCloseDisplay(display(_display));
    }
}

bool XTestPointer::usable() const
{
    int event = 0, error = 0, major = 0, minor = 0;
    return _display && XTestQueryExtension(display(_display), &event, &error, &major, &minor);
}

void XTestPointer::moveTo(QPoint at)
{
    XTestFakeMotionEvent(display(_display), -1, at.x(), at.y(), CurrentTime);
    XFlush(display(_display));
}

void XTestPointer::click()
{
    XTestFakeButtonEvent(display(_display), 1, True, CurrentTime);
    XTestFakeButtonEvent(display(_display), 1, False, CurrentTime);
    XFlush(display(_display));
}

#include "x_test_keyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {
Display *display(void *handle)
{
    return static_cast<Display *>(handle);
}
} // namespace

XTestKeyboard::XTestKeyboard()
    : _display(XOpenDisplay(nullptr))
{
}

XTestKeyboard::~XTestKeyboard()
{
    if (_display) {
        XCloseDisplay(display(_display));
    }
}

bool XTestKeyboard::usable() const
{
    int event = 0, error = 0, major = 0, minor = 0;
    return _display && XTestQueryExtension(display(_display), &event, &error, &major, &minor);
}

bool XTestKeyboard::press(const char *keysymName)
{
    return send(keysymName, true);
}

bool XTestKeyboard::release(const char *keysymName)
{
    return send(keysymName, false);
}

bool XTestKeyboard::isDown(const char *keysymName) const
{
    const KeySym keysym = XStringToKeysym(keysymName);
    const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display(_display), keysym);
    char keys[32] = {};
    XQueryKeymap(display(_display), keys);
    return keycode != 0 && (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

bool XTestKeyboard::send(const char *keysymName, bool press)
{
    const KeySym keysym = XStringToKeysym(keysymName);
    const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display(_display), keysym);
    if (keycode == 0) {
        return false;
    }
    // Taken once the server has handled it, as a person's key is before any program
    // reacts to it: a request of another connection sent after this call, such as the
    // host's query of which keys are down, must not overtake it.
    XTestFakeKeyEvent(display(_display), keycode, press ? True : False, CurrentTime);
    XSync(display(_display), False);
    return true;
}

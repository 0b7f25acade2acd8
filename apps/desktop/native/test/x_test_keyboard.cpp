/*
 * Plays key presses and releases into the X server through XTEST, and reads back which keys the
 * server holds down or has reported. The keyboard class turns a keysym's name into a keycode for
 * sending and for looking up key state. The watch class has a connection of its own, on which raw
 * XInput2 key events queue up until sawKey() drains them; reset() and sawPress() both go through
 * that drain. Check usable() on either object before its other calls, which need an open display.
 */
#include "x_test_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <algorithm>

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
    // The server's key map holds one bit for each keycode: keycode 38 is bit 6 of byte 4. A name
    // without a key has keycode 0 and counts as not down.
    return keycode != 0 && (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

bool XTestKeyboard::send(const char *keysymName, bool press)
{
    const KeySym keysym = XStringToKeysym(keysymName);
    // Only the key is looked up, not the modifiers its symbol may need: on a usual layout "A" and
    // "a" press the same key.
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

std::vector<std::string> XTestKeyboard::keysDown() const
{
    Display *d = display(_display);
    std::vector<std::string> down;
    const auto note = [&](const std::string &device, const char *bits, int bytes) {
        // X keycodes start at 8, so the first byte is skipped.
        for (int keycode = 8; keycode < 8 * bytes && keycode < 256; ++keycode) {
            if (bits[keycode / 8] & (1 << (keycode % 8))) {
                // Group 0, level 0 names the key as it is without modifiers, so it reads the same
                // while Shift is held. A key without a name is listed by its number.
                const KeySym keysym = XkbKeycodeToKeysym(d, KeyCode(keycode), 0, 0);
                const char *name = keysym == NoSymbol ? nullptr : XKeysymToString(keysym);
                down.push_back(device + ": " + (name ? name : std::to_string(keycode)));
            }
        }
    };
    char keys[32] = {};
    XQueryKeymap(d, keys);
    note("core keyboard", keys, 32);
    int count = 0;
    XDeviceInfo *devices = XListInputDevices(d, &count);
    for (int i = 0; i < count; ++i) {
        if (devices[i].use != IsXExtensionKeyboard) {
            continue;
        }
        XDevice *device = XOpenDevice(d, devices[i].id);
        if (!device) {
            continue;
        }
        if (XDeviceState *state = XQueryDeviceState(d, device)) {
            XInputClass *item = state->data;
            for (int c = 0; c < state->num_classes; ++c) {
                if (item->c_class == KeyClass) {
                    const auto *keyState = reinterpret_cast<const XKeyState *>(item);
                    note(devices[i].name, keyState->keys, 32);
                }
                // The class records differ in size, so the step to the next one is the record's
                // own length in bytes.
                item = reinterpret_cast<XInputClass *>(reinterpret_cast<char *>(item) + item->length);
            }
            XFreeDeviceState(state);
        }
        XCloseDevice(d, device);
    }
    if (devices) {
        XFreeDeviceList(devices);
    }
    return down;
}

XKeyWatch::XKeyWatch()
    : _display(XOpenDisplay(nullptr))
{
    Display *d = display(_display);
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 0;
    // The opcode is kept because XInput2 events arrive as generic events, which sawKey() tells
    // apart by it; -1 makes usable() false.
    if (!d || !XQueryExtension(d, "XInputExtension", &_opcode, &event, &error) || XIQueryVersion(d, &major, &minor) != Success) {
        _opcode = -1;
        return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, int(sizeof(bits)), bits};
    // Raw events are selected on the root window and arrive whichever window has the focus.
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    // Once this returns the server has the selection, so a key sent afterwards on another
    // connection is reported here.
    XSync(d, False);
}

XKeyWatch::~XKeyWatch()
{
    if (_display) {
        XCloseDisplay(display(_display));
    }
}

bool XKeyWatch::usable() const
{
    return _display && _opcode >= 0;
}

void XKeyWatch::reset()
{
    // Brings in the events of keys the server has already handled, so that they are dropped here
    // and not counted later.
    XSync(display(_display), False);
    sawKey();
    _pressed.clear();
}

// Takes what is queued without waiting for more; a release counts as well as a press. The events
// are used up, so a second call with no key in between returns false, while the pressed keycodes
// stay until reset().
bool XKeyWatch::sawKey()
{
    Display *d = display(_display);
    bool saw = false;
    while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        XGenericEventCookie *cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != _opcode) {
            continue;
        }
        saw = true;
        if (cookie->evtype == XI_RawKeyPress && XGetEventData(d, cookie)) {
            _pressed.push_back(static_cast<const XIRawEvent *>(cookie->data)->detail);
            XFreeEventData(d, cookie);
        }
    }
    return saw;
}

bool XKeyWatch::sawPress(const char *keysymName)
{
    // Drains the queue first, then searches all presses since the last reset(), including those an
    // earlier sawKey() took.
    sawKey();
    Display *d = display(_display);
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysymName));
    return code != 0 && std::find(_pressed.begin(), _pressed.end(), int(code)) != _pressed.end();
}

#include "x11_keyboard.h"

#include "platform/keyboard/real/x11_key_table.h"
#include "platform/x11/x11_raw_input.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <string_view>
#include <vector>

namespace qv::platform {

namespace {

using namespace std::chrono_literals;

// How long our own synthetic key may take to come back through the monitor before
// we stop waiting for it.
constexpr auto kEchoWindow = 1s;

Display *dpy(void *display)
{
    return static_cast<Display *>(display);
}

unsigned long keysymOf(Display *display, unsigned keycode)
{
    return x11::unshiftedKeysym(display, keycode);
}

// A key code the keymap gives no symbol and no modifier: a press of it means nothing to
// any application, yet it is a key between the modifier presses and releases around it.
// 0 when every key code is in use.
unsigned keyWithoutSymbol(Display *display)
{
    int first = 0;
    int last = 0;
    XDisplayKeycodes(display, &first, &last);
    int perKeycode = 0;
    KeySym *symbols = XGetKeyboardMapping(display, KeyCode(first), last - first + 1, &perKeycode);
    if (!symbols) {
        return 0;
    }
    XModifierKeymap *modifiers = XGetModifierMapping(display);
    const auto isModifier = [modifiers](unsigned keycode) {
        for (int i = 0; modifiers && i < 8 * modifiers->max_keypermod; ++i) {
            if (modifiers->modifiermap[i] == keycode) {
                return true;
            }
        }
        return false;
    };
    unsigned found = 0;
    // From the top: the low key codes are the ones keyboards have.
    for (int keycode = last; keycode >= first && found == 0; --keycode) {
        const KeySym *row = symbols + std::ptrdiff_t(keycode - first) * perKeycode;
        if (std::all_of(row, row + perKeycode, [](KeySym symbol) { return symbol == NoSymbol; }) &&
            !isModifier(unsigned(keycode))) {
            found = unsigned(keycode);
        }
    }
    if (modifiers) {
        XFreeModifiermap(modifiers);
    }
    XFree(symbols);
    return found;
}

} // namespace

X11Keyboard::X11Keyboard(Clock &clock, QObject *parent)
    : QObject(parent)
    , _clock(clock)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        return;
    }
    _display = display;
    _xiOpcode = x11::xinputOpcode(display);
    int event = 0;
    int error = 0;
    int majorVersion = 0;
    int minorVersion = 0;
    _hasXTest = XTestQueryExtension(display, &event, &error, &majorVersion, &minorVersion);
    if (_xiOpcode >= 0) {
        int count = 0;
        XIDeviceInfo *devices = XIQueryDevice(display, XIAllDevices, &count);
        for (int i = 0; i < count; ++i) {
            // The device our synthetic keys come from.
            if (devices[i].use == XISlaveKeyboard && std::string_view(devices[i].name).find("XTEST") != std::string_view::npos) {
                _xtestDevice = devices[i].deviceid;
            }
        }
        XIFreeDeviceInfo(devices);
    }

    _notifier = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &X11Keyboard::readEvents);
}

X11Keyboard::~X11Keyboard()
{
    if (_display) {
        delete _notifier;
        XCloseDisplay(dpy(_display));
    }
}

std::optional<Stream<KeyEvent>> X11Keyboard::globalMonitor(KeyEventTypes types)
{
    if (!canMonitor()) {
        return std::nullopt;
    }
    Stream<KeyEvent> stream = _global.add(types);
    startListening();
    return stream;
}

std::optional<Stream<KeyEvent>> X11Keyboard::localMonitor(KeyEventTypes types)
{
    if (!canMonitor()) {
        return std::nullopt;
    }
    Stream<KeyEvent> stream = _local.add(types);
    startListening();
    return stream;
}

void X11Keyboard::startListening()
{
    if (_listening) {
        return;
    }
    Display *display = dpy(_display);
    x11::selectRawEvents(display, {XI_RawKeyPress, XI_RawKeyRelease});

    // Keys already held when listening starts count as held.
    char keys[32] = {};
    XQueryKeymap(display, keys);
    _heldKeycodes.clear();
    for (unsigned keycode = 8; keycode < 256; ++keycode) {
        if (keys[keycode / 8] & (1 << (keycode % 8))) {
            _heldKeycodes.insert(keycode);
        }
    }
    _echoes.clear();
    _listening = true;
    XFlush(display);
    // The round trip may have read events into Xlib's queue that the socket no longer shows.
    QMetaObject::invokeMethod(this, &X11Keyboard::readEvents, Qt::QueuedConnection);
}

void X11Keyboard::stopListening()
{
    if (!_listening) {
        return;
    }
    Display *display = dpy(_display);
    x11::selectRawEvents(display, {});
    XFlush(display);
    _listening = false;
    _heldKeycodes.clear();
    _echoes.clear();
}

void X11Keyboard::readEvents()
{
    Display *display = dpy(_display);
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        XGenericEventCookie *cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != _xiOpcode || !XGetEventData(display, cookie)) {
            continue;
        }
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            const auto *raw = static_cast<const XIRawEvent *>(cookie->data);
            const unsigned keycode = unsigned(raw->detail);
            const bool press = cookie->evtype == XI_RawKeyPress;
            const int source = raw->sourceid;
            XFreeEventData(display, cookie);
            handleRawKey(keycode, press, source);
            if (!_display) {
                return;
            }
            continue;
        }
        XFreeEventData(display, cookie);
    }
    if (_listening && !_global.hasListener() && !_local.hasListener()) {
        stopListening();
    }
}

bool X11Keyboard::isOwnEcho(unsigned keycode, bool press)
{
    const Clock::TimePoint now = _clock.now();
    while (!_echoes.empty() && now - _echoes.front().postedAt > kEchoWindow) {
        _echoes.pop_front();
    }
    if (!_echoes.empty() && _echoes.front().keycode == keycode && _echoes.front().press == press) {
        _echoes.pop_front();
        return true;
    }
    return false;
}

void X11Keyboard::forgetRestored(unsigned keycode, int source)
{
    // A key put back down on the synthetic device stays down there when the user lets go
    // of the real one; the synthetic device would then drop our next press of it. A
    // release through the synthetic device itself (a remote desktop's, an on-screen
    // keyboard's) came after the key went back down, since no request of another client
    // comes between our look at the held keys and our last key (see postKeystroke), and
    // let go of it already; a release of ours now could meet the user's next press.
    const bool restored = _restored.erase(keycode) > 0;
    if (!restored || source == _xtestDevice) {
        return;
    }
    Display *display = dpy(_display);
    XTestFakeKeyEvent(display, keycode, False, CurrentTime);
    _echoes.push_back({keycode, false, _clock.now()});
    XFlush(display);
}

ModifierFlags X11Keyboard::heldFlags() const
{
    ModifierFlags flags;
    for (unsigned keycode : _heldKeycodes) {
        if (const auto modifier = x11::modifierForKeysym(keysymOf(dpy(_display), keycode))) {
            flags |= modifier->flag;
        }
    }
    return flags;
}

void X11Keyboard::handleRawKey(unsigned keycode, bool press, int source)
{
    if (!_listening || isOwnEcho(keycode, press)) {
        return;
    }
    if (!press) {
        forgetRestored(keycode, source);
    }
    const bool wasHeld = _heldKeycodes.count(keycode) > 0;
    if (press) {
        _heldKeycodes.insert(keycode);
    } else {
        _heldKeycodes.erase(keycode);
    }

    const unsigned long keysym = keysymOf(dpy(_display), keycode);
    KeyEvent event;
    event.keyCode = x11::virtualKeyForKeysym(keysym);
    event.modifierFlags = heldFlags();
    if (x11::modifierForKeysym(keysym)) {
        if (wasHeld == press) {
            return; // a modifier's auto-repeat changes nothing
        }
        event.type = KeyEventType::FlagsChanged;
    } else {
        event.type = press ? KeyEventType::KeyDown : KeyEventType::KeyUp;
        event.characters = x11::charactersForKeysym(keysym);
        event.isRepeat = press && wasHeld;
    }
    const bool ownAppActive = QGuiApplication::applicationState() == Qt::ApplicationActive;
    (ownAppActive ? _local : _global).send(event);
}

void X11Keyboard::catchUp()
{
    if (!_listening) {
        return;
    }
    XSync(dpy(_display), False);
    readEvents();
}

bool X11Keyboard::postKeystroke(quint16 keyCode, ModifierFlags flags)
{
    if (!canPost()) {
        return false;
    }
    Display *display = dpy(_display);
    const unsigned long keysym = x11::keysymForVirtualKey(keyCode);
    const unsigned key = keysym ? XKeysymToKeycode(display, keysym) : 0;
    if (key == 0) {
        return false;
    }
    std::vector<unsigned> modifiers;
    const std::pair<ModifierFlag, unsigned long> modifierKeys[] = {
        {ModifierFlag::Command, XK_Control_L},
        {ModifierFlag::Control, XK_Control_L},
        {ModifierFlag::Option, XK_Alt_L},
        {ModifierFlag::Shift, XK_Shift_L},
        {ModifierFlag::Function, x11::kKeysymFn},
    };
    for (const auto &[flag, modifierKeysym] : modifierKeys) {
        if (!flags.testFlag(flag)) {
            continue;
        }
        const unsigned modifier = XKeysymToKeycode(display, modifierKeysym);
        if (modifier == 0) {
            return false;
        }
        if (std::find(modifiers.begin(), modifiers.end(), modifier) == modifiers.end()) {
            modifiers.push_back(modifier);
        }
    }

    // The server adds whatever modifiers are down to a synthetic key: with the user still
    // on Shift or Alt of the push-to-talk combination, Control-C would arrive as
    // Control-Shift-C. So the held modifier keys go up for the keystroke and down again
    // after it. (Other held keys change nothing about it, and pressing them again would
    // type them.) The server takes no other client's request from the look at the held
    // keys until our last key: a release the user sends through the synthetic device (as
    // remote desktops do) would otherwise fall on a key we lifted, be dropped, and leave
    // the key we put back down for good. Before the look it counts; after, it lets go of
    // the key we put back.
    XGrabServer(display);
    std::vector<unsigned> held;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    if (XModifierKeymap *map = XGetModifierMapping(display)) {
        for (int i = 0; i < 8 * map->max_keypermod; ++i) {
            const unsigned keycode = map->modifiermap[i];
            if (keycode != 0 && (keys[keycode / 8] & (1 << (keycode % 8))) &&
                std::find(held.begin(), held.end(), keycode) == held.end()) {
                held.push_back(keycode);
            }
        }
        XFreeModifiermap(map);
    }

    // A modifier pressed and released with no other key between is a gesture of its own:
    // Qt applications move the focus to their menu bar on a lone Alt, desktops open their
    // launcher on a lone Super. Lifting the held modifiers could complete one such tap,
    // and putting them back starts one that the user's own release would complete. A key
    // without a symbol, pressed after each, makes neither a lone tap.
    const unsigned spacer = held.empty() ? 0 : keyWithoutSymbol(display);
    std::vector<std::pair<unsigned, bool>> sequence;
    if (spacer != 0) {
        sequence.emplace_back(spacer, true);
        sequence.emplace_back(spacer, false);
    }
    for (unsigned keycode : held) {
        sequence.emplace_back(keycode, false);
    }
    for (unsigned modifier : modifiers) {
        sequence.emplace_back(modifier, true);
    }
    sequence.emplace_back(key, true);
    sequence.emplace_back(key, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
        sequence.emplace_back(*it, false);
    }
    // Put back only where the monitor sees the user let go later (see forgetRestored).
    if (_listening) {
        for (unsigned keycode : held) {
            sequence.emplace_back(keycode, true);
            _restored.insert(keycode);
        }
        if (spacer != 0) {
            sequence.emplace_back(spacer, true);
            sequence.emplace_back(spacer, false);
        }
    }
    const Clock::TimePoint now = _clock.now();
    for (const auto &[keycode, press] : sequence) {
        XTestFakeKeyEvent(display, keycode, press ? True : False, CurrentTime);
        if (_listening) {
            _echoes.push_back({keycode, press, now});
        }
    }
    XUngrabServer(display);
    XFlush(display);
    // Flushing may read events into Xlib's queue that the socket no longer shows.
    QMetaObject::invokeMethod(this, &X11Keyboard::readEvents, Qt::QueuedConnection);
    return true;
}

} // namespace qv::platform

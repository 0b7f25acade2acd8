#pragma once

#include "platform/keyboard/keyboard.h"

#include <qcoro/qcorotask.h>

#include <QString>

namespace qv::platform {

class Pasteboard;

// A way to send the paste keystroke into a native Wayland window, where an X server's
// synthetic keys reach nobody (a desktop's remote-desktop service, a compositor's virtual
// keyboard). Each route names the clipboard its keystroke reads from: the text is written
// there and nowhere else, so that the keystroke can only ever paste that text.
class PasteRoute {
public:
    virtual ~PasteRoute() = default;

    // A short fixed name for the log and the permissions screen ("remote-desktop",
    // "virtual-keyboard").
    virtual QString name() const = 0;
    // Whether a keystroke can go out now without asking the user anything: the route's
    // session is open and allowed.
    virtual bool isReady() const = 0;
    // Opens the route's session when it has none; the desktop may ask the user once.
    // True when keystrokes can go out.
    virtual QCoro::Task<bool> prepare() = 0;
    // The clipboard the window that receives the keystroke reads: the seat's Wayland
    // clipboard, written without having the focus (its windowSystem() is "wayland").
    virtual Pasteboard &clipboard() = 0;
    // Posts a key-down and a key-up of `keyCode` with exactly `flags` held to the window
    // with the keyboard focus. False when the keys cannot go out; nothing is posted then.
    virtual bool postKeystroke(quint16 keyCode, ModifierFlags flags) = 0;
};

} // namespace qv::platform

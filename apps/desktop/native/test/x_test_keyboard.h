#pragma once

#include <string>
#include <vector>

// The X server's own keyboard, typed on through its test extension as a user would;
// Xlib's macros stay in the source file. Keys by X keysym name ("Control_L", "a").
class XTestKeyboard {
public:
    XTestKeyboard();
    ~XTestKeyboard();
    XTestKeyboard(const XTestKeyboard &) = delete;
    XTestKeyboard &operator=(const XTestKeyboard &) = delete;

    bool usable() const;
    // False when the keymap has no key for `keysymName`.
    bool press(const char *keysymName);
    bool release(const char *keysymName);
    // Whether the server has the key down.
    bool isDown(const char *keysymName) const;
    // Every key down on any keyboard device of the server (the test extension's, the
    // core keyboard and every other), as "device: keysym"; empty when none is.
    std::vector<std::string> keysDown() const;

private:
    bool send(const char *keysymName, bool press);
    void *_display;
};

// Key presses and releases anywhere on the server as they happen, whoever makes them
// (XInput2 raw events, on a connection of its own): for a user who reacts to keys.
class XKeyWatch {
public:
    XKeyWatch();
    ~XKeyWatch();
    XKeyWatch(const XKeyWatch &) = delete;
    XKeyWatch &operator=(const XKeyWatch &) = delete;

    bool usable() const;
    // Forgets what came so far (the server's events up to now included).
    void reset();
    // Whether a key went down or up since the last reset; does not wait.
    bool sawKey();
    // Whether the key for `keysymName` went down since the last reset; does not wait.
    bool sawPress(const char *keysymName);

private:
    void *_display;
    int _opcode = -1;
    std::vector<int> _pressed; // key codes, since the last reset
};

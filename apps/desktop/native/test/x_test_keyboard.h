#pragma once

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

private:
    bool send(const char *keysymName, bool press);
    void *_display;
};

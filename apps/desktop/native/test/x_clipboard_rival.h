#pragma once

// Another client of the X server that takes the CLIPBOARD selection with a time of its
// choosing, as applications do with the time of the last event they saw. Xlib's macros
// stay in the source file.
class XClipboardRival {
public:
    XClipboardRival();
    ~XClipboardRival();
    XClipboardRival(const XClipboardRival &) = delete;
    XClipboardRival &operator=(const XClipboardRival &) = delete;

    bool usable() const;
    // The time the clipboard's owner took it with, as the owner answers for the
    // TIMESTAMP target; 0 when it does not answer within a few seconds.
    unsigned long ownersTime();
    // Asks to own the clipboard from `time` on; whether the server made this the owner.
    bool take(unsigned long time);

private:
    void *_display;
    unsigned long _window = 0;
};

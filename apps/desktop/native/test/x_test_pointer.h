#pragma once

#include <QPoint>

// The X server's own pointer, moved and clicked through its test extension; Xlib's
// macros stay in the source file.
class XTestPointer {
public:
    XTestPointer();
    ~XTestPointer();
    XTestPointer(const XTestPointer &) = delete;
    XTestPointer &operator=(const XTestPointer &) = delete;

    // Connected to $DISPLAY, which has the test extension.
    bool usable() const;
    void moveTo(QPoint at);
    void click();

private:
    void *_display;
};

#pragma once

#include <QColor>
#include <QList>
#include <QPoint>
#include <QRect>

// What the X server itself says about the windows of its screen: their parents, their
// stacking, what the window manager manages, their shapes and the pixels on screen.
// Xlib's macros stay in the source file.
class XWindowTree {
public:
    XWindowTree();
    ~XWindowTree();
    XWindowTree(const XWindowTree &) = delete;
    XWindowTree &operator=(const XWindowTree &) = delete;

    // Connected to $DISPLAY.
    bool usable() const;

    // A window manager has announced itself on the root window.
    bool windowManagerRunning() const;
    // A window manager frames the windows shown from now on: a probe window of this
    // connection is (shown again, in case the manager missed it, and) checked for a frame.
    bool windowManagerFrames();
    // The window's parent: the root for a window nobody framed.
    unsigned long parentOf(unsigned long window) const;
    unsigned long root() const;
    bool overrideRedirect(unsigned long window) const;
    // In the window manager's list of the windows it manages (task bars show these).
    bool managed(unsigned long window) const;
    // The top-level windows of the screen holding `window` (itself or its frame) and
    // the ones above it that are shown.
    int viewableAbove(unsigned long window) const;
    // The extents of the window's bounding shape, in its own coordinates.
    QRect boundingExtents(unsigned long window) const;
    // The number of rectangles of its input shape and their extents.
    QRect inputExtents(unsigned long window) const;
    // What the screen shows at a point.
    QColor pixelAt(QPoint at) const;

private:
    unsigned long topLevelOf(unsigned long window) const;

    void *_display;
    unsigned long _probe = 0;
};

#pragma once

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QPoint>
#include <QProcess>
#include <QRect>

#include <functional>
#include <string>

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
    // A compositing manager has taken the screen (owns _NET_WM_CM_S0).
    bool compositing() const;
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
    // The smallest rectangle holding every pixel of `area` the screen shows in `colour`
    // (each channel within 8); empty when there is none.
    QRect extentOfColour(const QColor &colour, QRect area) const;
    // Where the window lies on the screen (its border left out), in the root's pixels.
    QRect frameOf(unsigned long window) const;
    // A digest of what the screen shows in `area` (cut to the screen): two grabs differ
    // exactly when something in it was drawn anew in between. Empty when nothing is there.
    QByteArray contentDigest(QRect area) const;
    // Draws a square of `colour` into the window at `area` (its own coordinates) over what
    // its owner drew, and asks the owner to draw that area again (an Expose event): the
    // square is gone from the screen once the owner's UI thread has handled the event.
    void scribble(unsigned long window, QRect area, const QColor &colour);

    // The shown top-level windows (not popups) that process `pid` says are its own, or
    // whose WM_CLASS names `resourceClass` (its instance or class, in any case): found
    // on the screen itself, with or without a window manager.
    QList<unsigned long> shownWindowsOf(qint64 pid) const;
    QList<unsigned long> shownWindowsOfClass(const QString &resourceClass) const;
    // Raises the window and gives it the keyboard focus, as a click on it would.
    void focus(unsigned long window);
    // Places the window at `frame` (in the root's pixels), where no window manager decides.
    void place(unsigned long window, QRect frame);

    // The windows the window manager manages that process `pid` says are its own.
    QList<unsigned long> managedWindowsOf(qint64 pid) const;
    // The shown windows of process `pid` that the window manager leaves alone (popups).
    QList<unsigned long> popupsOf(qint64 pid) const;
    // The window's ICCCM state: 0 withdrawn, 1 normal, 3 iconic (minimised); -1 none.
    int wmState(unsigned long window) const;
    // Whether the window is mapped and all its ancestors are.
    bool viewable(unsigned long window) const;
    // What the window manager sends when the user clicks the window's close button.
    void askToClose(unsigned long window);

private:
    unsigned long topLevelOf(unsigned long window) const;
    // The shown top-level client windows for which `wanted` holds.
    QList<unsigned long> shownClients(const std::function<bool(unsigned long window)> &wanted) const;

    void *_display;
    unsigned long _probe = 0;
};

// openbox on $DISPLAY for as long as the object lives, also when a test ends early. It
// leaves as a session's window manager does, on SIGTERM, and takes its list of supported
// hints off the root window: one killed outright leaves the list behind, and Qt
// applications started later then ask that absent manager for the focus instead of
// taking it.
class WindowManager {
public:
    WindowManager() = default;
    ~WindowManager();
    WindowManager(const WindowManager &) = delete;
    WindowManager &operator=(const WindowManager &) = delete;

    // Empty once openbox frames the windows shown from now on, else why it does not.
    std::string start();
    // Ends it; true once it has gone.
    bool stop();

private:
    QProcess _process;
};

// Another application's ordinary window, on a connection of its own: filled with one
// colour, naming process `pid` of this machine as its owner, counting the presses it
// receives. Where no window manager runs it is placed exactly where asked.
class XColourWindow {
public:
    XColourWindow(QRect frame, const QColor &colour, qint64 pid);
    ~XColourWindow();
    XColourWindow(const XColourWindow &) = delete;
    XColourWindow &operator=(const XColourWindow &) = delete;

    bool usable() const;
    unsigned long id() const { return _window; }
    // Takes the keyboard focus, as the window the user works in.
    void focus();
    void moveTo(QRect frame);
    // The presses received so far.
    int presses();

private:
    void *_display;
    unsigned long _window = 0;
    int _presses = 0;
};

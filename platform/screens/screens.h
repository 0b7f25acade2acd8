#pragma once

#include <QPointF>
#include <QRect>

#include <optional>
#include <vector>

class QWindow;

namespace qv::platform {

// One display in global coordinates (origin at the top-left of the primary
// display, y growing downward), in the window system's own pixels: on a scaled or
// mixed-density desktop these are device pixels, not Qt's logical ones, so that the
// displays, the window list's frames and the pointer compare in one unit.
// `visibleFrame` leaves out panels and docks.
struct ScreenInfo {
    QRect frame;
    QRect visibleFrame;

    friend bool operator==(const ScreenInfo &, const ScreenInfo &) = default;
};

// The displays, in the system's order, and where a window of this application lies
// on them.
class Screens {
public:
    virtual ~Screens() = default;

    virtual std::vector<ScreenInfo> screens() const = 0;
    // The display the system treats as the main one; none without displays.
    virtual std::optional<ScreenInfo> mainScreen() const = 0;

    // A top-level window's frame in the displays' coordinates. Here (and in test
    // backends) Qt's geometry taken as it is.
    virtual QRect frameOf(const QWindow &window) const;
    // Moves and resizes a top-level window to exactly `frame`, in the displays'
    // coordinates, onto the display that holds the frame's centre.
    virtual void setFrame(QWindow &window, const QRect &frame) const;
    // A point of the displays' coordinates in a top-level window's own (Qt's logical
    // points, origin at its top-left corner).
    virtual QPointF toWindow(const QWindow &window, const QPoint &point) const;
};

} // namespace qv::platform

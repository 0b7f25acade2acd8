#pragma once

#include <QRect>

#include <optional>
#include <vector>

namespace qv::platform {

// One display in global coordinates (origin at the top-left of the primary
// display, y growing downward). `visibleFrame` leaves out panels and docks.
struct ScreenInfo {
    QRect frame;
    QRect visibleFrame;

    friend bool operator==(const ScreenInfo &, const ScreenInfo &) = default;
};

// The displays, in the system's order.
class Screens {
public:
    virtual ~Screens() = default;

    virtual std::vector<ScreenInfo> screens() const = 0;
    // The display the system treats as the main one; none without displays.
    virtual std::optional<ScreenInfo> mainScreen() const = 0;
};

} // namespace qv::platform

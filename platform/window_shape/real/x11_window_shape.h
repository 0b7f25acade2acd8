#pragma once

#include "platform/window_shape/window_shape.h"

namespace qv::platform {

// The Shape extension on the connection Qt's xcb platform uses.
class X11WindowShape final : public WindowShape {
public:
    // Nothing when the server lacks the Shape extension (or its input kind).
    static std::unique_ptr<X11WindowShape> open();

    void setInputRegion(QWindow &window, const QRegion &region) override;
    bool compositing(QWindow &window) const override;
    void setBoundingRegion(QWindow &window, const QRegion &region) override;
    void clearBoundingRegion(QWindow &window) override;
    void keepAbove(QWindow &window) override;
    std::shared_ptr<void> watchStacking(QWindow &window, std::function<void()> onChange) override;

private:
    explicit X11WindowShape(void *display) : _display(display) {}

    void setRegion(QWindow &window, int kind, const QRegion &region);

    void *_display;
};

} // namespace qv::platform

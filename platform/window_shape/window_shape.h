#pragma once

#include <QRegion>

#include <functional>
#include <memory>

class QWindow;

namespace qv::platform {

// The parts of a top-level window that the window system routes the mouse to and
// draws, for a window laid over other applications that shows and takes clicks only
// where it has content. Regions are in the window's coordinates, in the window
// system's pixels (device pixels: Qt's logical ones times the window's device pixel
// ratio), the unit of what the window actually shows.
class WindowShape {
public:
    virtual ~WindowShape() = default;

    // Only this region takes the mouse; clicks elsewhere reach the windows below.
    virtual void setInputRegion(QWindow &window, const QRegion &region) = 0;
    // Whether a compositing manager blends translucent windows with what lies below.
    // Without one the transparent parts of a window are drawn opaque (black).
    virtual bool compositing(QWindow &window) const = 0;
    // Only this region is drawn at all, everything else shows what lies below; an
    // empty region draws nothing.
    virtual void setBoundingRegion(QWindow &window, const QRegion &region) = 0;
    // The whole window is drawn again.
    virtual void clearBoundingRegion(QWindow &window) = 0;
    // Puts the window above every other top-level window of the screen unless it is
    // already there (a window the window manager leaves alone is not kept above by it).
    virtual void keepAbove(QWindow &window) = 0;
    // Calls `onChange` on this thread whenever another top-level window of the window's
    // screen is mapped or changes its place in the stacking order, until the returned
    // handle is dropped. Nothing where the window system cannot tell: the caller then
    // looks on a schedule of its own.
    virtual std::shared_ptr<void> watchStacking(QWindow &window, std::function<void()> onChange) = 0;
};

// The window system's shapes where it has them (X11 with the Shape extension);
// nothing where a window can only take the mouse everywhere or nowhere (Qt's
// offscreen platform, Wayland).
std::unique_ptr<WindowShape> makeWindowShape();

} // namespace qv::platform

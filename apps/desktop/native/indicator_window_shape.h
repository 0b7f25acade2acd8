#pragma once

#include "platform/window_shape/window_shape.h"
#include "runtime/async/clock.h"

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <QRect>
#include <QRectF>
#include <QRegion>

#include <memory>
#include <optional>

class QWidget;

namespace qv {

// The indicator window where the window system has shapes (X11): the window takes
// the mouse only inside the pill's clickable area, stays above the other windows,
// and where no compositor blends it with what lies below, only what the indicator
// paints is drawn at all, so the rest of the screen neither turns black nor stops
// taking clicks. Lives as a child of the window.
class IndicatorWindowShape : public QObject {
    Q_OBJECT
public:
    // Nothing on a window system without shapes: the window then takes the mouse all
    // or nothing (see setIgnoresMouseEvents).
    static IndicatorWindowShape *attach(QWidget &window, Clock &clock);
    // The one attached to `window`, if any.
    static IndicatorWindowShape *of(const QWidget &window);

    void setClickableArea(const QRectF &area);
    // Gives the native window its regions; call before it is first shown.
    void apply();
    // Raises the window when another one covers it.
    void keepAbove();
    // True once the window is raised as soon as another one comes in front of it (from
    // the first apply() on, where the window system tells): nobody needs to call
    // keepAbove() on a schedule then.
    bool keepsItselfAbove() const { return bool(_stackingWatch); }

    // Where the window's last painted pixels are opaque enough to be drawn without a
    // compositor, within `area` (logical points; the whole window when null), in the
    // window's device pixels; none when the painted pixels cannot be read.
    static std::optional<QRegion> paintedRegion(QWidget &window, const QRect &area = QRect());

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    IndicatorWindowShape(QWidget &window, std::unique_ptr<platform::WindowShape> shape, Clock &clock);

    void watchPaints(QObject &object);
    void applyInput();
    void scheduleOutline();
    void updateOutline();

    QWidget &_window;
    std::unique_ptr<platform::WindowShape> _shape;
    Clock &_clock;
    QRectF _clickableArea;
    Timer _outlineTimer;
    // The bounding region in force; none while the whole window is drawn.
    std::optional<QRegion> _outline;
    // Where the window was painted since the outline was last taken, and whether the
    // whole window must be read (at the start and after a resize).
    QRect _repainted;
    bool _readWhole = true;
    std::shared_ptr<void> _stackingWatch;
    QPointer<QWindow> _scaleWatched;
};

} // namespace qv

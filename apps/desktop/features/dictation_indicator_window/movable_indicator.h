#pragma once

#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_view.h"

#include <QPointF>
#include <QWidget>

#include <optional>

namespace qv {

// Shown while the pill is dragged: the window dimmed, with the three drop zones and
// the nearest one lit.
class ChangingIndicatorLocationOverlay : public QWidget {
    Q_OBJECT
public:
    explicit ChangingIndicatorLocationOverlay(QWidget *parent = nullptr);

    void setLocation(DictationIndicatorLocation location);
    DictationIndicatorLocation location() const { return _location; }
    // The drop zone of `location` in a window of `size`.
    static QRectF zone(DictationIndicatorLocation location, QSizeF size);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    DictationIndicatorLocation _location = DictationIndicatorLocation::bottom;
};

// The indicator page's body: the pill docked at its edge, and dragging it to another.
// A press becomes a drag only once the pointer has gone more than 18 px; until then
// it stays a click for the pill and its buttons.
class MovableIndicator : public QWidget {
    Q_OBJECT
public:
    static constexpr double kDragSlop = 18;

    MovableIndicator(DictationIndicatorCubit &cubit, Clock &clock, QWidget *parent = nullptr);

    DictationIndicator *indicator() const { return _indicator; }
    ChangingIndicatorLocationOverlay *overlay() const { return _overlay; }
    std::optional<QPointF> dragPosition() const { return _dragPosition; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();

    DictationIndicatorCubit &_cubit;
    DictationIndicator *_indicator;
    ChangingIndicatorLocationOverlay *_overlay;
    StreamSubscription _states;
    std::optional<QPointF> _pressedAt;
    bool _dragging = false;
    std::optional<QPointF> _dragPosition;
    QPointF _grabOffset;
};

} // namespace qv

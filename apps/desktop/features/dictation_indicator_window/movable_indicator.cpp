#include "apps/desktop/features/dictation_indicator_window/movable_indicator.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace qv {

ChangingIndicatorLocationOverlay::ChangingIndicatorLocationOverlay(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("ChangingIndicatorLocationOverlay"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ChangingIndicatorLocationOverlay::setLocation(DictationIndicatorLocation location)
{
    if (location != _location) {
        _location = location;
        update();
    }
}

QRectF ChangingIndicatorLocationOverlay::zone(DictationIndicatorLocation location, QSizeF size)
{
    constexpr double margin = 12;
    switch (location) {
    case DictationIndicatorLocation::left:
        return {margin, (size.height() - 280) / 2, 160, 280};
    case DictationIndicatorLocation::right:
        return {size.width() - margin - 160, (size.height() - 280) / 2, 160, 280};
    case DictationIndicatorLocation::bottom:
        break;
    }
    return {(size.width() - 440) / 2, size.height() - margin - 160, 440, 160};
}

void ChangingIndicatorLocationOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(0, 0, 0, qRound(255 * 0.54)));
    painter.setPen(Qt::NoPen);
    for (auto location : {DictationIndicatorLocation::left, DictationIndicatorLocation::right,
                          DictationIndicatorLocation::bottom}) {
        painter.setBrush(QColor(255, 255, 255, qRound(255 * (location == _location ? 0.25 : 0.08))));
        painter.drawRoundedRect(zone(location, QSizeF(size())), 24, 24);
    }
}

MovableIndicator::MovableIndicator(DictationIndicatorCubit &cubit, Clock &clock, QWidget *parent)
    : QWidget(parent)
    , _cubit(cubit)
{
    setObjectName(QStringLiteral("MovableIndicator"));
    _overlay = new ChangingIndicatorLocationOverlay(this);
    _overlay->hide();
    DictationIndicatorActions actions{
        .onStart = [&cubit] { cubit.start(); },
        .onCancel = [&cubit] { cubit.cancel(); },
        .onFinish = [&cubit] { cubit.finish(); },
        .onCopy = [&cubit](const QString &text) { cubit.copy(text); },
        .onDismiss = [&cubit] { cubit.dismiss(); },
        .onClickableAreaChanged = [&cubit](QRectF area) { cubit.setClickableArea(area); },
    };
    _indicator = new DictationIndicator(clock, std::move(actions), this);
    // The press may land on the pill, the notice or any of their buttons.
    _indicator->box()->installEventFilter(this);
    for (QWidget *child : _indicator->box()->findChildren<QWidget *>()) {
        child->installEventFilter(this);
    }
    _states = cubit.stream().listen([this](const DictationIndicatorState &) { rebuild(); });
    rebuild();
}

void MovableIndicator::resizeEvent(QResizeEvent *)
{
    _overlay->setGeometry(rect());
    _indicator->setGeometry(rect());
}

void MovableIndicator::rebuild()
{
    const DictationIndicatorState &state = _cubit.state();
    // A drag point counts only while the holder says the pill is moving.
    const std::optional<QPointF> drag = state.locationIsBeingChanged ? _dragPosition : std::nullopt;
    if (drag) {
        _overlay->setLocation(nearestLocation(*drag, QSizeF(size())));
    }
    _overlay->setVisible(drag.has_value());
    _indicator->setIndicatorState(state);
    _indicator->setTopLeft(drag ? std::optional<QPointF>(*drag - _grabOffset) : std::nullopt);
}

bool MovableIndicator::eventFilter(QObject *, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton) {
            _pressedAt = mapFromGlobal(mouse->globalPosition());
            _dragging = false;
        }
        return false;
    }
    case QEvent::MouseMove: {
        if (!_pressedAt) {
            return false;
        }
        auto *mouse = static_cast<QMouseEvent *>(event);
        const QPointF position = mapFromGlobal(mouse->globalPosition());
        if (!_dragging) {
            const QPointF travelled = position - *_pressedAt;
            if (std::hypot(travelled.x(), travelled.y()) <= kDragSlop) {
                return false;
            }
            _dragging = true;
            _grabOffset = position - _indicator->columnRect().topLeft();
            _cubit.startMoving();
            return true;
        }
        _dragPosition = position;
        rebuild();
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton || !_pressedAt) {
            return false;
        }
        const bool dragged = _dragging;
        _pressedAt.reset();
        _dragging = false;
        if (!dragged) {
            return false;
        }
        std::optional<DictationIndicatorLocation> location;
        if (_dragPosition) {
            location = nearestLocation(*_dragPosition, QSizeF(size()));
        }
        _dragPosition.reset();
        _cubit.stopMoving(location);
        // Whatever was pressed does not get a click out of a drag.
        return true;
    }
    default:
        return false;
    }
}

} // namespace qv

#include "packages/common/widgets/progress_indicator.h"

#include "packages/theme/theme_data.h"

#include <QPainter>
#include <QVariantAnimation>

namespace qv {

CircularProgressIndicator::CircularProgressIndicator(int diameter, qreal strokeWidth, QWidget *parent)
    : QWidget(parent), _strokeWidth(strokeWidth), _rotation(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("CircularProgressIndicator"));
    setFixedSize(diameter, diameter);
    // A purely visual turn: it runs on the animation driver, never on the app's clock.
    _rotation->setStartValue(0.0);
    _rotation->setEndValue(360.0);
    _rotation->setDuration(1100);
    _rotation->setLoopCount(-1);
    connect(_rotation, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void CircularProgressIndicator::setColor(const QColor &color)
{
    _color = color;
    update();
}

void CircularProgressIndicator::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor color = _color.isValid() ? _color : themeOf(this).colorScheme.primary;
    p.setPen(QPen(color, _strokeWidth, Qt::SolidLine, Qt::RoundCap));
    const qreal inset = _strokeWidth / 2 + 1;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    const int start = qRound(-_rotation->currentValue().toDouble() * 16);
    p.drawArc(box, start, 270 * 16);
}

void CircularProgressIndicator::showEvent(QShowEvent *)
{
    _rotation->start();
}

void CircularProgressIndicator::hideEvent(QHideEvent *)
{
    _rotation->stop();
}

} // namespace qv

#include "packages/common/widgets/icons.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace qv {

namespace {

// Every icon is drawn on a 24 × 24 grid and scaled to the requested size.
void draw(QPainter &p, IconName name, const QColor &color)
{
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (name) {
    case IconName::close:
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    case IconName::microphone:
        p.setBrush(color);
        p.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(5.5, 5.5, 13, 12), 180 * 16, 180 * 16);
        p.drawLine(QPointF(12, 17.5), QPointF(12, 21));
        break;
    case IconName::openBook: {
        QPainterPath left;
        left.moveTo(12, 6.5);
        left.cubicTo(10, 5, 6.5, 4.5, 3, 5);
        left.lineTo(3, 18.5);
        left.cubicTo(6.5, 18, 10, 18.5, 12, 20);
        QPainterPath right;
        right.moveTo(12, 6.5);
        right.cubicTo(14, 5, 17.5, 4.5, 21, 5);
        right.lineTo(21, 18.5);
        right.cubicTo(17.5, 18, 14, 18.5, 12, 20);
        p.drawPath(left);
        p.drawPath(right);
        p.drawLine(QPointF(12, 6.5), QPointF(12, 20));
        break;
    }
    case IconName::textSnippet:
        p.drawRoundedRect(QRectF(4.5, 3.5, 15, 17), 2, 2);
        p.drawLine(QPointF(8, 8.5), QPointF(16, 8.5));
        p.drawLine(QPointF(8, 12), QPointF(16, 12));
        p.drawLine(QPointF(8, 15.5), QPointF(13, 15.5));
        break;
    case IconName::person:
        p.drawEllipse(QRectF(8, 3.5, 8, 8));
        p.drawArc(QRectF(4.5, 13.5, 15, 13), 0, 180 * 16);
        p.drawLine(QPointF(4.5, 20), QPointF(19.5, 20));
        break;
    case IconName::arrowOutward:
        p.drawLine(QPointF(6.5, 17.5), QPointF(17, 7));
        p.drawLine(QPointF(8.5, 7), QPointF(17, 7));
        p.drawLine(QPointF(17, 7), QPointF(17, 15.5));
        break;
    case IconName::check:
        p.drawLine(QPointF(5, 12.5), QPointF(10, 17.5));
        p.drawLine(QPointF(10, 17.5), QPointF(19, 7));
        break;
    case IconName::error: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(2, 2, 20, 20));
        QPen mark(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap);
        p.setPen(mark);
        p.drawLine(QPointF(12, 7), QPointF(12, 13));
        p.drawPoint(QPointF(12, 17));
        break;
    }
    case IconName::tune:
        p.drawLine(QPointF(4, 7), QPointF(20, 7));
        p.drawLine(QPointF(4, 12), QPointF(20, 12));
        p.drawLine(QPointF(4, 17), QPointF(20, 17));
        p.setBrush(color);
        p.drawEllipse(QPointF(15, 7), 2, 2);
        p.drawEllipse(QPointF(8, 12), 2, 2);
        p.drawEllipse(QPointF(13, 17), 2, 2);
        break;
    case IconName::accountCircle:
        p.drawEllipse(QRectF(3, 3, 18, 18));
        p.drawEllipse(QRectF(9, 7, 6, 6));
        p.drawArc(QRectF(6.5, 14.5, 11, 9), 30 * 16, 120 * 16);
        break;
    case IconName::newspaper:
        p.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2, 2);
        p.setBrush(color);
        p.drawRect(QRectF(7, 8, 4, 4));
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(13.5, 8.5), QPointF(17, 8.5));
        p.drawLine(QPointF(13.5, 11.5), QPointF(17, 11.5));
        p.drawLine(QPointF(7, 15.5), QPointF(17, 15.5));
        break;
    case IconName::receiptLong: {
        QPainterPath outline;
        outline.moveTo(5.5, 3);
        outline.lineTo(18.5, 3);
        outline.lineTo(18.5, 21);
        outline.lineTo(16.3, 19.5);
        outline.lineTo(14.2, 21);
        outline.lineTo(12, 19.5);
        outline.lineTo(9.8, 21);
        outline.lineTo(7.7, 19.5);
        outline.lineTo(5.5, 21);
        outline.closeSubpath();
        p.drawPath(outline);
        p.drawLine(QPointF(8.5, 8), QPointF(15.5, 8));
        p.drawLine(QPointF(8.5, 11.5), QPointF(15.5, 11.5));
        p.drawLine(QPointF(8.5, 15), QPointF(13, 15));
        break;
    }
    case IconName::add:
        p.drawLine(QPointF(12, 5), QPointF(12, 19));
        p.drawLine(QPointF(5, 12), QPointF(19, 12));
        break;
    case IconName::contentCopy:
        p.drawRoundedRect(QRectF(8.5, 6.5, 11, 14), 1.5, 1.5);
        p.drawPolyline(QPolygonF{QPointF(5, 16.5), QPointF(5, 4.5), QPointF(6, 3.5), QPointF(15, 3.5)});
        break;
    case IconName::deleteOutline:
        p.drawLine(QPointF(4.5, 6.5), QPointF(19.5, 6.5));
        p.drawPolyline(QPolygonF{QPointF(9, 6.5), QPointF(9.5, 4), QPointF(14.5, 4), QPointF(15, 6.5)});
        p.drawPolyline(QPolygonF{QPointF(6.5, 6.5), QPointF(7.5, 20), QPointF(16.5, 20), QPointF(17.5, 6.5)});
        p.drawLine(QPointF(10.5, 10), QPointF(10.5, 16.5));
        p.drawLine(QPointF(13.5, 10), QPointF(13.5, 16.5));
        break;
    }
}

// Keeps a label's icon drawn for the ratio it is painted at: the label's window can move
// to a screen of another density at any time, and the pixmap is made again just before
// the first paint there.
class IconKeeper final : public QObject {
public:
    IconKeeper(QLabel &label, IconName name, const QColor &color, int size)
        : QObject(&label)
        , _label(label)
        , _name(name)
        , _color(color)
        , _size(size)
    {
        setObjectName(QStringLiteral("icon-keeper"));
        refresh();
        label.installEventFilter(this);
    }

    void set(IconName name, const QColor &color, int size)
    {
        _name = name;
        _color = color;
        _size = size;
        refresh();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == &_label && event->type() == QEvent::Paint
            && !qFuzzyCompare(_label.pixmap().devicePixelRatio(), _label.devicePixelRatioF())) {
            refresh();
        }
        return false;
    }

private:
    void refresh() { _label.setPixmap(iconPixmap(_name, _color, _size, _label.devicePixelRatioF())); }

    QLabel &_label;
    IconName _name;
    QColor _color;
    int _size;
};

} // namespace

void showIcon(QLabel &label, IconName name, const QColor &color, int size)
{
    auto *keeper = label.findChild<IconKeeper *>(QStringLiteral("icon-keeper"), Qt::FindDirectChildrenOnly);
    if (keeper) {
        keeper->set(name, color, size);
    } else {
        new IconKeeper(label, name, color, size);
    }
}

QPixmap iconPixmap(IconName name, const QColor &color, int size, qreal devicePixelRatio)
{
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(pixels / 24.0, pixels / 24.0);
        draw(p, name, color);
    }
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QIcon icon(IconName name, const QColor &color, int size)
{
    QIcon result;
    result.addPixmap(iconPixmap(name, color, size, 1.0));
    result.addPixmap(iconPixmap(name, color, size, 2.0));
    return result;
}

} // namespace qv

#include "packages/common/widgets/esc_close_button.h"

#include "packages/common/widgets/catalogue_text.h"
#include "packages/common/widgets/icons.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/localization/generated/translations.h"
#include "packages/theme/typography_data.h"

#include <QMouseEvent>
#include <QPainter>

namespace qv {

namespace {
constexpr int kPadding = 6;      // around the icon inside the square
constexpr int kCaptionGap = 2;   // between the square and "ESC"
constexpr int kCaptionSize = 10; // pixels, medium weight

QFont captionFont()
{
    QFont font(QString::fromLatin1(kBrandFontFamily));
    font.setPixelSize(kCaptionSize);
    font.setWeight(QFont::Medium);
    return font;
}
} // namespace

EscCloseButton::EscCloseButton(std::function<void()> onTap, int size, QColor iconColor, QColor backgroundColor,
                               QWidget *parent)
    : QWidget(parent), _onTap(std::move(onTap)), _size(size), _iconColor(std::move(iconColor)),
      _backgroundColor(std::move(backgroundColor))
{
    setObjectName(QStringLiteral("EscCloseButton"));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFixedSize(sizeHint());
    const auto tap = [this] {
        if (_onTap) {
            _onTap();
        }
    };
    pressableByKeyboard(this, tap);
    // Named for screen readers by what it does (the cross and "ESC" say nothing), in the
    // language of the window it is in when it is read.
    describeControl(this, ControlRole::button, tap, [this] {
        const Translations *t = textsOrNone(this);
        return t ? t->desktop().controls().close() : QString();
    });
}

QRect EscCloseButton::buttonRect() const
{
    const int side = _size + 2 * kPadding;
    return QRect((width() - side) / 2, 0, side, side);
}

QSize EscCloseButton::sizeHint() const
{
    const int side = _size + 2 * kPadding;
    const QFontMetrics metrics(captionFont());
    return QSize(qMax(side, metrics.horizontalAdvance(QStringLiteral("ESC"))), side + kCaptionGap + metrics.height());
}

void EscCloseButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor background = _backgroundColor;
    if (_hovered) {
        background.setAlphaF(qMin(1.0, background.alphaF() + 0.1));
    }
    const QRect square = buttonRect();
    p.setPen(Qt::NoPen);
    p.setBrush(background);
    p.drawRoundedRect(square, 8, 8);
    p.drawPixmap(square.topLeft() + QPoint(kPadding, kPadding), iconPixmap(IconName::close, _iconColor, _size, p.device()->devicePixelRatioF()));
    p.setFont(captionFont());
    p.setPen(QColor(0x80, 0x80, 0x80));
    p.drawText(QRect(0, square.bottom() + 1 + kCaptionGap, width(), height()), Qt::AlignHCenter | Qt::AlignTop,
               QStringLiteral("ESC"));
}

void EscCloseButton::enterEvent(QEnterEvent *)
{
    _hovered = true;
    update();
}

void EscCloseButton::leaveEvent(QEvent *)
{
    _hovered = false;
    update();
}

void EscCloseButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && buttonRect().contains(event->position().toPoint()) && _onTap) {
        _onTap();
    }
}

} // namespace qv

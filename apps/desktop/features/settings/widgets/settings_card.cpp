#include "apps/desktop/features/settings/widgets/settings_card.h"

#include "apps/desktop/features/settings/widgets/settings_text_colors.h"
#include "packages/theme/theme_data.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>
#include <QVBoxLayout>

namespace qv {

namespace {
constexpr int kCornerRadius = 8;
constexpr int kMinimumHeight = 54;
constexpr qreal kHoverOverlay = 0.07;

QColor blend(const QColor &base, qreal blackOpacity)
{
    // Black at `blackOpacity` painted over `base`, keeping the base's own opacity.
    QColor result = base;
    result.setRedF(base.redF() * (1 - blackOpacity));
    result.setGreenF(base.greenF() * (1 - blackOpacity));
    result.setBlueF(base.blueF() * (1 - blackOpacity));
    result.setAlphaF(base.alphaF() + blackOpacity * (1 - base.alphaF()));
    return result;
}
} // namespace

QColor settingsCardFill(const QWidget *context)
{
    // The theme carries no surface-container colours: the plain surface stands in.
    QColor fill = themeOf(context).colorScheme.surface;
    fill.setAlphaF(0.55f);
    return fill;
}

SettingsCard::SettingsCard(QWidget *content, std::function<void()> onTap, QWidget *parent)
    : QWidget(parent), _onTap(std::move(onTap)), _overlay(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("SettingsCard"));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setMinimumHeight(kMinimumHeight);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (content) {
        content->setParent(this);
        layout->addWidget(content);
    }
    _overlay->setDuration(100);
    _overlay->setStartValue(0.0);
    _overlay->setEndValue(0.0);
    connect(_overlay, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

QColor SettingsCard::fill() const
{
    const QVariant value = _overlay->currentValue();
    return blend(settingsCardFill(this), value.isValid() ? value.toReal() : 0.0);
}

void SettingsCard::animateTo(qreal overlay)
{
    const QVariant from = _overlay->currentValue().isValid() ? _overlay->currentValue() : QVariant(0.0);
    _overlay->stop();
    _overlay->setStartValue(from);
    _overlay->setEndValue(overlay);
    _overlay->start();
}

void SettingsCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill());
    p.drawRoundedRect(rect(), kCornerRadius, kCornerRadius);
}

void SettingsCard::enterEvent(QEnterEvent *)
{
    _hovered = true;
    animateTo(kHoverOverlay);
}

void SettingsCard::leaveEvent(QEvent *)
{
    _hovered = false;
    animateTo(0.0);
}

void SettingsCard::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap) {
        _onTap();
    }
}

SettingsEmptyState::SettingsEmptyState(IconName icon, const QString &title, const QString &description, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("SettingsEmptyState"));
    const ThemeDataContainer &theme = themeOf(parent);
    auto *iconLabel = new QLabel(this);
    showIcon(*iconLabel, icon, SettingsTextColors::secondary(parent), 34);
    auto *titleLabel = new QLabel(title, this);
    titleLabel->setObjectName(QStringLiteral("SettingsEmptyStateTitle"));
    TextStyle titleStyle = theme.typography[TextSlot::titleLarge];
    titleStyle.color = SettingsTextColors::primary(parent);
    applyTextStyle(titleLabel, titleStyle);
    auto *descriptionLabel = new QLabel(description, this);
    descriptionLabel->setObjectName(QStringLiteral("SettingsEmptyStateDescription"));
    descriptionLabel->setWordWrap(true);
    descriptionLabel->setAlignment(Qt::AlignCenter);
    TextStyle descriptionStyle = theme.typography[TextSlot::bodyMedium];
    descriptionStyle.color = SettingsTextColors::secondary(parent);
    applyTextStyle(descriptionLabel, descriptionStyle);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    layout->addSpacing(24);
    layout->addWidget(iconLabel, 0, Qt::AlignHCenter);
    layout->addSpacing(6);
    layout->addWidget(titleLabel, 0, Qt::AlignHCenter);
    layout->addSpacing(4);
    layout->addWidget(descriptionLabel);
}

void SettingsEmptyState::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(settingsCardFill(this));
    p.drawRoundedRect(rect(), kCornerRadius, kCornerRadius);
}

} // namespace qv

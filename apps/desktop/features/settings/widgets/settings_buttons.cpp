#include "apps/desktop/features/settings/widgets/settings_buttons.h"

#include "packages/common/widgets/icons.h"
#include "packages/common/widgets/keyboard_navigation.h"
#include "packages/theme/theme_data.h"

namespace qv {

SettingsAddButton::SettingsAddButton(const QString &label, std::function<void()> onPressed, QWidget *parent)
    : QPushButton(label, parent)
{
    setObjectName(QStringLiteral("SettingsAddButton"));
    setCursor(Qt::PointingHandCursor);
    setIcon(qv::icon(IconName::add, Qt::white, 16));
    setIconSize(QSize(16, 16));
    setMinimumHeight(40);
    TextStyle style = FixedTypeScaleStyle::tweak(themeOf(parent).typography[TextSlot::labelMedium], parent, std::nullopt, 700);
    style.color = Qt::white;
    applyTextStyle(this, style);
    setStyleSheet(QStringLiteral("QPushButton { background: black; color: white; border: none; border-radius: 10px;"
                                 " padding: 10px 18px; font-family: \"%1\"; font-size: %2px; font-weight: %3; }")
                      .arg(style.family)
                      .arg(style.size)
                      .arg(style.weight));
    pressOnEnter(this);
    setFocusRingRadius(this, 10);
    connect(this, &QPushButton::clicked, this, [onPressed = std::move(onPressed)] {
        if (onPressed) {
            onPressed();
        }
    });
}

SettingsIconButton::SettingsIconButton(IconName buttonIcon, const QString &tooltip, std::function<void()> onPressed,
                                       QWidget *parent)
    : QToolButton(parent)
{
    setObjectName(QStringLiteral("SettingsIconButton"));
    setFixedSize(32, 32);
    setIcon(qv::icon(buttonIcon, themeOf(parent).colorScheme.primary, 18));
    setIconSize(QSize(18, 18));
    setToolTip(tooltip);
    // An icon says nothing to a screen reader: the button is named by what its tooltip says.
    setAccessibleName(tooltip);
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 16px; background: transparent; padding: 0; }"
                                 " QToolButton:hover { background: rgba(0, 0, 0, 26); }"));
    setEnabled(bool(onPressed));
    pressOnEnter(this);
    setFocusRingRadius(this, 16);
    connect(this, &QToolButton::clicked, this, [onPressed = std::move(onPressed)] {
        if (onPressed) {
            onPressed();
        }
    });
}

} // namespace qv

#include "packages/theme/theme_data.h"

#include "packages/theme/fonts.h"

#include <QPushButton>
#include <QStyle>

namespace qv {

namespace {

QString css(const QColor &color)
{
    return color.alpha() == 255 ? color.name(QColor::HexRgb) : color.name(QColor::HexArgb);
}

// `overlay` laid over `base` at `opacity`: how a control shows hover and press.
QColor blend(const QColor &base, const QColor &overlay, qreal opacity)
{
    return QColor::fromRgbF(base.redF() + (overlay.redF() - base.redF()) * opacity,
                            base.greenF() + (overlay.greenF() - base.greenF()) * opacity,
                            base.blueF() + (overlay.blueF() - base.blueF()) * opacity);
}

// Style sheets draw whole pixels: a hairline of the design still shows as one.
int pixels(qreal width)
{
    return qMax(1, qRound(width));
}

QString fontRule(const TextStyle &style)
{
    return QStringLiteral("font-family: \"%1\"; font-size: %2px; font-weight: %3;")
        .arg(style.family)
        .arg(qRound(style.size))
        .arg(style.weight);
}

ThemeDataContainer base(const TypographyData &typography)
{
    ThemeDataContainer theme;
    theme.colors = ColorData::main();
    theme.colorScheme = theme.colors.buildColorScheme();
    theme.typography = typography;
    theme.buttons = ButtonStyleData::main(theme.colors);
    theme.card = CardStyleData::main(theme.colors);
    theme.divider = DividerStyleData{theme.colors.line, 0.5};
    theme.input = InputDecorationData::main(theme.colors, typography[TextSlot::bodyMedium]);
    // The accent stands out from the light grounds around every control (8.7:1 on white).
    theme.focusRing = FocusRingStyle{theme.colors.accent, 2, 2, 8};
    return theme;
}

} // namespace

ButtonStyleData ButtonStyleData::main(const ColorData &colors)
{
    ButtonStyleData data;
    data.filled = FilledButtonStyle{colors.accent, colors.surface, 50, 15};
    data.text = TextButtonStyle{colors.text, 50, 15, true};
    data.outlined = OutlinedButtonStyle{colors.text, colors.text, colors.line, 2, 50, 15};
    return data;
}

CardStyleData CardStyleData::main(const ColorData &colors)
{
    return CardStyleData{0, 15, colors.muted};
}

InputDecorationData InputDecorationData::main(const ColorData &colors, const TextStyle &bodyMedium)
{
    InputDecorationData data;
    data.labelStyle = bodyMedium;
    data.hintStyle = bodyMedium;
    data.borderColor = colors.line;
    return data;
}

ThemeDataContainer ThemeDataContainer::main()
{
    return base(TypographyData::mobile(ColorData::main()));
}

ThemeDataContainer ThemeDataContainer::desktop()
{
    ThemeDataContainer theme = base(TypographyData::desktop(ColorData::main()));
    theme.input.hintStyle.color = theme.colors.line;
    theme.buttons.filled = FilledButtonStyle{theme.colors.text, theme.colors.surface, 40, 10};
    // Outlined buttons keep the toolkit's own look apart from the corners.
    theme.buttons.outlined = OutlinedButtonStyle{theme.colorScheme.primary, theme.colorScheme.outline,
                                                 theme.colorScheme.outline, 1, 40, 10};
    theme.fixedTypeScale = true;
    return theme;
}

QPalette ThemeDataContainer::palette() const
{
    QPalette palette;
    const ColorScheme &s = colorScheme;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, s.background);
        palette.setColor(group, QPalette::WindowText, s.onBackground);
        palette.setColor(group, QPalette::Base, s.surface);
        palette.setColor(group, QPalette::AlternateBase, blend(s.surface, s.primary, 0.05));
        palette.setColor(group, QPalette::Text, s.onSurface);
        palette.setColor(group, QPalette::Button, s.surface);
        palette.setColor(group, QPalette::ButtonText, colors.text);
        palette.setColor(group, QPalette::BrightText, s.onPrimary);
        palette.setColor(group, QPalette::Highlight, s.secondary);
        palette.setColor(group, QPalette::HighlightedText, s.onSecondary);
        palette.setColor(group, QPalette::Link, s.secondary);
        palette.setColor(group, QPalette::PlaceholderText, input.hintStyle.color);
        palette.setColor(group, QPalette::ToolTipBase, s.surface);
        palette.setColor(group, QPalette::ToolTipText, s.onSurface);
        palette.setColor(group, QPalette::Mid, s.outline);
        palette.setColor(group, QPalette::Dark, s.primary);
        palette.setColor(group, QPalette::Light, s.surface);
    }
    palette.setColor(QPalette::Disabled, QPalette::Window, s.background);
    palette.setColor(QPalette::Disabled, QPalette::Base, s.surface);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, s.outline);
    }
    return palette;
}

QString ThemeDataContainer::styleSheet() const
{
    const TextStyle &buttonText = typography[TextSlot::labelLarge];
    const FilledButtonStyle &filled = buttons.filled;
    const TextButtonStyle &text = buttons.text;
    const OutlinedButtonStyle &outlined = buttons.outlined;
    const QColor hoverOnSurface = blend(colorScheme.surface, colors.text, 0.08);
    const QColor pressOnSurface = blend(colorScheme.surface, colors.text, 0.12);

    QString sheet;
    // The theme's focus ring shows the focus (FocusRingController); the platform's own
    // dotted rectangle would be drawn inside the control, on black buttons unseen.
    sheet += QStringLiteral("QAbstractButton, QComboBox { outline: none; }\n");
    sheet += QStringLiteral(
                 "QPushButton[variant=\"filled\"] { background-color: %1; color: %2; border: none; border-radius: %3px;"
                 " min-height: %4px; padding: 0px 20px; %5 }\n"
                 "QPushButton[variant=\"filled\"]:hover { background-color: %6; }\n"
                 "QPushButton[variant=\"filled\"]:pressed { background-color: %7; }\n"
                 "QPushButton[variant=\"filled\"]:disabled { background-color: %8; color: %9; }\n")
                 .arg(css(filled.background), css(filled.foreground))
                 .arg(filled.cornerRadius)
                 .arg(filled.minimumHeight)
                 .arg(fontRule(buttonText), css(blend(filled.background, filled.foreground, 0.08)),
                      css(blend(filled.background, filled.foreground, 0.12)), css(colorScheme.outline),
                      css(colorScheme.surface));
    sheet += QStringLiteral(
                 "QPushButton[variant=\"text\"] { background-color: transparent; color: %1; border: none; border-radius: %2px;"
                 " min-height: %3px; padding: 0px 12px; text-decoration: %4; %5 }\n"
                 "QPushButton[variant=\"text\"]:hover { background-color: %6; }\n"
                 "QPushButton[variant=\"text\"]:pressed { background-color: %7; }\n"
                 "QPushButton[variant=\"text\"]:disabled { color: %8; }\n")
                 .arg(css(text.foreground))
                 .arg(text.cornerRadius)
                 .arg(text.minimumHeight)
                 .arg(text.underlined ? QStringLiteral("underline") : QStringLiteral("none"), fontRule(buttonText),
                      css(hoverOnSurface), css(pressOnSurface),
                      // Faded like the other disabled controls: a disabled text button must not look pressable.
                      css(blend(colorScheme.surface, text.foreground, 0.38)));
    sheet += QStringLiteral(
                 "QPushButton[variant=\"outlined\"] { background-color: transparent; color: %1; border: %2px solid %3;"
                 " border-radius: %4px; min-height: %5px; padding: 0px 20px; %6 }\n"
                 "QPushButton[variant=\"outlined\"]:hover { background-color: %7; }\n"
                 "QPushButton[variant=\"outlined\"]:pressed { background-color: %8; }\n"
                 "QPushButton[variant=\"outlined\"]:disabled { border-color: %9; }\n")
                 .arg(css(outlined.foreground))
                 .arg(pixels(outlined.borderWidth))
                 .arg(css(outlined.border))
                 .arg(outlined.cornerRadius)
                 .arg(outlined.minimumHeight)
                 .arg(fontRule(buttonText), css(hoverOnSurface), css(pressOnSurface), css(outlined.disabledBorder));
    sheet += QStringLiteral(
                 "QLineEdit, QTextEdit, QPlainTextEdit { background-color: %1; color: %2; border: %3px solid %4;"
                 " border-radius: %5px; padding: 6px 10px; %6 }\n"
                 "QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus { border-color: %7; }\n")
                 .arg(css(colorScheme.surface), css(colorScheme.onSurface))
                 .arg(pixels(input.borderWidth))
                 .arg(css(input.borderColor))
                 .arg(input.cornerRadius)
                 .arg(fontRule(typography[TextSlot::bodyMedium]), css(colorScheme.primary));
    sheet += QStringLiteral("QFrame[variant=\"divider\"] { background-color: %1; border: none; min-height: %2px;"
                            " max-height: %2px; }\n")
                 .arg(css(divider.color))
                 .arg(pixels(divider.thickness));
    sheet += QStringLiteral("QFrame[variant=\"card\"] { background-color: %1; border: none; border-radius: %2px; }\n")
                 .arg(css(colorScheme.surface))
                 .arg(card.cornerRadius);
    // Windows opened over a themed view (dialogs) and scroll views draw on the theme's
    // surface rather than the platform's grey.
    sheet += QStringLiteral("QDialog { background-color: %1; }\n"
                            "QScrollArea, QScrollArea > QWidget, QScrollArea > QWidget > QWidget { background-color: transparent; }\n")
                 .arg(css(colorScheme.surface));
    sheet += QStringLiteral("QToolTip { background-color: %1; color: %2; border: 1px solid %3; padding: 4px; }\n")
                 .arg(css(colorScheme.surface), css(colorScheme.onSurface), css(colorScheme.outline));
    sheet += QStringLiteral(
                 "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }\n"
                 "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; }\n"
                 "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }\n"
                 "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }\n")
                 .arg(css(colorScheme.outline));
    return sheet;
}

ThemedRoot::ThemedRoot(ThemeDataContainer theme, QWidget *parent)
    : QWidget(parent), _theme(std::move(theme)), _focusRings(new FocusRingController(this))
{
    registerBundledFonts();
    setAutoFillBackground(true);
    setPalette(_theme.palette());
    setFont(_theme.typography[TextSlot::bodyMedium].font());
    setStyleSheet(_theme.styleSheet());
}

ThemedRoot::~ThemedRoot()
{
    // The views below go after this: their focus moving on must not reach a half-gone theme.
    delete _focusRings;
}

const ThemeDataContainer &themeOf(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (const auto *root = qobject_cast<const ThemedRoot *>(w)) {
            return root->theme();
        }
    }
    // Built once and never changed: views outside any themed tree draw in the desktop theme.
    static const ThemeDataContainer fallback = ThemeDataContainer::desktop();
    return fallback;
}

bool fixedTypeScale(const QWidget *widget)
{
    return themeOf(widget).fixedTypeScale;
}

TextStyle FixedTypeScaleStyle::tweak(const TextStyle &style, const QWidget *context, std::optional<qreal> fontSize,
                                     std::optional<int> fontWeight)
{
    if (fixedTypeScale(context)) {
        return style;
    }
    return style.copyWith(fontSize, fontWeight);
}

void applyTextStyle(QWidget *widget, const TextStyle &style)
{
    widget->setFont(style.font());
    QPalette palette = widget->palette();
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Active, role, style.color);
        palette.setColor(QPalette::Inactive, role, style.color);
    }
    widget->setPalette(palette);
}

void applyTextStyle(QWidget *widget, TextSlot slot)
{
    applyTextStyle(widget, themeOf(widget).typography[slot]);
}

void setButtonVariant(QPushButton *button, ButtonVariant variant)
{
    static constexpr const char *names[] = {"filled", "text", "outlined"};
    button->setProperty("variant", QString::fromLatin1(names[static_cast<int>(variant)]));
    button->setCursor(Qt::PointingHandCursor);
    // A property change alone does not make the style sheet look again.
    button->style()->unpolish(button);
    button->style()->polish(button);
}

} // namespace qv

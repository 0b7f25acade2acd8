#pragma once

#include "packages/theme/color_data.h"
#include "packages/theme/focus_ring.h"
#include "packages/theme/typography_data.h"

#include <QPalette>
#include <QString>
#include <QWidget>

#include <optional>

class QPushButton;

namespace qv {

// Size tokens; the design has none yet.
struct SizeData {};

struct FilledButtonStyle {
    QColor background;
    QColor foreground;
    int minimumHeight = 40;
    int cornerRadius = 10;
};

struct TextButtonStyle {
    QColor foreground;
    int minimumHeight = 50;
    int cornerRadius = 15;
    bool underlined = true;
};

struct OutlinedButtonStyle {
    QColor foreground;
    QColor border;
    QColor disabledBorder;
    qreal borderWidth = 2;
    int minimumHeight = 50;
    int cornerRadius = 15;
};

struct ButtonStyleData {
    FilledButtonStyle filled;
    TextButtonStyle text;
    OutlinedButtonStyle outlined;

    static ButtonStyleData main(const ColorData &colors);
};

struct CardStyleData {
    qreal elevation = 0;
    int cornerRadius = 15;
    QColor surfaceTint;

    static CardStyleData main(const ColorData &colors);
};

struct DividerStyleData {
    QColor color;
    qreal thickness = 0.5;
};

struct InputDecorationData {
    TextStyle labelStyle;
    TextStyle hintStyle;
    bool alwaysFloatLabel = true;
    bool dense = true;
    bool filled = false;
    int cornerRadius = 15;
    QColor borderColor;
    qreal borderWidth = 0.5;

    static InputDecorationData main(const ColorData &colors, const TextStyle &bodyMedium);
};

// Everything a screen draws with: colours, type scale and control styles, and how
// they become a Qt palette and style sheet. Two variants: desktop for the windows of
// the app, main (the base variant with the larger type scale) for the permissions screen.
struct ThemeDataContainer {
    ColorData colors;
    ColorScheme colorScheme;
    TypographyData typography;
    ButtonStyleData buttons;
    CardStyleData card;
    DividerStyleData divider;
    InputDecorationData input;
    FocusRingStyle focusRing;
    SizeData sizes;
    // Views keep their text sizes as the theme gives them (see FixedTypeScaleStyle).
    bool fixedTypeScale = false;

    static ThemeDataContainer desktop();
    static ThemeDataContainer main();

    QPalette palette() const;
    QString styleSheet() const;
};

// Hosts a tree of views in one theme: applies its palette, style sheet and body font,
// shows the keyboard focus with the theme's ring, and answers ThemeDataContainer lookups
// from below.
class ThemedRoot : public QWidget {
    Q_OBJECT

public:
    explicit ThemedRoot(ThemeDataContainer theme, QWidget *parent = nullptr);
    ~ThemedRoot() override;

    const ThemeDataContainer &theme() const { return _theme; }
    const FocusRingController &focusRings() const { return *_focusRings; }

private:
    ThemeDataContainer _theme;
    FocusRingController *_focusRings;
};

// The theme of the nearest ThemedRoot at or above `widget`; the desktop theme when there is none.
const ThemeDataContainer &themeOf(const QWidget *widget);

// Whether the theme at `widget` keeps text sizes fixed.
bool fixedTypeScale(const QWidget *widget);

struct FixedTypeScaleStyle {
    // Under a fixed type scale `style` unchanged; otherwise with the given size and weight.
    static TextStyle tweak(const TextStyle &style, const QWidget *context, std::optional<qreal> fontSize = std::nullopt,
                           std::optional<int> fontWeight = std::nullopt);
};

// Sets `widget`'s font and text colour to `style`.
void applyTextStyle(QWidget *widget, const TextStyle &style);
// The same with the slot of the theme at `widget` (which must be placed in its tree).
void applyTextStyle(QWidget *widget, TextSlot slot);

enum class ButtonVariant { filled, text, outlined };
// Marks a button as one of the theme's three button kinds; the style sheet draws it.
void setButtonVariant(QPushButton *button, ButtonVariant variant);

} // namespace qv

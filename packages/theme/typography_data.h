#pragma once

#include "packages/theme/color_data.h"

#include <QColor>
#include <QFont>
#include <QString>

#include <array>
#include <optional>

namespace qv {

// The family every text of the design is set in: the bundled geometric sans-serif
// (see fonts.h for why it is this one).
inline constexpr const char *kBrandFontFamily = "Manrope";

// The fifteen slots of the type scale.
enum class TextSlot {
    displayLarge,
    displayMedium,
    displaySmall,
    headlineLarge,
    headlineMedium,
    headlineSmall,
    titleLarge,
    titleMedium,
    titleSmall,
    bodyLarge,
    bodyMedium,
    bodySmall,
    labelLarge,
    labelMedium,
    labelSmall,
};
inline constexpr int kTextSlotCount = 15;

// One text style; sizes are logical pixels, weights CSS-like (100-900), the height a
// multiple of the size when the style sets one.
struct TextStyle {
    QString family;
    qreal size = 14;
    int weight = 400;
    QColor color;
    std::optional<qreal> height;

    QFont font() const;
    TextStyle copyWith(std::optional<qreal> newSize, std::optional<int> newWeight) const;

    friend bool operator==(const TextStyle &, const TextStyle &) = default;
};

// The type scale of one theme variant.
struct TypographyData {
    std::array<TextStyle, kTextSlotCount> styles;

    const TextStyle &operator[](TextSlot slot) const { return styles[static_cast<int>(slot)]; }
    TextStyle &operator[](TextSlot slot) { return styles[static_cast<int>(slot)]; }

    // The desktop scale: compact sizes, display slots in the system's own font.
    static TypographyData desktop(const ColorData &colors);
    // The base scale with the larger sizes.
    static TypographyData mobile(const ColorData &colors);
};

} // namespace qv

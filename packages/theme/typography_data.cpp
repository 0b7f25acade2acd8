#include "packages/theme/typography_data.h"

#include <QFontDatabase>

namespace qv {

namespace {

QFont::Weight toQtWeight(int weight)
{
    // Qt's weights are the CSS values; anything in between rounds to the nearest step.
    const int stepped = qBound(100, (weight + 50) / 100 * 100, 900);
    return static_cast<QFont::Weight>(stepped);
}

TextStyle brand(qreal size, int weight, const QColor &color)
{
    return TextStyle{QString::fromLatin1(kBrandFontFamily), size, weight, color, std::nullopt};
}

} // namespace

QFont TextStyle::font() const
{
    QFont font(family);
    font.setPixelSize(qRound(size));
    font.setWeight(toQtWeight(weight));
    return font;
}

TextStyle TextStyle::copyWith(std::optional<qreal> newSize, std::optional<int> newWeight) const
{
    TextStyle copy = *this;
    if (newSize) {
        copy.size = *newSize;
    }
    if (newWeight) {
        copy.weight = *newWeight;
    }
    return copy;
}

TypographyData TypographyData::desktop(const ColorData &colors)
{
    // The display slots use the platform's own interface font.
    const QString systemFamily = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    const TextStyle display{systemFamily, 20, 700, colors.text, 1.2};
    const TextStyle heading = brand(20, 600, colors.text);
    const TextStyle label = brand(12, 500, colors.muted);
    const TextStyle body = brand(14, 400, colors.text);
    const TextStyle small = brand(13, 300, colors.muted);

    TypographyData data;
    using S = TextSlot;
    for (S slot : {S::displayLarge, S::displayMedium, S::displaySmall}) {
        data[slot] = display;
    }
    for (S slot : {S::headlineLarge, S::headlineMedium, S::headlineSmall, S::titleLarge, S::titleMedium}) {
        data[slot] = heading;
    }
    for (S slot : {S::titleSmall, S::labelLarge, S::labelMedium}) {
        data[slot] = label;
    }
    for (S slot : {S::bodyLarge, S::bodyMedium}) {
        data[slot] = body;
    }
    for (S slot : {S::bodySmall, S::labelSmall}) {
        data[slot] = small;
    }
    return data;
}

TypographyData TypographyData::mobile(const ColorData &colors)
{
    TypographyData data;
    using S = TextSlot;
    data[S::displayLarge] = brand(44, 400, colors.text);
    // The toolkit's own defaults for the two slots the design leaves alone.
    data[S::displayMedium] = brand(45, 400, colors.text);
    data[S::displaySmall] = brand(36, 400, colors.text);
    data[S::headlineLarge] = brand(32, 400, colors.text);
    data[S::headlineMedium] = brand(24, 400, colors.text);
    data[S::headlineSmall] = brand(19, 400, colors.text);
    data[S::titleLarge] = brand(36, 700, colors.text);
    data[S::titleMedium] = brand(24, 600, colors.text);
    data[S::titleSmall] = brand(19, 600, colors.text);
    data[S::bodyLarge] = brand(20, 400, colors.text);
    data[S::bodyMedium] = brand(16, 400, colors.text);
    data[S::bodySmall] = brand(12, 400, colors.muted);
    data[S::labelLarge] = brand(16, 700, colors.muted);
    data[S::labelMedium] = brand(14, 500, colors.line);
    data[S::labelSmall] = brand(10, 400, colors.line);
    return data;
}

} // namespace qv

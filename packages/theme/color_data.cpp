#include "packages/theme/color_data.h"

namespace qv {

ColorData ColorData::main()
{
    return ColorData{
        .surface = QColor(0xFF, 0xFF, 0xFF),
        .text = QColor(0x00, 0x00, 0x00),
        .accent = QColor(0x42, 0x35, 0xB5),
        .alert = QColor(0xFC, 0x64, 0x2D),
        .muted = QColor(0x48, 0x48, 0x48),
        .line = QColor(0xB5, 0xB5, 0xB5),
    };
}

ColorScheme ColorData::buildColorScheme() const
{
    return ColorScheme{
        .primary = muted,
        .onPrimary = surface,
        .secondary = accent,
        .onSecondary = surface,
        .error = alert,
        .onError = alert,
        .surface = surface,
        .onSurface = text,
        .tertiary = line,
        .onTertiary = text,
        .outline = line,
        .background = surface,
        .onBackground = text,
    };
}

} // namespace qv

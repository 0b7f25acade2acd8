#include "apps/desktop/features/settings/widgets/settings_text_colors.h"

#include "packages/theme/theme_data.h"

namespace qv {

QColor SettingsTextColors::primary(const QWidget *context)
{
    const QColor color = themeOf(context).typography[TextSlot::labelLarge].color;
    return color.isValid() ? color : QColor::fromRgba(0xFF484848);
}

QColor SettingsTextColors::secondary(const QWidget *context)
{
    QColor color = primary(context);
    color.setAlphaF(0.72f);
    return color;
}

} // namespace qv

#pragma once

#include <QColor>

class QWidget;

namespace qv {

// The two text colours every settings control uses.
struct SettingsTextColors {
    // The theme's large label colour, or a dark grey when that style has none.
    static QColor primary(const QWidget *context);
    // The primary colour at 72 % opacity.
    static QColor secondary(const QWidget *context);
};

} // namespace qv

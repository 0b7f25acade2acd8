#include "packages/common/widgets/fitting_font.h"

namespace qv {

std::optional<int> pixelSizeToFit(const QFont &font, int smallest, int available,
                                  const std::function<int(const QFont &)> &widthAt)
{
    QFont trial = font;
    const int natural = widthAt(font);
    if (natural <= available) {
        return font.pixelSize();
    }
    // Widths grow about in proportion to the size: start near the answer, then step down.
    int size = qMax(smallest, qMin(font.pixelSize() - 1, font.pixelSize() * available / qMax(1, natural)));
    trial.setPixelSize(size);
    while (size > smallest && widthAt(trial) > available) {
        trial.setPixelSize(--size);
    }
    if (widthAt(trial) > available) {
        return std::nullopt;
    }
    return size;
}

} // namespace qv

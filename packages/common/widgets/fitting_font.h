#pragma once

#include <QFont>

#include <functional>
#include <optional>

namespace qv {

// The largest pixel size from `font`'s own down to `smallest` at which `widthAt` (the
// width the text needs in a font) stays within `available`; none when even `smallest`
// needs more.
std::optional<int> pixelSizeToFit(const QFont &font, int smallest, int available,
                                  const std::function<int(const QFont &)> &widthAt);

} // namespace qv

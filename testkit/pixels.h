#pragma once

// What screenshot tests compare: the colour of a region and where a text's ink lies,
// instead of whole pictures.

#include <QColor>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qv::test {

// Each channel within `tolerance` of the colour (alpha left aside).
inline bool near(QRgb pixel, const QColor &colour, int tolerance = 8)
{
    return std::abs(qRed(pixel) - colour.red()) <= tolerance && std::abs(qGreen(pixel) - colour.green()) <= tolerance
        && std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}

// The share, 0 to 1, of the pixels in `area` (cut to the image) near `colour`.
inline double shareOf(const QImage &image, const QRect &area, const QColor &colour, int tolerance = 8)
{
    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
    const QRect inside = area.intersected(pixels.rect());
    if (inside.isEmpty()) {
        return 0.0;
    }
    qint64 count = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            count += near(pixels.pixel(x, y), colour, tolerance) ? 1 : 0;
        }
    }
    return double(count) / (qint64(inside.width()) * inside.height());
}

// The bounding box of the pixels in `area` that stand out from `background`: a text's
// or an icon's ink. Empty when nothing does.
inline QRect inkBox(const QImage &image, const QRect &area, const QColor &background, int tolerance = 40)
{
    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
    const QRect inside = area.intersected(pixels.rect());
    QRect box;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            if (!near(pixels.pixel(x, y), background, tolerance)) {
                box = box.united(QRect(x, y, 1, 1));
            }
        }
    }
    return box;
}

// The bounding box of the pixels in `area` near `colour`: where a text or an icon of that
// colour lies. Empty when there are none.
inline QRect colourBox(const QImage &image, const QRect &area, const QColor &colour, int tolerance = 40)
{
    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
    const QRect inside = area.intersected(pixels.rect());
    QRect box;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            if (near(pixels.pixel(x, y), colour, tolerance)) {
                box = box.united(QRect(x, y, 1, 1));
            }
        }
    }
    return box;
}

// How many lines of ink `area` holds: runs of rows with a pixel that stands out from
// `background`, apart by rows without.
inline int inkLines(const QImage &image, const QRect &area, const QColor &background, int tolerance = 40)
{
    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
    const QRect inside = area.intersected(pixels.rect());
    int lines = 0;
    bool inLine = false;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        bool ink = false;
        for (int x = inside.left(); x <= inside.right() && !ink; ++x) {
            ink = !near(pixels.pixel(x, y), background, tolerance);
        }
        lines += ink && !inLine ? 1 : 0;
        inLine = ink;
    }
    return lines;
}

// The relative luminance of a colour, 0 (black) to 1 (white), as contrast rules measure it.
inline double luminance(const QColor &colour)
{
    const auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

// The contrast ratio of two colours, 1 (the same) to 21 (black on white).
inline double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How a frame drawn around `control` stands out from what was there without it: along the
// middle of each side, at every position the pixel of the band up to `reach` pixels outside
// the control that contrasts most with the same pixel of `before`; the least of those.
// A frame that leaves a gap anywhere on the sides gives about 1.
inline double frameContrast(const QImage &after, const QImage &before, const QRect &control, int reach)
{
    const QImage a = after.convertToFormat(QImage::Format_ARGB32);
    const QImage b = before.convertToFormat(QImage::Format_ARGB32);
    const auto best = [&](QPoint edge, QPoint outward) {
        double most = 1.0;
        for (int d = 1; d <= reach; ++d) {
            const QPoint at = edge + outward * d;
            if (a.rect().contains(at) && b.rect().contains(at)) {
                most = std::max(most, contrast(QColor(a.pixel(at)), QColor(b.pixel(at))));
            }
        }
        return most;
    };
    double least = 21.0;
    const int insetX = control.width() / 5;
    const int insetY = control.height() / 5;
    for (int x = control.left() + insetX; x <= control.right() - insetX; ++x) {
        least = std::min({least, best(QPoint(x, control.top()), QPoint(0, -1)),
                          best(QPoint(x, control.bottom()), QPoint(0, 1))});
    }
    for (int y = control.top() + insetY; y <= control.bottom() - insetY; ++y) {
        least = std::min({least, best(QPoint(control.left(), y), QPoint(-1, 0)),
                          best(QPoint(control.right(), y), QPoint(1, 0))});
    }
    return least;
}

} // namespace qv::test

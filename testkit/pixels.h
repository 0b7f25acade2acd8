#pragma once

// What screenshot tests compare: the colour of a region and where a text's ink lies,
// instead of whole pictures.

#include <QColor>
#include <QImage>
#include <QRect>

#include <algorithm>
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

} // namespace qv::test

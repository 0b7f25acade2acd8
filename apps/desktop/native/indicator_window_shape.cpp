#include "apps/desktop/native/indicator_window_shape.h"

#include <QBackingStore>
#include <QEvent>
#include <QImage>
#include <QPaintEvent>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace qv {

namespace {

// How long after a repaint the drawn outline follows; level bars repaint every 25 ms,
// but the outline changes only with the pill's size and place.
constexpr auto kOutlineDelay = std::chrono::milliseconds(100);
// Pixels fainter than this (soft shadows, the faint edge of anti-aliasing) would be
// drawn as dark smudges without a compositor: they are left out.
constexpr int kDrawnAlpha = 128;

// Whether a row of 32-bit pixels with the alpha in the top byte has a drawn pixel.
// Nearly every row of the screen-sized window is empty: with the threshold at 128 a
// drawn pixel is one whose top bit is set, so the row is tested eight bytes at a time.
static_assert(kDrawnAlpha == 128, "the row test looks at the alpha's top bit");
bool indicatorRowIsDrawn(const quint32 *line, int width)
{
    quint64 any = 0;
    int x = 0;
    for (; x + 2 <= width; x += 2) {
        quint64 pair;
        std::memcpy(&pair, line + x, sizeof pair);
        any |= pair;
    }
    for (; x < width; ++x) {
        any |= line[x];
    }
    return (any & 0x8000000080000000ULL) != 0;
}

// The window system's pixels covering a rectangle of the window's logical ones: the
// one place where the clickable area, which Qt and the app give in points, meets the
// shapes the server keeps in device pixels.
QRegion devicePixelsOf(const QWindow &window, const QRectF &area)
{
    const QRectF logical = area.normalized();
    if (logical.isEmpty()) {
        return QRegion();
    }
    const qreal ratio = window.devicePixelRatio();
    return QRegion(QRectF(logical.topLeft() * ratio, logical.size() * ratio).toAlignedRect());
}

} // namespace

IndicatorWindowShape::IndicatorWindowShape(QWidget &window, std::unique_ptr<platform::WindowShape> shape, Clock &clock)
    : QObject(&window)
    , _window(window)
    , _shape(std::move(shape))
    , _clock(clock)
{
    setObjectName(QStringLiteral("indicator-window-shape"));
    watchPaints(_window);
}

void IndicatorWindowShape::watchPaints(QObject &object)
{
    // Every widget of the window, as it comes: each paints only its own part, and an
    // opaque one is left out of the paints of the widgets under it.
    object.installEventFilter(this);
    for (QObject *child : object.children()) {
        if (child->isWidgetType()) {
            watchPaints(*child);
        }
    }
}

IndicatorWindowShape *IndicatorWindowShape::attach(QWidget &window, Clock &clock)
{
    if (IndicatorWindowShape *existing = of(window)) {
        return existing;
    }
    std::unique_ptr<platform::WindowShape> shape = platform::makeWindowShape();
    if (!shape) {
        return nullptr;
    }
    return new IndicatorWindowShape(window, std::move(shape), clock);
}

IndicatorWindowShape *IndicatorWindowShape::of(const QWidget &window)
{
    return window.findChild<IndicatorWindowShape *>(QStringLiteral("indicator-window-shape"), Qt::FindDirectChildrenOnly);
}

void IndicatorWindowShape::setClickableArea(const QRectF &area)
{
    _clickableArea = area;
    applyInput();
}

void IndicatorWindowShape::apply()
{
    _window.winId();
    applyInput();
    if (QWindow *handle = _window.windowHandle(); handle && !_stackingWatch) {
        _stackingWatch = _shape->watchStacking(*handle, [this] { keepAbove(); });
    }
    if (QWindow *handle = _window.windowHandle(); handle && handle != _scaleWatched) {
        // On another display the same points are other pixels: the shapes are taken anew.
        _scaleWatched = handle;
        connect(handle, &QWindow::screenChanged, this, [this] {
            _readWhole = true;
            applyInput();
            scheduleOutline();
        });
    }
    if (QWindow *handle = _window.windowHandle(); handle && !_outline && !_shape->compositing(*handle)) {
        // Nothing is painted yet: only one pixel shows until the first paint says where
        // the pill is (a window with no visible pixel at all would never be exposed).
        _outline = QRegion(0, 0, 1, 1);
        _shape->setBoundingRegion(*handle, *_outline);
    }
    scheduleOutline();
}

void IndicatorWindowShape::keepAbove()
{
    if (QWindow *handle = _window.windowHandle(); handle && _window.isVisible()) {
        _shape->keepAbove(*handle);
    }
}

void IndicatorWindowShape::applyInput()
{
    QWindow *handle = _window.windowHandle();
    if (!handle) {
        return;
    }
    // An empty or inverted rectangle takes no clicks at all.
    _shape->setInputRegion(*handle, devicePixelsOf(*handle, _clickableArea));
}

bool IndicatorWindowShape::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == &_window) {
        switch (event->type()) {
        case QEvent::Resize:
            // The area was cut to the old size.
            _readWhole = true;
            applyInput();
            scheduleOutline();
            break;
        case QEvent::UpdateRequest:
            scheduleOutline();
            break;
        default:
            break;
        }
    }
    if (event->type() == QEvent::Paint) {
        // Widgets in windows of their own paint elsewhere.
        auto *widget = static_cast<QWidget *>(watched);
        const QRect area = static_cast<QPaintEvent *>(event)->region().boundingRect();
        if (widget == &_window) {
            _repainted |= area;
        } else if (_window.isAncestorOf(widget)) {
            _repainted |= QRect(widget->mapTo(&_window, area.topLeft()), area.size());
        }
    } else if (event->type() == QEvent::ChildAdded) {
        if (QObject *child = static_cast<QChildEvent *>(event)->child(); child->isWidgetType()) {
            watchPaints(*child);
        }
    }
    return QObject::eventFilter(watched, event);
}

void IndicatorWindowShape::scheduleOutline()
{
    if (_outlineTimer.isActive()) {
        return;
    }
    _outlineTimer = _clock.oneShot(kOutlineDelay, [this] { updateOutline(); });
}

void IndicatorWindowShape::updateOutline()
{
    QWindow *handle = _window.windowHandle();
    if (!handle) {
        return;
    }
    if (_shape->compositing(*handle)) {
        if (_outline) {
            _outline.reset();
            _shape->clearBoundingRegion(*handle);
        }
        return;
    }
    // Pixels change only where the window was painted since the last look: the rest of
    // the outline stands (the window is read whole after a resize and at the start).
    const QRect repainted = std::exchange(_repainted, QRect());
    const bool whole = std::exchange(_readWhole, false) || !_outline;
    if (!whole && repainted.isEmpty()) {
        return;
    }
    std::optional<QRegion> painted = paintedRegion(_window, whole ? QRect() : repainted);
    if (!painted) {
        // The pixels cannot be read: the pill's area at least is drawn.
        painted = devicePixelsOf(*handle, _clickableArea);
    } else if (!whole) {
        painted = _outline->subtracted(devicePixelsOf(*handle, repainted)).united(*painted);
    }
    if (painted != _outline) {
        _outline = painted;
        _shape->setBoundingRegion(*handle, *_outline);
    }
}

std::optional<QRegion> IndicatorWindowShape::paintedRegion(QWidget &window, const QRect &area)
{
    QBackingStore *store = window.backingStore();
    QPaintDevice *device = store ? store->paintDevice() : nullptr;
    if (!device || device->devType() != QInternal::Image) {
        return std::nullopt;
    }
    const QImage &image = *static_cast<const QImage *>(device);
    if (!image.hasAlphaChannel() || image.depth() != 32) {
        return std::nullopt;
    }
    const qreal ratio = image.devicePixelRatio() > 0 ? image.devicePixelRatio() : 1.0;
    // Runs of drawn pixels per row; equal rows in a row make one band of rectangles.
    std::vector<QRect> rects;
    std::vector<std::pair<int, int>> previous;
    std::vector<std::pair<int, int>> runs;
    qsizetype bandStart = 0;
    int bandTop = 0;
    const auto closeBand = [&](int bottom) {
        for (qsizetype i = bandStart; i < qsizetype(rects.size()); ++i) {
            rects[i].setBottom(bottom);
        }
    };
    // The part of the image to read, in its pixels.
    QRect pixels = image.rect();
    if (!area.isNull()) {
        pixels &= QRectF(area.x() * ratio, area.y() * ratio, area.width() * ratio, area.height() * ratio).toAlignedRect();
    }
    const int left = pixels.left();
    const int xEnd = pixels.right() + 1;
    const int top = pixels.top();
    const int yEnd = pixels.bottom() + 1;
    const uchar *bits = image.constBits();
    const qsizetype stride = image.bytesPerLine();
    bandTop = top;
    for (int y = top; y < yEnd; ++y) {
        runs.clear();
        const auto *line = reinterpret_cast<const quint32 *>(bits + y * stride);
        int x = indicatorRowIsDrawn(line + left, xEnd - left) ? left : xEnd;
        while (x < xEnd) {
            while (x < xEnd && int(line[x] >> 24) < kDrawnAlpha) {
                ++x;
            }
            const int start = x;
            while (x < xEnd && int(line[x] >> 24) >= kDrawnAlpha) {
                ++x;
            }
            if (x > start) {
                runs.emplace_back(start, x);
            }
        }
        if (runs != previous) {
            closeBand(y - 1);
            bandStart = qsizetype(rects.size());
            bandTop = y;
            for (const auto &[start, end] : runs) {
                rects.emplace_back(QPoint(start, bandTop), QPoint(end - 1, bandTop));
            }
            previous = runs;
        }
    }
    closeBand(yEnd - 1);
    // The image's pixels are the window's own: the region stays in them.
    QRegion region;
    region.setRects(rects.data(), int(rects.size()));
    return region;
}

} // namespace qv

#include "packages/crash_reporting/replay_recorder.h"

#include "runtime/async/clock.h"

#include <QApplication>
#include <QBuffer>
#include <QEvent>
#include <QImageWriter>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QTextItem>
#include <QWidget>
#include <QtDebug>

#include <utility>

namespace qv::crash {

namespace {

// A QImage whose metrics a paint device can answer with.
class MetricImage : public QImage {
public:
    using QImage::QImage;
    int metricOf(PaintDeviceMetric metric) const { return QImage::metric(metric); }
};

// Paints everything a widget draws into an image, except text and images: those become
// opaque blocks of their size. It sits under QPainter as the device's engine, so no
// widget (standard or custom-drawn, or one that draws a cached pixmap of text) gets
// past it. Clips (the painter's and the one of the widget being drawn) are kept in
// device coordinates and applied before each drawing.
class MaskingPaintEngine final : public QPaintEngine {
public:
    explicit MaskingPaintEngine(QImage &target) : QPaintEngine(AllFeatures), _target(target) {}

    bool begin(QPaintDevice *) override
    {
        _stateClip = {};
        _hasStateClip = false;
        _clipEnabled = false;
        _appliedSystemClip = {};
        _clipDirty = true;
        return _painter.begin(&_target);
    }
    bool end() override { return _painter.end(); }
    Type type() const override { return User; }

    void updateState(const QPaintEngineState &state) override
    {
        const DirtyFlags flags = state.state();
        if (flags & DirtyTransform) {
            _painter.setTransform(state.transform());
        }
        if (flags & DirtyPen) {
            _painter.setPen(state.pen());
        }
        if (flags & DirtyBrush) {
            _painter.setBrush(state.brush());
        }
        if (flags & DirtyBrushOrigin) {
            _painter.setBrushOrigin(state.brushOrigin());
        }
        if (flags & DirtyFont) {
            _painter.setFont(state.font());
        }
        if (flags & DirtyBackground) {
            _painter.setBackground(state.backgroundBrush());
        }
        if (flags & DirtyBackgroundMode) {
            _painter.setBackgroundMode(state.backgroundMode());
        }
        if (flags & DirtyHints) {
            _painter.setRenderHints(_painter.renderHints(), false);
            _painter.setRenderHints(state.renderHints(), true);
        }
        if (flags & DirtyCompositionMode) {
            _painter.setCompositionMode(state.compositionMode());
        }
        if (flags & DirtyOpacity) {
            _painter.setOpacity(state.opacity());
        }
        if (flags & DirtyClipEnabled) {
            _clipEnabled = state.isClipEnabled();
            _clipDirty = true;
        }
        if (flags & DirtyClipRegion) {
            QPainterPath path;
            path.addRegion(state.clipRegion());
            combineClip(state.transform().map(path), state.clipOperation());
        }
        if (flags & DirtyClipPath) {
            combineClip(state.transform().map(state.clipPath()), state.clipOperation());
        }
    }

    // Text and images: a block where they would be.
    void drawTextItem(const QPointF &point, const QTextItem &text) override
    {
        mask(QRectF(point.x(), point.y() - text.ascent(), text.width(), text.ascent() + text.descent()));
    }
    void drawPixmap(const QRectF &rect, const QPixmap &, const QRectF &) override { mask(rect); }
    void drawImage(const QRectF &rect, const QImage &, const QRectF &, Qt::ImageConversionFlags) override
    {
        mask(rect);
    }
    void drawTiledPixmap(const QRectF &rect, const QPixmap &, const QPointF &) override { mask(rect); }

    // Shapes as they are.
    void drawRects(const QRectF *rects, int count) override
    {
        applyClip();
        _painter.drawRects(rects, count);
    }
    void drawLines(const QLineF *lines, int count) override
    {
        applyClip();
        _painter.drawLines(lines, count);
    }
    void drawEllipse(const QRectF &rect) override
    {
        applyClip();
        _painter.drawEllipse(rect);
    }
    void drawPath(const QPainterPath &path) override
    {
        applyClip();
        _painter.drawPath(path);
    }
    void drawPoints(const QPointF *points, int count) override
    {
        applyClip();
        _painter.drawPoints(points, count);
    }
    void drawPolygon(const QPointF *points, int count, PolygonDrawMode mode) override
    {
        applyClip();
        switch (mode) {
        case PolylineMode:
            _painter.drawPolyline(points, count);
            break;
        case ConvexMode:
            _painter.drawConvexPolygon(points, count);
            break;
        case WindingMode:
            _painter.drawPolygon(points, count, Qt::WindingFill);
            break;
        case OddEvenMode:
            _painter.drawPolygon(points, count, Qt::OddEvenFill);
            break;
        }
    }

private:
    void mask(const QRectF &rect)
    {
        applyClip();
        const qreal opacity = _painter.opacity();
        const QPainter::CompositionMode composition = _painter.compositionMode();
        _painter.setOpacity(1.0);
        _painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        _painter.fillRect(rect, QColor::fromRgb(kReplayMaskColor));
        _painter.setCompositionMode(composition);
        _painter.setOpacity(opacity);
    }

    void combineClip(const QPainterPath &deviceClip, Qt::ClipOperation operation)
    {
        switch (operation) {
        case Qt::NoClip:
            _hasStateClip = false;
            _stateClip = {};
            break;
        case Qt::ReplaceClip:
            _hasStateClip = true;
            _stateClip = deviceClip;
            break;
        case Qt::IntersectClip:
            _stateClip = _hasStateClip ? _stateClip.intersected(deviceClip) : deviceClip;
            _hasStateClip = true;
            break;
        }
        _clipDirty = true;
    }

    void applyClip()
    {
        const QRegion system = systemClip();
        if (!_clipDirty && system == _appliedSystemClip) {
            return;
        }
        _appliedSystemClip = system;
        _clipDirty = false;
        bool clipped = false;
        QPainterPath clip;
        if (_clipEnabled && _hasStateClip) {
            clip = _stateClip;
            clipped = true;
        }
        if (!system.isEmpty()) {
            QPainterPath systemPath;
            systemPath.addRegion(system);
            clip = clipped ? clip.intersected(systemPath) : systemPath;
            clipped = true;
        }
        const QTransform transform = _painter.transform();
        _painter.resetTransform();
        if (clipped) {
            _painter.setClipPath(clip);
        } else {
            _painter.setClipping(false);
        }
        _painter.setTransform(transform);
    }

    QImage &_target;
    QPainter _painter;
    QPainterPath _stateClip;
    bool _hasStateClip = false;
    bool _clipEnabled = false;
    QRegion _appliedSystemClip;
    bool _clipDirty = true;
};

// The paint device the widgets are rendered on: an image's size and resolution, and
// the masking engine in front of the image.
class MaskingDevice final : public QPaintDevice {
public:
    MaskingDevice(QSize size, int dotsPerMeter)
        : _image(size, QImage::Format_RGB32), _engine(std::make_unique<MaskingPaintEngine>(_image))
    {
        _image.setDotsPerMeterX(dotsPerMeter);
        _image.setDotsPerMeterY(dotsPerMeter);
    }
    ~MaskingDevice() override = default;

    QPaintEngine *paintEngine() const override { return _engine.get(); }
    QImage &image() { return _image; }

protected:
    int metric(PaintDeviceMetric metric) const override { return _image.metricOf(metric); }

private:
    MetricImage _image;
    std::unique_ptr<MaskingPaintEngine> _engine;
};

QByteArray encodeJpeg(const QImage &image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(image)) {
        // Said once: without Qt's JPEG writer the replay stays empty.
        static bool said = false;
        if (!std::exchange(said, true)) {
            qWarning("[SessionReplay] Cannot encode a frame: %s", qUtf8Printable(writer.errorString()));
        }
        return {};
    }
    return bytes;
}

} // namespace

QImage renderMaskedWindow(QWidget *window, double scale)
{
    const QSize size = (QSizeF(window->size()) * scale).toSize().expandedTo(QSize(1, 1));
    const int dotsPerMeter = qRound(window->logicalDpiX() / 0.0254);
    MaskingDevice device(size, dotsPerMeter);
    device.image().fill(window->palette().color(QPalette::Window));
    QPainter painter(&device);
    painter.scale(scale, scale);
    window->render(&painter, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    // The window's own dialogs and popups, where they stand over it.
    const QList<QWidget *> topLevels = QApplication::topLevelWidgets();
    for (QWidget *widget : topLevels) {
        if (widget == window || !widget->isVisible() || !widget->parentWidget() ||
            widget->parentWidget()->window() != window) {
            continue;
        }
        const QPoint offset = widget->mapToGlobal(QPoint()) - window->mapToGlobal(QPoint());
        widget->render(&painter, offset, QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    }
    painter.end();
    return device.image();
}

ReplayRecorder::ReplayRecorder(WindowProvider window, Clock &clock) : ReplayRecorder(std::move(window), clock, Settings{})
{
}

ReplayRecorder::ReplayRecorder(WindowProvider window, Clock &clock, Settings settings)
    : _window(std::move(window)), _clock(clock), _settings(settings)
{
    _timer.setSingleShot(true);
    _timer.setTimerType(Qt::CoarseTimer);
    connect(&_timer, &QTimer::timeout, this, [this] { onTimer(); });
}

ReplayRecorder::~ReplayRecorder() = default;

void ReplayRecorder::start()
{
    _running = true;
    _changed = true;
    schedule();
}

void ReplayRecorder::stop()
{
    _running = false;
    _timer.stop();
}

void ReplayRecorder::schedule()
{
    if (!_running || _timer.isActive()) {
        return;
    }
    const auto since = _clock.now() - _lastFrame;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(_settings.interval - since);
    _timer.start(std::max(std::chrono::milliseconds(0), std::min(wait, _settings.interval)));
}

void ReplayRecorder::onTimer()
{
    QWidget *window = _window ? _window() : nullptr;
    if (window != _watched) {
        if (_watched) {
            _watched->removeEventFilter(this);
        }
        _watched = window;
        if (window) {
            window->installEventFilter(this);
        }
        _changed = true;
    }
    if (_changed && captureFrame()) {
        _changed = false;
    }
    // Until there is a window to watch, look for it once per interval; then its repaints
    // ask for the next frame.
    if (!_watched) {
        schedule();
    }
}

bool ReplayRecorder::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _watched) {
        switch (event->type()) {
        case QEvent::UpdateRequest:
        case QEvent::Show:
        case QEvent::Resize:
        case QEvent::WindowStateChange:
        case QEvent::ChildAdded:
        case QEvent::ChildRemoved:
            _changed = true;
            schedule();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

bool ReplayRecorder::captureFrame()
{
    QWidget *window = _window ? _window() : nullptr;
    if (!window || !window->isVisible() || window->isMinimized() || window->width() <= 0) {
        return false;
    }
    const double scale = std::min(1.0, double(_settings.maxWidth) / window->width());
    ReplayFrame frame;
    frame.timestamp = _clock.now();
    const QImage image = renderMaskedWindow(window, scale);
    frame.size = image.size();
    frame.jpeg = encodeJpeg(image, _settings.jpegQuality);
    if (frame.jpeg.isEmpty() || frame.jpeg.size() > _settings.maxBytes) {
        return false;
    }
    _bytes += frame.jpeg.size();
    _lastFrame = frame.timestamp;
    _frames.push_back(std::move(frame));
    trim();
    return true;
}

void ReplayRecorder::trim()
{
    const auto oldest = _clock.now() - _settings.window;
    // The newest frame is kept at any age: it is what the window still shows.
    while (_frames.size() > 1 && (_bytes > _settings.maxBytes || _frames.front().timestamp < oldest)) {
        _bytes -= _frames.front().jpeg.size();
        _frames.pop_front();
    }
}

std::vector<ReplayFrame> ReplayRecorder::takeFrames()
{
    trim();
    std::vector<ReplayFrame> frames(std::make_move_iterator(_frames.begin()), std::make_move_iterator(_frames.end()));
    _frames.clear();
    _bytes = 0;
    return frames;
}

} // namespace qv::crash

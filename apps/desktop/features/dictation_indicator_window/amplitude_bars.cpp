#include "apps/desktop/features/dictation_indicator_window/amplitude_bars.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {
constexpr std::chrono::milliseconds kBarEasing{240};
// The bars are a few pixels tall and move on every level report while the user speaks:
// 30 frames a second show their easing smoothly at half the drawing of the pill's others.
constexpr std::chrono::milliseconds kBarFrame{33};
constexpr std::chrono::milliseconds kTurn{1400};
} // namespace

AmplitudeBarsPainter::AmplitudeBarsPainter(Clock &clock, std::function<void()> onFrame)
    : _clock(clock), _onFrame(std::move(onFrame))
{
}

std::array<double, AmplitudeBarsPainter::kBarCount> AmplitudeBarsPainter::levelsOf(const QList<double> &amplitudes)
{
    std::array<double, kBarCount> fills{};
    const qsizetype used = std::min<qsizetype>(amplitudes.size(), kBarCount);
    // Fewer levels than bars: the levels are the rightmost bars; more: the first nine.
    const qsizetype offset = kBarCount - used;
    for (qsizetype i = 0; i < used; ++i) {
        const double level = amplitudes.at(i);
        fills[offset + i] = std::isnan(level) ? 0.0 : std::clamp(24.0 * level, 0.0, 1.0);
    }
    return fills;
}

void AmplitudeBarsPainter::setAmplitudes(const QList<double> &amplitudes)
{
    const auto fills = levelsOf(amplitudes);
    const Clock::TimePoint now = _clock.now();
    bool moving = false;
    for (int i = 0; i < kBarCount; ++i) {
        Bar &bar = _bars[i];
        if (fills[i] != bar.to) {
            bar.from = bar.current;
            bar.to = fills[i];
            bar.start = now;
            bar.moving = true;
        }
        moving = moving || bar.moving;
    }
    if (moving && !_frames.isActive()) {
        _frames = _clock.periodic(kBarFrame, [this] { step(); });
    }
}

void AmplitudeBarsPainter::step()
{
    const Clock::TimePoint now = _clock.now();
    const double span = std::chrono::duration<double>(kBarEasing).count();
    bool moving = false;
    for (Bar &bar : _bars) {
        if (!bar.moving) {
            continue;
        }
        const double t = std::min(1.0, std::chrono::duration<double>(now - bar.start).count() / span);
        bar.current = t >= 1.0 ? bar.to : lerp(bar.from, bar.to, easeInOutCubic(t));
        bar.moving = t < 1.0;
        moving = moving || bar.moving;
    }
    if (!moving) {
        _frames.cancel();
    }
    if (_onFrame) {
        _onFrame();
    }
}

void AmplitudeBarsPainter::setColors(QColor fullColor, QColor quietColor)
{
    _full = fullColor;
    _quiet = quietColor;
}

void AmplitudeBarsPainter::paint(QPainter &painter, QPointF origin) const
{
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < kBarCount; ++i) {
        const double fill = _bars[i].current;
        const double height = barHeight(fill);
        const QRectF bar(origin.x() + i * (kBarWidth + kGap), origin.y() + (kMaxHeight - height) / 2, kBarWidth, height);
        painter.setBrush(lerp(_quiet, _full, fill));
        painter.drawRoundedRect(bar, 2, 2);
    }
    painter.restore();
}

AmplitudeBars::AmplitudeBars(Clock &clock, QColor fullColor, QColor quietColor, QWidget *parent)
    : QWidget(parent)
    , _bars(clock, [this] { update(); })
{
    _bars.setColors(fullColor, quietColor);
    setFixedSize(AmplitudeBarsPainter::kSize);
    setAttribute(Qt::WA_TranslucentBackground);
}

void AmplitudeBars::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    _bars.paint(painter, QPointF(0, 0));
}

RaysPainter::RaysPainter(Clock &clock, std::function<void()> onFrame)
    : _clock(clock)
    , _shownAt(clock.now())
    , _frames(clock.periodic(kIndicatorFrame, std::move(onFrame)))
{
}

void RaysPainter::paint(QPainter &painter, QPointF centre, const QColor &color) const
{
    const double turns = std::chrono::duration<double>(_clock.now() - _shownAt) / std::chrono::duration<double>(kTurn);
    const double angle = (turns - std::floor(turns)) * 360.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.translate(centre);
    painter.rotate(angle);
    for (int k = 0; k < 8; ++k) {
        QColor ray = color;
        ray.setAlphaF(static_cast<float>(0.35 + 0.08 * k));
        painter.setBrush(ray);
        painter.save();
        painter.rotate(k * 45.0);
        painter.drawRect(QRectF(3.5, -0.8, 3.5, 1.6));
        painter.restore();
    }
    painter.restore();
}

} // namespace qv

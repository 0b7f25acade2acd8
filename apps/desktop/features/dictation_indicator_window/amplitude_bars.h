#pragma once

#include "apps/desktop/features/dictation_indicator_window/indicator_animation.h"

#include <QColor>
#include <QList>
#include <QPainter>
#include <QWidget>

#include <array>
#include <memory>

namespace qv {

// Nine level bars: the given levels are the rightmost, a level of 1/24 or more fills a
// bar. Heights and colours ease over 240 ms, each bar from where it is when its target
// changes; one frame timer steps all of them (a level report moves every bar at once).
class AmplitudeBarsPainter {
public:
    static constexpr int kBarCount = 9;
    static constexpr double kBarWidth = 3;
    static constexpr double kGap = 4;
    static constexpr double kMinHeight = 4;
    static constexpr double kMaxHeight = 21;
    static constexpr QSize kSize{59, 21};

    AmplitudeBarsPainter(Clock &clock, std::function<void()> onFrame);

    void setAmplitudes(const QList<double> &amplitudes);
    void setColors(QColor fullColor, QColor quietColor);

    // The fill of each bar, 0 to 1, as its target (what it shows once the easing is over).
    static std::array<double, kBarCount> levelsOf(const QList<double> &amplitudes);
    static double barHeight(double fill) { return kMinHeight + (kMaxHeight - kMinHeight) * fill; }
    double currentHeight(int bar) const { return barHeight(_bars[bar].current); }

    // Bars centred on the row's middle, the row's top-left at `origin`.
    void paint(QPainter &painter, QPointF origin) const;

private:
    struct Bar {
        double from = 0;
        double to = 0;
        double current = 0;
        Clock::TimePoint start{};
        bool moving = false;
    };
    void step();

    Clock &_clock;
    std::function<void()> _onFrame;
    std::array<Bar, kBarCount> _bars{};
    Timer _frames;
    QColor _full{0xF4, 0xF4, 0xF4};
    QColor _quiet{0xF4, 0xF4, 0xF4};
};

// The bars as a view of their own (59 × 21 px).
class AmplitudeBars : public QWidget {
    Q_OBJECT
public:
    AmplitudeBars(Clock &clock, QColor fullColor, QColor quietColor, QWidget *parent = nullptr);

    void setAmplitudes(const QList<double> &amplitudes) { _bars.setAmplitudes(amplitudes); }
    const AmplitudeBarsPainter &bars() const { return _bars; }
    QSize sizeHint() const override { return AmplitudeBarsPainter::kSize; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AmplitudeBarsPainter _bars;
};

// The rays spinner: eight rays turning once every 1400 ms from the moment it exists.
class RaysPainter {
public:
    static constexpr double kSize = 15;

    RaysPainter(Clock &clock, std::function<void()> onFrame);
    void paint(QPainter &painter, QPointF centre, const QColor &color) const;

private:
    Clock &_clock;
    Clock::TimePoint _shownAt;
    Timer _frames;
};

} // namespace qv

#pragma once

#include "runtime/async/clock.h"

#include <QColor>

#include <chrono>
#include <functional>

namespace qv {

double easeOutCubic(double t);
double easeInOutCubic(double t);

inline double lerp(double a, double b, double t)
{
    return a + (b - a) * t;
}
QColor lerp(const QColor &a, const QColor &b, double t);

// The frames of the indicator's animations come from the injected clock, so a test
// moves them on with its fake clock instead of waiting.
inline constexpr std::chrono::milliseconds kIndicatorFrame{16};

// A value that moves to each new target over a fixed span, starting from wherever it
// is now; `onFrame` runs after every step. T needs == and lerp(T, T, double).
template <typename T>
class Animated {
public:
    Animated(Clock &clock, std::chrono::milliseconds duration, double (*easing)(double), T initial,
             std::function<void()> onFrame)
        : _clock(clock), _duration(duration), _easing(easing), _from(initial), _to(initial), _current(initial),
          _onFrame(std::move(onFrame))
    {
    }

    const T &value() const { return _current; }
    const T &target() const { return _to; }
    bool isRunning() const { return _frames.isActive(); }

    void animateTo(const T &target)
    {
        if (target == _to) {
            return;
        }
        _from = _current;
        _to = target;
        _start = _clock.now();
        if (!_frames.isActive()) {
            _frames = _clock.periodic(kIndicatorFrame, [this] { step(); });
        }
    }

    void jumpTo(const T &value)
    {
        _frames.cancel();
        _from = _to = _current = value;
    }

private:
    void step()
    {
        const double span = std::chrono::duration<double>(_duration).count();
        const double passed = std::chrono::duration<double>(_clock.now() - _start).count();
        const double t = span <= 0 ? 1.0 : std::min(1.0, passed / span);
        _current = t >= 1.0 ? _to : lerp(_from, _to, _easing(t));
        if (t >= 1.0) {
            _frames.cancel();
        }
        if (_onFrame) {
            _onFrame();
        }
    }

    Clock &_clock;
    std::chrono::milliseconds _duration;
    double (*_easing)(double);
    T _from;
    T _to;
    T _current;
    Clock::TimePoint _start{};
    Timer _frames;
    std::function<void()> _onFrame;
};

} // namespace qv

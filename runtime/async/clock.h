#pragma once

#include "runtime/core/error.h"
#include "runtime/core/error_reporter.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>

namespace qv {

class ClockError : public Error {
public:
    using Error::Error;
};

namespace detail {
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};
} // namespace detail

// A running timer. Destroying the handle cancels the timer, so a callback never
// outlives the object that holds its handle.
class [[nodiscard]] Timer {
public:
    Timer() = default;
    explicit Timer(std::shared_ptr<detail::TimerHandle> handle) : _handle(std::move(handle)) {}
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;
    Timer(Timer &&other) noexcept = default;
    Timer &operator=(Timer &&other) noexcept
    {
        if (this != &other) {
            cancel();
            _handle = std::move(other._handle);
        }
        return *this;
    }
    ~Timer() { cancel(); }

    // No callback of this timer runs after cancel() returns.
    void cancel()
    {
        if (auto handle = std::move(_handle)) {
            handle->cancel();
        }
    }

    // True while the timer may still fire: a one-shot that has fired is inactive.
    bool isActive() const { return _handle && _handle->isActive(); }

private:
    std::shared_ptr<detail::TimerHandle> _handle;
};

// The one source of time and timers; injected so tests can drive a FakeClock.
class Clock {
public:
    using Duration = std::chrono::system_clock::duration;
    using TimePoint = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;

    // Fires once after `delay` (negative counts as zero).
    virtual Timer oneShot(Duration delay, std::function<void()> callback) = 0;

    // Fires every `period`; ClockError unless the period is positive.
    virtual Timer periodic(Duration period, std::function<void()> callback) = 0;

    // Resumes after `duration`, always on a timer turn (also for zero).
    QCoro::Task<void> delay(Duration duration);

    // Where exceptions thrown by timer callbacks go (under "Timer"); held weakly.
    // Timers started afterwards report there.
    void setErrorReporter(std::weak_ptr<ErrorReporter> errors)
    {
        _errors = std::move(errors);
        _hasErrorReporter = true;
    }

protected:
    static void checkPeriod(Duration period);

    const std::weak_ptr<ErrorReporter> &errorReporter() const { return _errors; }
    bool hasErrorReporter() const { return _hasErrorReporter; }

private:
    std::weak_ptr<ErrorReporter> _errors;
    bool _hasErrorReporter = false;
};

// Wall time from the system clock, timers from QTimer on the current thread's event loop.
// A callback's exception goes to `errors` (under "Timer"), or to the log without one.
class SystemClock final : public Clock {
public:
    // The longest span one QTimer can wait (its interval is an int of milliseconds).
    static constexpr std::chrono::milliseconds longestQtTimer{std::numeric_limits<int>::max()};

    // Longer delays and periods chain timers of at most `longestTimerStep` each (tests
    // shorten it to see the chaining), so a timer never fires early.
    explicit SystemClock(std::weak_ptr<ErrorReporter> errors = {},
                         std::chrono::milliseconds longestTimerStep = longestQtTimer);

    TimePoint now() const override;
    Timer oneShot(Duration delay, std::function<void()> callback) override;
    Timer periodic(Duration period, std::function<void()> callback) override;

private:
    std::chrono::milliseconds _longestTimerStep;
};

} // namespace qv

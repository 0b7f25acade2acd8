#pragma once

#include "runtime/async/clock.h"

#include <cstddef>
#include <memory>

namespace qv {

// Test clock: time stands still until advance(); timers fire inside advance().
// A callback's exception goes to the error reporter when one is given (as the system
// clock's do), and otherwise out of advance() to the test.
class FakeClock final : public Clock {
public:
    // Starts at 2024-01-01T00:00:00Z unless told otherwise.
    explicit FakeClock(TimePoint start = defaultStart());
    explicit FakeClock(std::weak_ptr<ErrorReporter> errors, TimePoint start = defaultStart());
    ~FakeClock() override;

    TimePoint now() const override;
    Timer oneShot(Duration delay, std::function<void()> callback) override;
    Timer periodic(Duration period, std::function<void()> callback) override;

    // Moves time forward, firing every timer that falls due on the way in due
    // order (ties in creation order), periodic ones as often as due, including
    // timers that callbacks create within the span. now() inside a callback is
    // the timer's due time. ClockError for a negative span or a nested call.
    void advance(Duration duration);

    // Sets the wall time now() reports; timers keep their remaining delays.
    void setNow(TimePoint time);

    // Timers that may still fire.
    std::size_t pendingTimers() const;

    static TimePoint defaultStart();

private:
    struct Core;
    std::shared_ptr<Core> _core;
};

} // namespace qv

#pragma once

#include "runtime/async/clock.h"

#include <chrono>
#include <functional>
#include <list>
#include <optional>

namespace qv {

// Whether the push-to-talk combination is held, as the shortcut monitor last said, and
// for how long. A press shorter than `tapThreshold` is a tap that the app throws away;
// what would disturb the frontmost application (a synthetic copy) waits until a press
// has outlasted it.
class PushToTalkHold {
public:
    static constexpr std::chrono::milliseconds tapThreshold{250};
    // A request this soon after a tap ended belongs to that tap.
    static constexpr std::chrono::milliseconds tapEcho{1000};

    explicit PushToTalkHold(Clock &clock);
    ~PushToTalkHold();
    PushToTalkHold(const PushToTalkHold &) = delete;
    PushToTalkHold &operator=(const PushToTalkHold &) = delete;

    void pressed();
    // Also for a combination spoilt by another key.
    void released();

    // Calls `decide` once: true when no press is under way (and none just ended as a
    // tap), or as soon as the press under way has lasted `tapThreshold`; false when it
    // ends before that, or the last press was a tap that just ended.
    void afterTapThreshold(std::function<void(bool)> decide);

private:
    struct Waiter {
        std::function<void(bool)> decide;
        Timer timer;
    };
    void settle(bool outcome);

    Clock &_clock;
    bool _held = false;
    Clock::TimePoint _since{};
    std::optional<Clock::TimePoint> _tapEndedAt;
    std::list<Waiter> _waiters;
};

} // namespace qv

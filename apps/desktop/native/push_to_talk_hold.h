#pragma once

#include "runtime/async/clock.h"

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <list>
#include <optional>

namespace qv {

// Whether the push-to-talk combination is held, as the shortcut monitor last said, and
// for how long. A press shorter than `tapThreshold` is a tap that the app throws away,
// unless a second press follows within `lockWindow` and locks the dictation the tap
// started. What would disturb the frontmost application (a synthetic copy) waits until a
// press has outlasted the threshold, or until the lock.
class PushToTalkHold {
public:
    static constexpr std::chrono::milliseconds tapThreshold{250};
    // A press this soon after a tap ended locks the dictation (the app's key binding
    // keeps the same window).
    static constexpr std::chrono::milliseconds lockWindow{400};
    // A request this soon after a tap ended belongs to that tap.
    static constexpr std::chrono::milliseconds tapEcho{1000};

    explicit PushToTalkHold(Clock &clock);
    ~PushToTalkHold();
    PushToTalkHold(const PushToTalkHold &) = delete;
    PushToTalkHold &operator=(const PushToTalkHold &) = delete;

    void pressed();
    void released();
    // The combination was spoilt by another key, or changed: a tap ends here and no
    // second press can lock it any more.
    void cancelled();

    // Calls `decide` once: true when no press is under way (and none just ended as a
    // tap), as soon as the press under way has lasted `tapThreshold`, or at the press
    // that locks a tap; false when a tap is not locked, or the last press was a tap
    // that just ended unlocked.
    void afterTapThreshold(std::function<void(bool)> decide);

    // Where the keys stand as a request is made, to tell later whether the user has let
    // go since.
    struct Mark {
        quint64 presses = 0;
        bool held = false;
    };
    Mark mark() const { return {_presses, _held}; }
    // Whether a synthetic keystroke may still go out for a request made at `since`: while
    // a press is held, while the dictation that the request's press (or the press after
    // it) locked goes on hands-free with no press since, or when no press was held then
    // and none has come since. Once the user has let go of a hold, the keys are theirs.
    bool keysMayGo(const Mark &since) const
    {
        if (_held) {
            return true;
        }
        if (_lockedAt && *_lockedAt == _presses && since.presses + 1 >= *_lockedAt) {
            return true;
        }
        return !since.held && _presses == since.presses;
    }

private:
    struct Waiter {
        std::function<void(bool)> decide;
        Timer timer; // runs while the press under way has not reached the threshold
    };
    void endPress(bool canLock);
    void settle(bool outcome);

    Clock &_clock;
    bool _held = false;
    quint64 _presses = 0;
    Clock::TimePoint _since{};
    // The press under way came within the lock window of a tap.
    bool _lockPress = false;
    // The count of presses at the last press that locked a dictation.
    std::optional<quint64> _lockedAt;
    std::optional<Clock::TimePoint> _tapEndedAt;
    // Runs from the end of a tap until the lock window closes.
    Timer _lockWindow;
    std::list<Waiter> _waiters;
};

} // namespace qv

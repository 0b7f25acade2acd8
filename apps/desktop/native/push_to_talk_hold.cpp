#include "push_to_talk_hold.h"

#include <utility>

namespace qv {

PushToTalkHold::PushToTalkHold(Clock &clock) : _clock(clock) {}

PushToTalkHold::~PushToTalkHold() = default;

void PushToTalkHold::pressed()
{
    if (_held) {
        return;
    }
    _held = true;
    ++_presses;
    _since = _clock.now();
    _lockPress = _lockWindow.isActive();
    if (_lockPress) {
        // The second press of a double press: the tap's dictation goes on, locked.
        _lockedAt = _presses;
        _lockWindow.cancel();
        _tapEndedAt.reset();
        settle(true);
    }
}

void PushToTalkHold::released()
{
    endPress(true);
}

void PushToTalkHold::cancelled()
{
    endPress(false);
    if (_lockWindow.isActive()) {
        _lockWindow.cancel();
        settle(false);
    }
}

void PushToTalkHold::endPress(bool canLock)
{
    if (!_held) {
        return;
    }
    _held = false;
    const Clock::TimePoint now = _clock.now();
    if (std::exchange(_lockPress, false) || now - _since >= tapThreshold) {
        _tapEndedAt.reset();
        settle(true);
        return;
    }
    _tapEndedAt = now;
    if (!canLock) {
        settle(false);
        return;
    }
    // A tap: its requests wait for a second press that would lock it.
    for (Waiter &waiter : _waiters) {
        waiter.timer.cancel();
    }
    _lockWindow = _clock.oneShot(lockWindow, [this] { settle(false); });
}

void PushToTalkHold::afterTapThreshold(std::function<void(bool)> decide)
{
    const Clock::TimePoint now = _clock.now();
    if (!_held) {
        if (_lockWindow.isActive()) {
            _waiters.push_back({std::move(decide), Timer()});
            return;
        }
        decide(!(_tapEndedAt && now - *_tapEndedAt < tapEcho));
        return;
    }
    const Clock::Duration remaining = _since + tapThreshold - now;
    if (_lockPress || remaining <= Clock::Duration::zero()) {
        decide(true);
        return;
    }
    _waiters.push_back({std::move(decide), Timer()});
    _waiters.back().timer = _clock.oneShot(remaining, [this] { settle(true); });
}

void PushToTalkHold::settle(bool outcome)
{
    // A decision may start another request: decide on the waiters of this moment only.
    std::list<Waiter> waiting;
    waiting.swap(_waiters);
    for (Waiter &waiter : waiting) {
        waiter.timer.cancel();
        waiter.decide(outcome);
    }
}

} // namespace qv

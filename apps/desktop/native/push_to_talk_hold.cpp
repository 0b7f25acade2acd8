#include "push_to_talk_hold.h"

namespace qv {

PushToTalkHold::PushToTalkHold(Clock &clock) : _clock(clock) {}

PushToTalkHold::~PushToTalkHold() = default;

void PushToTalkHold::pressed()
{
    if (_held) {
        return;
    }
    _held = true;
    _since = _clock.now();
}

void PushToTalkHold::released()
{
    if (!_held) {
        return;
    }
    _held = false;
    const Clock::TimePoint now = _clock.now();
    if (now - _since < tapThreshold) {
        _tapEndedAt = now;
    } else {
        _tapEndedAt.reset();
    }
    settle(false);
}

void PushToTalkHold::afterTapThreshold(std::function<void(bool)> decide)
{
    const Clock::TimePoint now = _clock.now();
    if (!_held) {
        decide(!(_tapEndedAt && now - *_tapEndedAt < tapEcho));
        return;
    }
    const Clock::Duration remaining = _since + tapThreshold - now;
    if (remaining <= Clock::Duration::zero()) {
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

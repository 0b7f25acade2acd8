#pragma once

#include "runtime/async/clock.h"

#include <chrono>
#include <functional>

namespace qv {

// Tells a hold, a tap and a double press of the push-to-talk combination apart:
// a hold dictates while held; a press shorter than `tapThreshold` is a false start,
// thrown away unless the keys are pressed again within `lockWindow` of the release,
// which locks dictation hands-free until the next double press.
class DictationKeyBinding {
public:
    struct Callbacks {
        std::function<void()> onStart;
        std::function<void()> onStop;
        std::function<void()> onLock;
        std::function<void()> onDiscard;
    };

    static constexpr Clock::Duration defaultTapThreshold = std::chrono::milliseconds(250);
    static constexpr Clock::Duration defaultLockWindow = std::chrono::milliseconds(400);

    DictationKeyBinding(Clock &clock, Callbacks callbacks, Clock::Duration tapThreshold = defaultTapThreshold,
                        Clock::Duration lockWindow = defaultLockWindow);
    DictationKeyBinding(const DictationKeyBinding &) = delete;
    DictationKeyBinding &operator=(const DictationKeyBinding &) = delete;

    // The combination became held (true) or was let go (false); repeats are ignored.
    void handle(bool isPressed);
    // Another key spoilt the held combination.
    void cancel();
    // The combination changed, the command target switched, or the binding goes away:
    // as cancel, and a lock is ended with a stop.
    void reset();
    // Hands-free dictation started or ended elsewhere (the indicator's buttons, the end of
    // a session); no callback runs.
    void lock();
    void unlock();

    bool isDown() const { return _isDown; }
    bool active() const { return _active; }
    bool locked() const { return _locked; }

private:
    void keyDown();
    void keyUp();
    void stop();
    void discard();

    Clock &_clock;
    Callbacks _callbacks;
    const Clock::Duration _tapThreshold;
    const Clock::Duration _lockWindow;

    bool _isDown = false;
    // A start was issued and not yet followed by a stop or discard.
    bool _active = false;
    bool _locked = false;
    // The release of a locking or unlocking press is not a gesture of its own.
    bool _ignoreNextRelease = false;
    // Running while the current press is still shorter than the tap threshold.
    Timer _tapTimer;
    // Running while a second press would turn the last tap into a lock.
    Timer _lockWindowTimer;
};

} // namespace qv

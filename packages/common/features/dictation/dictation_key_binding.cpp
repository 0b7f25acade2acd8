#include "dictation_key_binding.h"

namespace qv {

DictationKeyBinding::DictationKeyBinding(Clock &clock, Callbacks callbacks, Clock::Duration tapThreshold,
                                         Clock::Duration lockWindow)
    : _clock(clock), _callbacks(std::move(callbacks)), _tapThreshold(tapThreshold), _lockWindow(lockWindow)
{
}

void DictationKeyBinding::handle(bool isPressed)
{
    if (isPressed == _isDown) {
        return;
    }
    _isDown = isPressed;
    if (isPressed) {
        keyDown();
    } else {
        keyUp();
    }
}

void DictationKeyBinding::keyDown()
{
    if (_lockWindowTimer.isActive()) {
        // A press soon after a tap: a double press toggles the lock.
        _lockWindowTimer.cancel();
        _ignoreNextRelease = true;
        _locked = !_locked;
        if (_locked) {
            if (_callbacks.onLock) {
                _callbacks.onLock();
            }
        } else {
            stop();
        }
        return;
    }
    // Its expiry alone tells that the press has become a hold.
    _tapTimer = _clock.oneShot(_tapThreshold, [] {});
    if (!_locked) {
        _active = true;
        if (_callbacks.onStart) {
            _callbacks.onStart();
        }
    }
}

void DictationKeyBinding::keyUp()
{
    if (_ignoreNextRelease) {
        _ignoreNextRelease = false;
        return;
    }
    if (_tapTimer.isActive()) {
        _tapTimer.cancel();
        _lockWindowTimer = _clock.oneShot(_lockWindow, [this] {
            if (!_locked) {
                discard();
            }
        });
        return;
    }
    if (!_locked) {
        stop();
    }
}

void DictationKeyBinding::cancel()
{
    const bool quick = _tapTimer.isActive() || _lockWindowTimer.isActive();
    _tapTimer.cancel();
    _lockWindowTimer.cancel();
    _isDown = false;
    _ignoreNextRelease = false;
    if (_locked) {
        return;
    }
    if (quick) {
        discard();
    } else {
        stop();
    }
}

void DictationKeyBinding::reset()
{
    cancel();
    if (_locked) {
        _locked = false;
        stop();
    }
}

void DictationKeyBinding::lock()
{
    _locked = true;
    _active = true;
}

void DictationKeyBinding::unlock()
{
    _locked = false;
    _active = false;
}

void DictationKeyBinding::stop()
{
    if (!_active) {
        return;
    }
    _active = false;
    if (_callbacks.onStop) {
        _callbacks.onStop();
    }
}

void DictationKeyBinding::discard()
{
    if (!_active) {
        return;
    }
    _active = false;
    if (_callbacks.onDiscard) {
        _callbacks.onDiscard();
    }
}

} // namespace qv

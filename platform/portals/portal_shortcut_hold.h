#pragma once

#include "runtime/async/clock.h"
#include "runtime/async/stream.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace qv::platform {

enum class HoldEdge {
    Pressed,
    Released,
};

// The trigger the GlobalShortcuts portal is asked to bind for a push-to-talk combination
// (the app's key labels: "Control", "Alt", "Shift", "Meta", "Fn" or one upper-case
// character), in the portal's shortcut form ("CTRL+ALT+D"). None where the portal cannot
// bind it: a combination of modifiers alone (Control+Super), one with fn, which no desktop
// hands to applications, one with more than one key besides the modifiers, or none at all.
std::optional<QString> portalTrigger(const QStringList &combination);

// A hold as the portal reports it: `Activated` when the combination goes down, again at the
// keyboard's repeat rate while it stays down, `Deactivated` when it is let go. The first
// `Activated` is the press and its repeats change nothing. A release the portal never sends
// (its session closed, the portal ended, or the repeats stopped without a `Deactivated`) is
// still a release: the dictation the hold started never runs on by itself.
class PortalShortcutHold {
public:
    // Repeats come every few tens of milliseconds once they started; this long without one
    // and without a `Deactivated`, the release was lost. Until the first repeat nothing is
    // assumed: a keyboard without repeat holds as long as the user holds.
    static constexpr std::chrono::milliseconds repeatSilence{1000};

    explicit PortalShortcutHold(Clock &clock);

    void activated();
    void deactivated();
    // The session is gone or the combination changed: a hold under way ends.
    void lost();

    bool isHeld() const { return _held; }
    // Broadcast, delivered as the edge happens.
    Stream<HoldEdge> edges() const { return _edges.stream(); }

private:
    void release();

    Clock &_clock;
    bool _held = false;
    Timer _silence;
    StreamController<HoldEdge> _edges = StreamController<HoldEdge>::broadcast();
};

} // namespace qv::platform

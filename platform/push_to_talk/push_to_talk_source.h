#pragma once

#include "runtime/async/stream.h"

#include <QString>
#include <QStringList>

#include <variant>

namespace qv::platform {

// What a push-to-talk source saw of the dictation combination.
enum class PushToTalkEdge {
    // The combination became fully held.
    pressed,
    // It stopped being held.
    released,
    // Another key spoilt it while it was held: the press ends without a dictation.
    cancelled,
    // One event for press and release alike (a desktop shortcut that fires once): a
    // press when the combination is not held, a release when it is.
    toggled,
};

// Who has the keyboard focus, as far as a source's sight depends on it.
enum class FocusOwner {
    // One of quorvane's own windows.
    ownWindow,
    // An X client, on an X11 session or through Xwayland.
    xWindow,
    // A native Wayland client: an X server sees none of its keys.
    waylandWindow,
    // Nothing says (no window system answers).
    unknown,
};

// Whether a source sees the combination while some window has the focus.
struct PushToTalkSight {
    bool sees = false;
    // Why not, in one English sentence for the log; empty when it sees.
    QString reason;
    // False when the combination itself is what the source cannot see (a desktop that
    // binds no combination of modifiers alone): another combination would do.
    bool fits = true;
};

// Which combinations a source can see while a native Wayland window has the focus.
enum class PushToTalkReach {
    // None on this desktop (a portal the desktop does not offer, a switched-off reader).
    none,
    // A combination with a key besides the modifiers: the desktop binds it (its global
    // shortcuts take neither modifiers alone nor fn).
    combinationWithKey,
    // Any combination, modifiers alone too.
    anyCombination,
    // Not the combination: a shortcut of the desktop's own settings, whatever its keys.
    desktopShortcut,
};

// One way of learning that the user holds the dictation combination: the X keyboard's
// monitors, a desktop's global-shortcuts service, the keyboard devices, or a command the
// desktop's own shortcut settings run. The host composes the sources it has at run time
// and treats a press from any of them alike.
class PushToTalkSource {
public:
    virtual ~PushToTalkSource() = default;

    // A short fixed name for the log and the permissions screen ("command",
    // "global-shortcuts", "keyboard-devices").
    virtual QString name() const = 0;
    // Watches `keys` from now on: the app's key names ("meta", "control", "alt", "shift",
    // "fn") and characters. An empty list stops watching. A combination held under the
    // old keys is released first.
    virtual void setCombo(const QStringList &keys) = 0;
    // The edges of the combination: broadcast, delivered as they happen. A repeated
    // press (a key's auto-repeat) or a release of nothing held changes nothing.
    virtual Stream<PushToTalkEdge> edges() = 0;
    // Whether the source sees the combination pressed while `focus` has the keyboard
    // focus, with the combination last set.
    virtual PushToTalkSight sight(FocusOwner focus) const = 0;
    // What the source can see on this desktop as things stand.
    virtual PushToTalkReach reach() const = 0;
    // Tells, after the fact, that `sight` or `reach` may answer otherwise than before
    // without a new combination (a desktop that answered, a first command): broadcast.
    virtual Stream<std::monostate> changes() = 0;
};

} // namespace qv::platform

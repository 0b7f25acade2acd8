#pragma once

#include <QCborValue>
#include <QString>

#include <optional>
#include <vector>

namespace qv {

// What sees the push-to-talk keys while a native Wayland window has the focus, as the
// native host tells it on a Wayland session ("sources" on the shortcut channel, and the
// permissions channel's "pushToTalkSources"): the sources besides X's keys that can see
// something on this desktop.
struct PushToTalkSourceInfo {
    enum class Reach {
        // A combination with a key besides the modifiers, bound by the desktop (its global
        // shortcuts).
        withKey,
        // Any combination (the keyboard devices).
        any,
        // A shortcut of the desktop's own settings that runs "quorvane --push-to-talk".
        desktopShortcut,
    };

    QString name;
    Reach reach = Reach::withKey;
    // It sees the combination in force there.
    bool sees = false;
    // False when the combination in force is what it cannot see; another would do.
    bool fits = true;

    friend bool operator==(const PushToTalkSourceInfo &, const PushToTalkSourceInfo &) = default;
};

struct PushToTalkSources {
    std::vector<PushToTalkSourceInfo> sources;

    // None for anything but a list of well-formed entries; an entry of a reach this side
    // does not know is left out.
    static std::optional<PushToTalkSources> fromCbor(const QCborValue &value);

    // The first source of `reach`; none without one.
    const PushToTalkSourceInfo *find(PushToTalkSourceInfo::Reach reach) const;
    bool anySees() const;
    // The desktop's global shortcuts cannot bind the combination in force and the
    // keyboard devices do not see it instead: holding it in a native Wayland window does
    // nothing, and a combination with a letter would be seen.
    bool desktopCannotBind() const;
    // The keyboard devices are read (the user switched it on).
    bool readsKeyboardDevices() const { return find(PushToTalkSourceInfo::Reach::any) != nullptr; }

    friend bool operator==(const PushToTalkSources &, const PushToTalkSources &) = default;
};

} // namespace qv

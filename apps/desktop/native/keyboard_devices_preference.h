#pragma once

#include <QString>

#include <functional>

namespace qv {

namespace platform {
class KeyboardDevicesSource;
}

// The user's choice to have the keyboard devices read on a Wayland session:
// "readKeyboardDevices" under [General] in the preferences file, read at start and
// switched from Settings, where the switch takes effect at once.
class KeyboardDevicesPreference {
public:
    static constexpr const char *kKey = "readKeyboardDevices";

    // Whether this process may read the keyboard devices (/dev/input/event*, the
    // `input` group's): a member of the group, or root.
    using MayReadDevices = std::function<bool()>;

    enum class Outcome {
        done,
        // Turning it on: the user is not in the `input` group; nothing changed.
        notInInputGroup,
        // The preferences file could not be written; nothing changed.
        notWritten,
    };

    // `file`: the preferences file (the app's own, see defaultFile()).
    KeyboardDevicesPreference(QString file, platform::KeyboardDevicesSource &source,
                              MayReadDevices mayRead = &inInputGroup);

    // The app's preferences file: preferences.ini in the user's quorvane configuration folder.
    static QString defaultFile();
    // Whether `file` has the reading switched on; off when it says nothing or cannot be read.
    static bool isOn(const QString &file);
    static bool inInputGroup();

    bool isOn() const;
    // Stores the choice and switches the source to it.
    Outcome set(bool on);

private:
    QString _file;
    platform::KeyboardDevicesSource &_source;
    MayReadDevices _mayRead;
};

} // namespace qv

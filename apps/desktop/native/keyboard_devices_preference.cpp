#include "apps/desktop/native/keyboard_devices_preference.h"

#include "platform/keyboard/real/keyboard_devices_source.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <grp.h>
#include <unistd.h>

#include <vector>

namespace qv {

KeyboardDevicesPreference::KeyboardDevicesPreference(QString file, platform::KeyboardDevicesSource &source,
                                                     MayReadDevices mayRead)
    : _file(std::move(file)), _source(source), _mayRead(std::move(mayRead))
{
}

QString KeyboardDevicesPreference::defaultFile()
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("quorvane"), QStringLiteral("preferences"))
        .fileName();
}

bool KeyboardDevicesPreference::isOn(const QString &file)
{
    const QSettings preferences(file, QSettings::IniFormat);
    return preferences.value(QLatin1StringView(kKey), false).toBool();
}

bool KeyboardDevicesPreference::inInputGroup()
{
    if (geteuid() == 0) {
        return true;
    }
    const struct group *input = getgrnam("input");
    if (!input) {
        return false;
    }
    if (getegid() == input->gr_gid) {
        return true;
    }
    // The groups of this process, not the group file's list: a user added to the group
    // gets it only at the next sign-in, and until then cannot read the devices.
    const int count = getgroups(0, nullptr);
    if (count <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<std::size_t>(i)] == input->gr_gid) {
            return true;
        }
    }
    return false;
}

bool KeyboardDevicesPreference::isOn() const
{
    return _source.isEnabled();
}

KeyboardDevicesPreference::Outcome KeyboardDevicesPreference::set(bool on)
{
    if (on && !(_mayRead && _mayRead())) {
        return Outcome::notInInputGroup;
    }
    // A new user's configuration folder may not be there yet.
    QDir().mkpath(QFileInfo(_file).absolutePath());
    QSettings preferences(_file, QSettings::IniFormat);
    preferences.setValue(QLatin1StringView(kKey), on);
    preferences.sync();
    if (preferences.status() != QSettings::NoError) {
        return Outcome::notWritten;
    }
#ifdef QUORVANE_HAVE_X11_KEYBOARD
    _source.setEnabled(on);
#endif
    return Outcome::done;
}

} // namespace qv

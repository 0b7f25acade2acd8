#pragma once

#include <QString>

#include <optional>

namespace qv::platform {

// The layout of an application bundle, kept on every system so that the update path's
// relative paths hold: "<Name>.app/Contents/" with "Info.plist", "MacOS/<executable>",
// "Helpers/<helper>" and "Library/LaunchDaemons/<definition>.plist". Only paths; it
// reads nothing.
class ApplicationBundle {
public:
    // The path is kept absolute with "." and ".." components applied and no trailing "/";
    // symbolic links stay as they are.
    explicit ApplicationBundle(const QString &path);

    const QString &path() const { return _path; }
    QString contentsPath() const;
    QString infoPlistPath() const;
    QString executablesPath() const;
    QString executablePath(const QString &name) const;
    QString helpersPath() const;
    QString helperPath(const QString &name) const;
    QString launchDaemonsPath() const;

    // The bundle whose "Contents/MacOS/" holds `executablePath` (named "<Name>.app",
    // exact letter case); none for an executable outside a bundle.
    static std::optional<ApplicationBundle> enclosing(const QString &executablePath);

    // The running application's main bundle: the bundle around this process's executable,
    // or, for an executable outside any bundle, the directory it lies in (as the system
    // treats a bare tool). None when the system does not name the executable.
    static std::optional<ApplicationBundle> main();

    friend bool operator==(const ApplicationBundle &, const ApplicationBundle &) = default;

private:
    QString _path;
};

} // namespace qv::platform

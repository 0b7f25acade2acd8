#pragma once

#include <QString>

namespace qv::updrover::shared {

// The folder an update replaces the running application in: the one that holds its
// bundle ("<Name>.app", whose "Contents/MacOS/" holds the executable) or, for an
// executable outside any bundle, the one that holds the executable's own folder.
QString installFolderOfExecutable(const QString &executablePath);

// An update exchanges the old and the new bundle inside the install folder, so this
// user must be able to write it.
bool installFolderWritable(const QString &folder);

// How this user can reach the application installed in a folder on their own.
enum class InstallRoute {
    // This user writes the folder: the install helper runs as this user.
    user,
    // Not on their own: only root's helper (an administrator's route) or nobody.
    none,
};

// The folder's part of the install route, the one rule for it: the native end's route
// (currentInstallRoute, which adds the administrator's route) starts from it, and an app
// side that cannot ask the native end judges by it alone.
InstallRoute installRouteOfFolder(const QString &folder);

} // namespace qv::updrover::shared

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

// How an update can reach the application installed in a folder.
enum class InstallRoute {
    // This user writes the folder: the install helper runs as this user.
    user,
    // No way this system offers: only someone who can write the folder can update.
    none,
};

// The one decision of the install route. The app asks it at every check, before anything
// is downloaded (no route: nothing is offered for download) and again before its hand-off;
// the native end asks it before the install helper hears of a transaction.
InstallRoute installRouteOfFolder(const QString &folder);

} // namespace qv::updrover::shared

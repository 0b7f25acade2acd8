#pragma once

#include <QString>

namespace qv::updrover::shared {

// The folder an update replaces the running application in: the one that holds its
// bundle ("<Name>.app", whose "Contents/MacOS/" holds the executable) or, for an
// executable outside any bundle, the one that holds the executable's own folder.
QString installFolderOfExecutable(const QString &executablePath);

// An update exchanges the old and the new bundle inside the install folder, so this
// user must be able to write it. Without that only a privileged installer could update,
// which this product does not run: both the app and the native end refuse such an
// install before anything of it exists.
bool installFolderWritable(const QString &folder);

} // namespace qv::updrover::shared

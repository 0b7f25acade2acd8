#pragma once

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>

namespace qv {

// The application's version and build number, as the package describes itself.
struct PackageInfo {
    QString version;
    QString buildNumber;
};

// Reads the package information; may fail.
using PackageInfoReader = std::function<QCoro::Task<PackageInfo>()>;

// The version and build number this build was made as.
PackageInfo builtPackageInfo();

// What the running application is: inside an application bundle
// (<Name>.app/Contents/MacOS/<program>) the version and build number of the bundle's
// Info.plist, since an installed update replaces the bundle, whatever this build was
// made as; elsewhere, or when the bundle names no version, builtPackageInfo().
PackageInfo runningPackageInfo();
QCoro::Task<PackageInfo> readRunningPackageInfo();

// The same for a program in `programDirectory`.
PackageInfo packageInfoOfProgramIn(const QString &programDirectory);

} // namespace qv

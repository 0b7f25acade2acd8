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
QCoro::Task<PackageInfo> readBuiltPackageInfo();

} // namespace qv

#include "packages/common/features/appversion/package_info.h"

#include "packages/common/features/appversion/package_info_values.h"

namespace qv {

PackageInfo builtPackageInfo()
{
    return {QStringLiteral(QV_PACKAGE_VERSION), QStringLiteral(QV_PACKAGE_BUILD_NUMBER)};
}

QCoro::Task<PackageInfo> readBuiltPackageInfo()
{
    co_return builtPackageInfo();
}

} // namespace qv

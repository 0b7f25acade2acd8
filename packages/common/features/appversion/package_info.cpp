#include "packages/common/features/appversion/package_info.h"

#include "packages/common/features/appversion/package_info_values.h"
#include "platform/macos_tools/xml_plist.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace qv {

PackageInfo builtPackageInfo()
{
    return {QStringLiteral(QV_PACKAGE_VERSION), QStringLiteral(QV_PACKAGE_BUILD_NUMBER)};
}

PackageInfo packageInfoOfProgramIn(const QString &programDirectory)
{
    const QDir programs(programDirectory);
    const QFileInfo contents(QDir::cleanPath(programs.absolutePath() + QStringLiteral("/..")));
    if (programs.dirName() == u"MacOS" && contents.fileName() == u"Contents"
        && contents.path().endsWith(QStringLiteral(".app"))) {
        const QString plist = contents.filePath() + QStringLiteral("/Info.plist");
        const std::optional<QString> version = platform::xmlPlistString(plist, QStringLiteral("CFBundleShortVersionString"));
        if (version && !version->trimmed().isEmpty()) {
            return {*version, platform::xmlPlistString(plist, QStringLiteral("CFBundleVersion")).value_or(QString())};
        }
    }
    return builtPackageInfo();
}

PackageInfo runningPackageInfo()
{
    return QCoreApplication::instance() ? packageInfoOfProgramIn(QCoreApplication::applicationDirPath())
                                        : builtPackageInfo();
}

QCoro::Task<PackageInfo> readRunningPackageInfo()
{
    co_return runningPackageInfo();
}

} // namespace qv

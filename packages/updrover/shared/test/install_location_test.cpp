#include "packages/updrover/shared/install_location.h"

#include "packages/updrover/shared/test/print_qstring.h"

#include <gtest/gtest.h>

#include <QDir>

namespace qv::updrover::shared {
namespace {

// The folder an update replaces the application in, for an executable in a bundle and
// for one outside any: the same place both ends of the update channel judge.
TEST(InstallFolder, IsTheFolderThatHoldsTheBundleOrTheExecutablesFolder)
{
    const struct {
        const char *executable;
        const char *folder;
    } cases[] = {
        {"/Applications/Quorvane.app/Contents/MacOS/quorvane", "/Applications"},
        {"/home/user/Apps/Quorvane.app/Contents/MacOS/quorvane", "/home/user/Apps"},
        {"/Applications/Quorvane.app/Contents/MacOS/../MacOS/quorvane", "/Applications"},
        // Not a bundle: the folder that holds the executable's own folder.
        {"/opt/quorvane/bin/quorvane", "/opt/quorvane"},
        {"/Applications/.app/Contents/MacOS/quorvane", "/Applications/.app/Contents"},
        {"/Applications/Quorvane/Contents/MacOS/quorvane", "/Applications/Quorvane/Contents"},
        {"/Applications/Quorvane.app/Contents/Helpers/quorvane", "/Applications/Quorvane.app/Contents"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.executable);
        EXPECT_EQ(installFolderOfExecutable(QString::fromLatin1(c.executable)), QString::fromLatin1(c.folder));
    }
    EXPECT_EQ(installFolderOfExecutable(QStringLiteral("Quorvane.app/Contents/MacOS/quorvane")), QDir::currentPath());
}

} // namespace
} // namespace qv::updrover::shared

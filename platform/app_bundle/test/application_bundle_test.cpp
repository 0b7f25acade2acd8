#include "platform/app_bundle/application_bundle.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>

namespace qv::platform {
namespace {

TEST(ApplicationBundleTest, layoutBelowTheStandardizedPath)
{
    const ApplicationBundle bundle(QStringLiteral("/Applications/./Quorvane.app/Contents/../"));
    EXPECT_EQ(bundle.path(), "/Applications/Quorvane.app");
    EXPECT_EQ(bundle.contentsPath(), "/Applications/Quorvane.app/Contents");
    EXPECT_EQ(bundle.infoPlistPath(), "/Applications/Quorvane.app/Contents/Info.plist");
    EXPECT_EQ(bundle.executablePath("quorvane"), "/Applications/Quorvane.app/Contents/MacOS/quorvane");
    EXPECT_EQ(bundle.helperPath("UpdroverInstallHelper"),
              "/Applications/Quorvane.app/Contents/Helpers/UpdroverInstallHelper");
    EXPECT_EQ(bundle.launchDaemonsPath(), "/Applications/Quorvane.app/Contents/Library/LaunchDaemons");
}

TEST(ApplicationBundleTest, enclosingBundleOfAnExecutable)
{
    EXPECT_EQ(ApplicationBundle::enclosing("/Applications/Quorvane.app/Contents/MacOS/quorvane"),
              ApplicationBundle("/Applications/Quorvane.app"));
    EXPECT_FALSE(ApplicationBundle::enclosing("/Applications/Quorvane.app/Contents/Helpers/UpdroverInstallHelper"));
    EXPECT_FALSE(ApplicationBundle::enclosing("/usr/bin/quorvane"));
}

// A test executable lies in the build tree, outside any bundle: its main bundle is its
// own folder.
TEST(ApplicationBundleTest, mainBundleOfABareExecutableIsItsFolder)
{
    const auto bundle = ApplicationBundle::main();
    ASSERT_TRUE(bundle);
    EXPECT_EQ(QFileInfo(bundle->path()).canonicalFilePath(),
              QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath());
}

} // namespace
} // namespace qv::platform

#include "packages/updrover/macos/UpdroverKit/mac_staging_tools.h"
#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "platform/macos_tools/sim/simulated_system_tools.h"

#include <gtest/gtest.h>

namespace qv::updroverkit {
namespace {

namespace commands = mac_staging_commands;

TEST(MacStagingCommands, EachStepRunsItsExactCommandLine)
{
    const QString stage = QStringLiteral("/tmp/updrover_stage_1");
    const struct {
        const char *step;
        MacStagingCommand command;
        QStringList argv;
        bool captured;
    } cases[] = {
        {"ZIP extraction", commands::extractZip("/d/A b.zip", stage),
         {"/usr/bin/ditto", "-x", "-k", "--sequesterRsrc", "--rsrc", "/d/A b.zip", stage}, false},
        {"app signature", commands::verifyAppSignature(stage + "/Q.app"),
         {"/usr/bin/codesign", "--verify", "--deep", "--strict", stage + "/Q.app"}, false},
        {"app assessment", commands::assessApp(stage + "/Q.app"),
         {"/usr/sbin/spctl", "--assess", "--type", "execute", stage + "/Q.app"}, false},
        {"notarisation ticket", commands::validateTicket(stage + "/Q.app"),
         {"/usr/bin/xcrun", "stapler", "validate", stage + "/Q.app"}, false},
        {"app signing team", commands::queryAppSigningTeam(stage + "/Q.app"),
         {"/usr/bin/codesign", "-dv", "--verbose=4", stage + "/Q.app"}, true},
        {"image signature", commands::verifyImageSignature("/d/a.dmg"),
         {"/usr/bin/codesign", "--verify", "--verbose=4", "/d/a.dmg"}, false},
        {"image attach", commands::attachImage("/d/a.dmg"),
         {"/usr/bin/hdiutil", "attach", "-readonly", "-nobrowse", "-plist", "/d/a.dmg"}, true},
        {"bundle copy out of the image", commands::copyBundleOutOfImage("/Volumes/Q/Q.app", stage + "/Q.app"),
         {"/usr/bin/ditto", "/Volumes/Q/Q.app", stage + "/Q.app"}, false},
        {"image detach", commands::detachImage("/Volumes/Q"), {"/usr/bin/hdiutil", "detach", "/Volumes/Q"}, false},
        {"package signature", commands::checkPackageSignature("/d/a.pkg"),
         {"/usr/sbin/pkgutil", "--check-signature", "/d/a.pkg"}, true},
        {"package assessment", commands::assessPackage("/d/a.pkg"),
         {"/usr/sbin/spctl", "--assess", "--type", "install", "/d/a.pkg"}, false},
        {"package expansion", commands::expandPackage("/d/a.pkg", stage),
         {"/usr/sbin/pkgutil", "--expand-full", "/d/a.pkg", stage + "/expanded-pkg"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        platform::SimulatedSystemTools tools;
        tools.answer(c.command.invocation, {0, "out,", "err"});
        EXPECT_EQ(runStagingCommand(tools, c.command), c.captured ? QByteArray("out,err") : QByteArray());
        ASSERT_EQ(tools.runs().size(), 1);
        EXPECT_EQ(tools.runs()[0].invocation.argv(), c.argv);
        EXPECT_EQ(tools.runs()[0].output,
                  c.captured ? platform::ToolOutput::Combined : platform::ToolOutput::Discarded);
    }
}

TEST(MacStagingCommands, ARefusalIsAStagingFailureAndAMissingToolPassesOn)
{
    platform::SimulatedSystemTools tools;
    const MacStagingCommand verify = commands::verifyAppSignature("/s/Q.app");
    tools.answer(verify.invocation, {1, {}, "invalid signature"});
    try {
        runStagingCommand(tools, verify);
        ADD_FAILURE() << "a refusal must fail";
    } catch (const RuntimeError &error) {
        EXPECT_EQ(error, RuntimeError::outcome(RuntimeOutcome::stagingFailure,
                                               QStringLiteral("Native trust or staging command failed.")));
    }
    EXPECT_THROW(runStagingCommand(tools, commands::assessApp("/s/Q.app")), platform::ToolLaunchError);
}

TEST(MacStagingCommands, TheSigningTeamIsTheRestOfTheFirstTeamLine)
{
    const struct {
        QByteArray output;
        std::optional<QString> team;
    } cases[] = {
        {"Executable=/s/Q.app\nTeamIdentifier=QV12345678\nSealed Resources=none\n", QString("QV12345678")},
        {"a\r\nTeamIdentifier=FIRST\r\nTeamIdentifier=SECOND\n", QString("FIRST")},
        {"x\xe2\x80\xa8TeamIdentifier=LS\xe2\x80\xa9y", QString("LS")},
        {"x\xc2\x85TeamIdentifier=NEL", QString("NEL")},
        {"TeamIdentifier= spaced \n", QString(" spaced ")},
        {"TeamIdentifier=\n", QString("")},
        {"teamidentifier=lower\n TeamIdentifier=INDENTED\n", std::nullopt},
        {"\xff\xfeTeamIdentifier=AFTER_BAD_BYTES\n", std::nullopt},
        {"\xff\nTeamIdentifier=BAD_LINE_BEFORE\n", QString("BAD_LINE_BEFORE")},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output.toStdString());
        EXPECT_EQ(signingTeamFromCodesignOutput(c.output), c.team);
    }
}

} // namespace
} // namespace qv::updroverkit

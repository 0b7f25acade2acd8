#include "platform/macos_tools/real/process_tool_runner.h"
#include "deployments/deployment.h"
#include "platform/macos_tools/sim/simulated_system_tools.h"

#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace qv::platform {
namespace {

std::string launchFailure(const std::function<void()> &run)
{
    try {
        run();
    } catch (const ToolLaunchError &error) {
        return error.what();
    }
    return "started";
}

TEST(SimulatedSystemTools, AnswersEachScriptedInvocationInOrderAndRecordsItExactly)
{
    SimulatedSystemTools tools;
    const ToolInvocation verify{QString(macos_tools::codesign), {"--verify", "--deep", "--strict", "/Apps/A b.app"}};
    tools.answer(verify, {0, "first", {}});
    tools.answer(verify, {1, {}, "second"});
    tools.answer({QString(macos_tools::spctl), {"--assess", "x"}}, {3, "out", "err"});

    EXPECT_EQ(qv::test::runTask(tools.run(verify)), (ToolResult{0, "first", {}}));
    EXPECT_EQ(tools.runBlocking(verify), (ToolResult{1, {}, "second"}));
    // Output modes shape the scripted answer as a real pipe would.
    EXPECT_EQ(tools.runBlocking({QString(macos_tools::spctl), {"--assess", "x"}}, ToolOutput::Combined),
              (ToolResult{3, "outerr", {}}));
    EXPECT_EQ(tools.pendingAnswers(), 0);

    // A run that matches no answer (here: one argument differs) finds no tool.
    EXPECT_EQ(launchFailure([&] { tools.runBlocking(verify); }),
              "Cannot run /usr/bin/codesign: no such tool on this system (no simulated answer)");
    EXPECT_EQ(launchFailure([&] { tools.runBlocking({"codesign", {"--verify"}}); }),
              "Cannot run codesign: the tool must be named by its absolute path");

    const QList<QStringList> expected{
        {"/usr/bin/codesign", "--verify", "--deep", "--strict", "/Apps/A b.app"},
        {"/usr/bin/codesign", "--verify", "--deep", "--strict", "/Apps/A b.app"},
        {"/usr/sbin/spctl", "--assess", "x"},
        {"/usr/bin/codesign", "--verify", "--deep", "--strict", "/Apps/A b.app"},
        {"codesign", "--verify"},
    };
    EXPECT_EQ(tools.commandLines(), expected);
    EXPECT_EQ(tools.runs()[2].output, ToolOutput::Combined);
}

TEST(SimulatedSystemTools, TheDeploymentsTrustAnswersTheStandingChecks)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString plist = dir.filePath("Info.plist");
    QFile file(plist);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleExecutable</key><string>Quorvane</string>
  <key>Nested</key><dict><key>CFBundleIdentifier</key><string>not.this.one</string></dict>
  <key>CFBundleIdentifier</key><string>ch.quorvane.desktop</string>
</dict></plist>)");
    file.close();

    const auto invoke = [](QLatin1StringView tool, QStringList arguments) {
        return ToolInvocation{QString(tool), std::move(arguments)};
    };
    struct Case {
        ToolInvocation invocation;
        int trustedStatus;
        int untrustedStatus;
        QByteArray trustedOutput; // standard output, then standard error
    };
    const Case cases[] = {
        {invoke(macos_tools::codesign, {"--verify", "--deep", "--strict", "--verbose=2", "/A.app"}), 0, 1, ""},
        {invoke(macos_tools::spctl, {"--assess", "--type", "execute", "--verbose=2", "/A.app"}), 0, 1,
         "/A.app: accepted\n"},
        {invoke(macos_tools::xcrun, {"stapler", "validate", "/A.app"}), 0, 65, "The validate action worked!\n"},
        {invoke(macos_tools::pkgutil, {"--check-signature", "/p.pkg"}), 0, 1,
         "Status: signed by a developer certificate\n"},
        {invoke(macos_tools::codesign, {"-dv", "--verbose=4", "/X/A.app"}), 0, 1,
         "Executable=/X/A.app\nIdentifier=A.app\nFormat=app bundle\nAuthority=Developer ID Application\n"
         "TeamIdentifier=QVLOCAL001\n"},
        {invoke(macos_tools::plutil, {"-extract", "CFBundleIdentifier", "raw", "-o", "-", plist}), 0, 0,
         "ch.quorvane.desktop\n"},
        {invoke(macos_tools::plutil, {"-extract", "CFBundleVersion", "raw", "-o", "-", plist}), 1, 1, ""},
    };
    for (const bool trusted : {true, false}) {
        SimulatedSystemTools tools;
        installSimulatedTrust(tools, {trusted, "QVLOCAL001"});
        for (const Case &c : cases) {
            SCOPED_TRACE(c.invocation.argv().join(' ').toStdString() + (trusted ? " trusted" : " untrusted"));
            const ToolResult result = tools.runBlocking(c.invocation);
            EXPECT_EQ(result.exitStatus, trusted ? c.trustedStatus : c.untrustedStatus);
            if (trusted && result.exitStatus == 0) {
                EXPECT_EQ(result.standardOutput + result.standardError, c.trustedOutput);
            }
        }
    }
}

TEST(SimulatedSystemTools, TheTrustAnswersComeFromTheDeployment)
{
    const SimulatedTrust trust = SimulatedTrust::fromJson(R"({"trusted": true, "teamIdentifier": "QVLOCALDEV"})");
    EXPECT_TRUE(trust.trusted);
    EXPECT_EQ(trust.teamIdentifier, "QVLOCALDEV");
    const char *refused[] = {"", "[]", R"({"trusted": "yes", "teamIdentifier": "T"})", R"({"trusted": true})",
                             R"({"trusted": true, "teamIdentifier": 1})",
                             R"({"trusted": true, "teamIdentifier": "T", "extra": 1})"};
    for (const char *text : refused) {
        EXPECT_THROW(SimulatedTrust::fromJson(text), Error) << text;
    }
    // The deployment this build embeds has valid settings.
    EXPECT_NO_THROW(SimulatedTrust::fromJson(deployment::readDeploymentFile("simulated_tools.json")));
}

TEST(ProcessToolRunner, StartsToolsByPathWithTheirArgumentsUntouched)
{
    ProcessToolRunner runner;
    // Shell syntax in an argument stays literal text: no shell ever reads it.
    const ToolInvocation printf{"/usr/bin/printf", {"[%s]", "a b", "$(id)", "; false", "*"}};
    const ToolResult printed = qv::test::runTask(runner.run(printf));
    EXPECT_EQ(printed, (ToolResult{0, "[a b][$(id)][; false][*]", {}}));
    EXPECT_EQ(runner.runBlocking(printf), printed);

    const struct {
        ToolOutput output;
        ToolResult expected;
    } modes[] = {
        {ToolOutput::Separate, {3, "out\n", "err\n"}},
        {ToolOutput::Combined, {3, "out\nerr\n", {}}},
        {ToolOutput::Discarded, {3, {}, {}}},
    };
    // The one place a shell runs here: the test's own stand-in for a tool that writes to
    // both streams and fails.
    const ToolInvocation both{"/usr/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}};
    for (const auto &mode : modes) {
        SCOPED_TRACE(int(mode.output));
        EXPECT_EQ(qv::test::runTask(runner.run(both, mode.output)), mode.expected);
        EXPECT_EQ(runner.runBlocking(both, mode.output), mode.expected);
    }

    EXPECT_EQ(launchFailure([&] { runner.runBlocking({"printf", {"x"}}); }),
              "Cannot run printf: the tool must be named by its absolute path");
    EXPECT_EQ(launchFailure([&] { qv::test::runTask(runner.run({"usr/bin/printf", {"x"}})); }),
              "Cannot run usr/bin/printf: the tool must be named by its absolute path");
    EXPECT_NE(launchFailure([&] { qv::test::runTask(runner.run({QString(macos_tools::codesign), {"-dv"}})); }),
              "started")
        << "macOS's tools do not exist here";
    EXPECT_NE(launchFailure([&] { runner.runBlocking({QString(macos_tools::ditto), {"a", "b"}}); }), "started");
}

} // namespace
} // namespace qv::platform

#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/src/core/macos_distribution_verifier.h"
#include "packages/updrover/src/core/system_tool_process_runner.h"
#include "packages/updrover/src/core/update_errors.h"
#include "platform/macos_tools/sim/simulated_system_tools.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace qv::updrover {
namespace {

using platform::SimulatedSystemTools;
using platform::ToolInvocation;
using platform::ToolResult;

// "ok" or the failure: its message, and for a process error the command it names.
template <typename T>
std::string outcome(QCoro::Task<T> task)
{
    try {
        qv::test::runTask(std::move(task));
        return "ok";
    } catch (const UpdateProcessError &error) {
        return "process error [" + error.message().toStdString() + "] " +
               (QStringList{error.executable()} + error.arguments()).join(' ').toStdString();
    } catch (const UpdateError &error) {
        return error.message().toStdString();
    }
}

class MacOSDistributionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    static ToolInvocation command(const QStringList &argv) { return {argv.first(), argv.mid(1)}; }

    void answer(const QStringList &argv, ToolResult result) { tools.answer(command(argv), std::move(result)); }

    QTemporaryDir dir;
    SimulatedSystemTools tools;
    SystemToolProcessRunner runner{tools};
};

const QString app = QStringLiteral("/tmp/stage/Quorvane.app");
const QStringList verifyApp{"/usr/bin/codesign", "--verify", "--deep", "--strict", "--verbose=2", app};
const QStringList assessApp{"/usr/sbin/spctl", "--assess", "--type", "execute", "--verbose=2", app};
const QStringList ticketApp{"/usr/bin/xcrun", "stapler", "validate", app};
const QStringList bundleId{"/usr/bin/plutil", "-extract", "CFBundleIdentifier", "raw", "-o", "-",
                           app + "/Contents/Info.plist"};
const QStringList teamQuery{"/usr/bin/codesign", "-dv", "--verbose=4", app};

struct GateCase {
    const char *name;
    QList<std::pair<QStringList, ToolResult>> answers; // the other commands succeed
    std::string expected;
    QList<QStringList> commands;
};

TEST_F(MacOSDistributionTest, NativeGatesRunEachToolByItsExactCommandLineInOrder)
{
    const ToolResult identity{0, "ch.quorvane.desktop\n", {}};
    const ToolResult team{0, {}, "Executable=x\nTeamIdentifier=QV12345678\n"};
    const QList<QStringList> all{verifyApp, assessApp, ticketApp, bundleId, teamQuery};
    const GateCase cases[] = {
        {"all pass", {{bundleId, identity}, {teamQuery, team}}, "ok", all},
        {"signature refused",
         {{verifyApp, {1, "out", "invalid signature\n"}}},
         "process error [Command failed with exit 1: invalid signature\nout] /usr/bin/codesign --verify --deep "
         "--strict --verbose=2 /tmp/stage/Quorvane.app",
         {verifyApp}},
        {"assessment refused", {{assessApp, {3, {}, "rejected\n"}}},
         "process error [Command failed with exit 3: rejected\n] /usr/sbin/spctl --assess --type execute "
         "--verbose=2 /tmp/stage/Quorvane.app",
         {verifyApp, assessApp}},
        {"no ticket", {{ticketApp, {65, {}, "no ticket\n"}}},
         "process error [Command failed with exit 65: no ticket\n] /usr/bin/xcrun stapler validate "
         "/tmp/stage/Quorvane.app",
         {verifyApp, assessApp, ticketApp}},
        {"other bundle", {{bundleId, {0, "  com.other.app \n", {}}}},
         "CFBundleIdentifier mismatch: expected ch.quorvane.desktop, got com.other.app",
         {verifyApp, assessApp, ticketApp, bundleId}},
        {"other team", {{bundleId, identity}, {teamQuery, {0, {}, "TeamIdentifier=OTHERTEAM1\n"}}},
         "TeamIdentifier mismatch: expected QV12345678, got OTHERTEAM1", all},
        {"team on standard output", {{bundleId, identity}, {teamQuery, {0, "TeamIdentifier=QV12345678\r\n", {}}}},
         "ok", all},
        {"no team line", {{bundleId, identity}, {teamQuery, {0, "Identifier=x\n", "TeamIdentifier=\n"}}},
         "codesign output did not contain TeamIdentifier.", all},
        {"team line not at a line start", {{bundleId, identity}, {teamQuery, {0, {}, "x TeamIdentifier=QV12345678\n"}}},
         "codesign output did not contain TeamIdentifier.", all},
    };
    for (const GateCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedSystemTools gateTools;
        SystemToolProcessRunner gateRunner(gateTools);
        for (const auto &[argv, result] : c.answers) {
            gateTools.answer(command(argv), result);
        }
        for (const QStringList &argv : all) {
            gateTools.answer(command(argv), {});
        }
        EXPECT_EQ(outcome(verifyMacOSNativeGates(gateRunner, app, "ch.quorvane.desktop", "QV12345678")), c.expected);
        EXPECT_EQ(gateTools.commandLines(), c.commands);
    }
}

TEST_F(MacOSDistributionTest, ReadsTheRunningBundlesIdentity)
{
    answer(bundleId, {0, "ch.quorvane.desktop\n", {}});
    answer(teamQuery, {0, "Format=app bundle\n", "Authority=Developer ID\nTeamIdentifier= QV12345678 \n"});
    EXPECT_EQ(qv::test::runTask(readMacOSAppIdentity(runner, app)),
              (MacOSAppIdentity{"ch.quorvane.desktop", "QV12345678"}));
    EXPECT_EQ(tools.commandLines(), (QList<QStringList>{bundleId, teamQuery}));

    // A tool this system does not have is a process error naming it.
    EXPECT_EQ(outcome(readBundleIdentifier(runner, "/elsewhere/A.app")),
              "process error [Cannot run /usr/bin/plutil: no such tool on this system (no simulated answer)] "
              "/usr/bin/plutil -extract CFBundleIdentifier raw -o - /elsewhere/A.app/Contents/Info.plist");
}

TEST_F(MacOSDistributionTest, FindsTheRunningBundleAndRefusesStagedLinks)
{
    const struct {
        const char *executable;
        const char *bundle;
    } bundles[] = {
        {"/Applications/Quorvane.app/Contents/MacOS/Quorvane", "/Applications/Quorvane.app"},
        {"/work/build/bin/quorvane", "/work"},
        {"/quorvane", "/"},
    };
    for (const auto &b : bundles) {
        EXPECT_EQ(currentInstallDirectory(b.executable), b.bundle) << b.executable;
    }

    const QString real = dir.filePath("Real.app");
    ASSERT_TRUE(QDir().mkpath(real));
    ASSERT_TRUE(QFile::link(real, dir.filePath("Link.app")));
    QFile file(dir.filePath("File.app"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const struct {
        QString path;
        std::string expected;
    } staged[] = {
        {real, "ok"},
        {dir.filePath("Link.app"), "Staged macOS app must be a real directory, not a symlink: " +
                                       dir.filePath("Link.app").toStdString()},
        {dir.filePath("File.app"), "Staged macOS app must be a directory: " + dir.filePath("File.app").toStdString()},
        {dir.filePath("None.app"), "Staged macOS app must be a directory: " + dir.filePath("None.app").toStdString()},
    };
    for (const auto &s : staged) {
        EXPECT_EQ(outcome(rejectTopLevelMacOSAppSymlink(s.path)), s.expected);
    }
}

TEST(HdiutilAttachOutput, TheMountPointIsTheLastOneNamed)
{
    const struct {
        const char *name;
        QString output;
        std::string expected;
    } cases[] = {
        {"tab-separated, spaces in the name",
         "/dev/disk4\tGUID_partition_scheme\t\n/dev/disk4s1\tApple_HFS\t/Volumes/Quorvane 2.0 Installer\n",
         "/Volumes/Quorvane 2.0 Installer"},
        {"only on an earlier line", "/dev/disk4s1\tApple_HFS\t/Volumes/Quorvane\n/dev/disk4\tGUID_partition_scheme\t\n\n",
         "/Volumes/Quorvane"},
        {"space-separated", "/dev/disk2s1   Apple_HFS   /Volumes/Quorvane  \n", "/Volumes/Quorvane"},
        {"none", "/dev/disk4\tGUID_partition_scheme\t\n", "hdiutil attach output did not contain a mount point."},
        {"empty", "", "hdiutil attach output did not contain a mount point."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            EXPECT_EQ(hdiutilAttachMountPoint(c.output).toStdString(), c.expected);
        } catch (const UpdateStateError &error) {
            EXPECT_EQ(error.message().toStdString(), c.expected);
        }
    }
}

const QString dmg = QStringLiteral("/tmp/stage/artifact.dmg");
const QStringList primary{"/usr/sbin/spctl", "--assess", "--type", "open", "--context", "context:primary-signature",
                          "--verbose=2", dmg};
const QStringList attach{"/usr/bin/hdiutil", "attach", "-readonly", "-nobrowse", dmg};
const QStringList copy{"/usr/bin/ditto", "/Volumes/Quorvane/Quorvane.app", "/tmp/stage/root/Quorvane.app"};
const QStringList detach{"/usr/bin/hdiutil", "detach", "/Volumes/Quorvane"};

struct DmgCase {
    const char *name;
    bool verifyPrimarySignature;
    QList<std::pair<QStringList, ToolResult>> answers; // the other commands succeed
    std::string expected;
    QList<QStringList> commands;
};

TEST_F(MacOSDistributionTest, DiskImagesAreAlwaysDetachedOnceMounted)
{
    const ToolResult mounted{0, "/dev/disk4\tGUID_partition_scheme\t\n/dev/disk4s1\tApple_HFS\t/Volumes/Quorvane\n", {}};
    const DmgCase cases[] = {
        {"with the image's signature", true, {}, "ok", {primary, attach, copy, detach}},
        {"without it", false, {}, "ok", {attach, copy, detach}},
        {"image signature refused", true, {{primary, {3, "rejected\n", "source=Unnotarized\n"}}},
         "process error [rejected\nsource=Unnotarized\n] /usr/sbin/spctl --assess --type open --context "
         "context:primary-signature --verbose=2 /tmp/stage/artifact.dmg",
         {primary}},
        {"attach without a mount point", false, {{attach, {0, "/dev/disk4\tGUID_partition_scheme\n", {}}}},
         "hdiutil attach output did not contain a mount point.", {attach}},
        {"copy fails, still detached", false, {{copy, {1, {}, "ditto: No space left on device\n"}}},
         "process error [ditto: No space left on device\n] /usr/bin/ditto /Volumes/Quorvane/Quorvane.app "
         "/tmp/stage/root/Quorvane.app",
         {attach, copy, detach}},
        {"detach fails after a good copy", false, {{detach, {16, {}, "hdiutil: detach failed - Resource busy\n"}}},
         "process error [hdiutil: detach failed - Resource busy\n] /usr/bin/hdiutil detach /Volumes/Quorvane",
         {attach, copy, detach}},
        {"both fail: the detach is reported", false,
         {{copy, {1, {}, "ditto failed\n"}}, {detach, {16, {}, "busy\n"}}},
         "process error [busy\n] /usr/bin/hdiutil detach /Volumes/Quorvane", {attach, copy, detach}},
    };
    for (const DmgCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedSystemTools dmgTools;
        SystemToolProcessRunner dmgRunner(dmgTools);
        for (const auto &[argv, result] : c.answers) {
            dmgTools.answer(command(argv), result);
        }
        dmgTools.answer(command(primary), {});
        dmgTools.answer(command(attach), mounted);
        dmgTools.answer(command(copy), {});
        dmgTools.answer(command(detach), {});
        MacOSDistributionVerifier verifier(dmgRunner);
        const MacOSDistributionVerifier::DmgAction copyApp = [&verifier](MountedDmg mounted) {
            return verifier.copyAppFromMountedDmg("Quorvane.app", "/tmp/stage/root", mounted);
        };
        QString copied;
        auto task = [](MacOSDistributionVerifier &v, bool verify, MacOSDistributionVerifier::DmgAction action,
                       QString &out) -> QCoro::Task<void> {
            out = co_await v.withMountedVerifiedDmg(dmg, verify, std::move(action));
        }(verifier, c.verifyPrimarySignature, copyApp, copied);
        EXPECT_EQ(outcome(std::move(task)), c.expected);
        EXPECT_EQ(dmgTools.commandLines(), c.commands);
        EXPECT_EQ(copied, c.expected == "ok" ? QStringLiteral("/tmp/stage/root/Quorvane.app") : QString());
    }
}

const QString pkg = QStringLiteral("/tmp/stage/artifact.pkg");
const QStringList pkgSignature{"/usr/sbin/pkgutil", "--check-signature", pkg};
const QStringList pkgAssessment{"/usr/sbin/spctl", "--assess", "--type", "install", "--verbose=2", pkg};
const QStringList pkgTicket{"/usr/bin/xcrun", "stapler", "validate", pkg};

struct PkgCase {
    const char *name;
    QList<std::pair<QString, QByteArray>> expanded; // files below the expansion; "->x": a link to x
    QStringList expected;
    std::optional<std::pair<QStringList, ToolResult>> refusal;
    std::string outcome;
    int commands; // of signature, assessment, ticket, expansion
};

TEST_F(MacOSDistributionTest, InstallerPackagesMustHoldEveryExpectedIdentifier)
{
    const QByteArray packageInfo = R"(<?xml version="1.0"?>
<pkg-info format-version="2" identifier="ch.quorvane.desktop.app" version="2.0" install-location="/Applications">
  <bundle id="ch.quorvane.desktop" path="./Quorvane.app"/>
</pkg-info>)";
    const QByteArray distribution = R"(<installer-gui-script minSpecVersion="2">
  <pkg-ref id="ch.quorvane.desktop.helper" version="2.0">#helper.pkg</pkg-ref>
  <pkg-ref
     id="ch.quorvane.desktop.daemon"/>
</installer-gui-script>)";
    const QByteArray bundleOnly = R"(<pkg-info identifier="x"><bundle identifier="ch.quorvane.desktop"/></pkg-info>)";
    const PkgCase cases[] = {
        {"in PackageInfo", {{"app.pkg/PackageInfo", packageInfo}}, {"ch.quorvane.desktop.app"}, {}, "ok", 4},
        {"only in a Distribution pkg-ref", {{"Distribution", distribution}},
         {"ch.quorvane.desktop.helper", "ch.quorvane.desktop.daemon"}, {}, "ok", 4},
        {"both files, any depth", {{"a/b/c/PackageInfo", packageInfo}, {"Distribution", distribution}},
         {"ch.quorvane.desktop.daemon", "ch.quorvane.desktop.app"}, {}, "ok", 4},
        {"only in another element", {{"PackageInfo", bundleOnly}}, {"ch.quorvane.desktop"}, {},
         "Expanded PKG metadata did not contain expected package identifier ch.quorvane.desktop.", 4},
        {"one of two missing", {{"PackageInfo", packageInfo}}, {"ch.quorvane.desktop.app", "ch.quorvane.desktop.helper"},
         {}, "Expanded PKG metadata did not contain expected package identifier ch.quorvane.desktop.helper.", 4},
        {"a link named PackageInfo is not read", {{"PackageInfo", "->outside.xml"}}, {"ch.quorvane.desktop.app"}, {},
         "Expanded PKG metadata did not contain expected package identifier ch.quorvane.desktop.app.", 4},
        {"unsigned", {}, {"x"}, std::pair{pkgSignature, ToolResult{1, "Status: no signature\n", "err\n"}},
         "process error [Status: no signature\nerr\n] /usr/sbin/pkgutil --check-signature /tmp/stage/artifact.pkg", 1},
        {"not assessed", {}, {"x"}, std::pair{pkgAssessment, ToolResult{3, {}, "rejected\n"}},
         "process error [rejected\n] /usr/sbin/spctl --assess --type install --verbose=2 /tmp/stage/artifact.pkg", 2},
        {"no ticket", {}, {"x"}, std::pair{pkgTicket, ToolResult{65, {}, "no ticket\n"}},
         "process error [no ticket\n] /usr/bin/xcrun stapler validate /tmp/stage/artifact.pkg", 3},
    };
    QFile outside(dir.filePath("outside.xml"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write(packageInfo);
    outside.close();

    for (const PkgCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedSystemTools pkgTools;
        SystemToolProcessRunner pkgRunner(pkgTools);
        if (c.refusal) {
            pkgTools.answer(command(c.refusal->first), c.refusal->second);
        }
        for (const QStringList &argv : {pkgSignature, pkgAssessment, pkgTicket}) {
            pkgTools.answer(command(argv), {});
        }
        // The expansion writes the case's files where it was told to.
        pkgTools.setBehaviour("/usr/sbin/pkgutil", [&](const ToolInvocation &run) -> ToolResult {
            const QString target = run.arguments.value(2);
            for (const auto &[name, content] : c.expanded) {
                const QString path = target + u'/' + name;
                QDir().mkpath(QFileInfo(path).absolutePath());
                if (content.startsWith("->")) {
                    QFile::link(dir.filePath(QString::fromUtf8(content.mid(2))), path);
                } else {
                    QFile file(path);
                    file.open(QIODevice::WriteOnly);
                    file.write(content);
                }
            }
            return {};
        });
        QStringList temporaries;
        MacOSDistributionVerifier verifier(pkgRunner, [&] {
            temporaries << dir.filePath(QStringLiteral("updrover_pkg_expand_%1").arg(temporaries.size()));
            QDir().mkpath(temporaries.last());
            return temporaries.last();
        });

        EXPECT_EQ(outcome(verifier.verifyPkgInstaller(c.expected, pkg)), c.outcome);
        QList<QStringList> commands{pkgSignature, pkgAssessment, pkgTicket};
        if (!temporaries.isEmpty()) {
            commands << QStringList{"/usr/sbin/pkgutil", "--expand-full", pkg, temporaries.first() + "/expanded"};
        }
        EXPECT_EQ(pkgTools.commandLines(), commands.first(c.commands));
        for (const QString &temporary : temporaries) {
            EXPECT_FALSE(QFileInfo::exists(temporary)) << "the expansion is deleted";
        }
    }
}

TEST_F(MacOSDistributionTest, TheDefaultExpansionDirectoryIsANewTemporaryOne)
{
    QString seen;
    tools.answer(command(pkgSignature), {});
    tools.answer(command(pkgAssessment), {});
    tools.answer(command(pkgTicket), {});
    tools.setBehaviour("/usr/sbin/pkgutil", [&](const ToolInvocation &run) -> ToolResult {
        seen = run.arguments.value(2);
        return {1, {}, "expansion failed\n"};
    });
    MacOSDistributionVerifier verifier(runner);
    EXPECT_EQ(outcome(verifier.verifyPkgInstaller({"x"}, pkg)).rfind("process error [expansion failed\n]", 0), 0u);
    const QFileInfo expansion(QFileInfo(seen).absolutePath());
    EXPECT_EQ(expansion.absolutePath(), QDir::tempPath());
    EXPECT_TRUE(expansion.fileName().startsWith("updrover_pkg_expand_")) << expansion.fileName().toStdString();
    EXPECT_FALSE(expansion.exists());
}

} // namespace
} // namespace qv::updrover

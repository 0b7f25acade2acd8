// An update on real processes: a stand-in application running from a bundle hands a
// verified stage to the real install helper through "installUpdate" and quits; the helper
// replaces the bundle once the application has gone; the waiting copy starts the new
// executable, which asks for the transaction after the relaunch.

#include "packages/updrover/macos/test/e2e/update_scene.h"

#include "testkit/strict.h"
#include "testkit/unwritable_folder.h"

#include <gtest/gtest.h>

namespace qv::updrover_macos::test {
namespace {

TEST(UpdateEndToEnd, StagedUpdateIsInstalledAfterExitAndTheRelaunchedVersionSeesItCompleted)
{
    UpdateScene scene;
    const QByteArray oldExecutable = sf::readFile(scene.executable());
    const QByteArray newExecutable = sf::readFile(scene.stage.appPath() + "/Contents/MacOS/quorvane");
    // Only a replacement can make the installed executable the new one.
    ASSERT_NE(oldExecutable, newExecutable);

    EXPECT_EQ(scene.start(), 0);
    const QList<QJsonObject> handOff = reportLines(scene.report());
    ASSERT_TRUE(step(handOff, "installUpdate").has_value()) << scene.diagnostics();

    // The relaunched copy reports once the helper has replaced the bundle.
    ASSERT_TRUE(scene.awaitExits(2)) << scene.diagnostics();
    const QList<QJsonObject> lines = reportLines(scene.report());
    const std::optional<QJsonObject> version = step(lines, "getCurrentVersionInfo");
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->value("value").toObject().value("version").toString(), "2.1.0");
    EXPECT_NE(version->value("pid"), handOff.first().value("pid"));
    const std::optional<QJsonObject> executable = step(lines, "getExecutablePath");
    ASSERT_TRUE(executable.has_value());
    EXPECT_EQ(executable->value("value").toString(), scene.executable());
    EXPECT_EQ(sf::readFile(scene.executable()), newExecutable);
    const std::optional<QJsonObject> status = step(lines, "queryInstallTransaction");
    ASSERT_TRUE(status.has_value()) << scene.diagnostics();
    const QJsonObject value = status->value("value").toObject();
    EXPECT_EQ(value.value("transactionId").toString(), scene.transaction);
    EXPECT_EQ(value.value("state").toString(), "completed");
    EXPECT_EQ(value.value("resultCode").toString(), "succeeded");
    EXPECT_EQ(scene.leftBeside(), QStringList{"Quorvane.app"});
}

// The install helper killed (SIGKILL) at each step that writes: its journal, its work
// folder, the exchange of the bundles and the clean-up, during the hand-off and during a
// later recovery. After each, whatever stands at the install location is started until
// the transaction settles: the location always holds the whole old or the whole new
// bundle, the started application runs and ends normally, the transaction ends completed
// or rolled back (what the app's recovery clears its marker for), and nothing of the
// helper's is left beside the bundle.
TEST(UpdateEndToEnd, AHelperKilledAtAnyStepLeavesAWholeBundleAndARunningApplication)
{
    struct Row {
        const char *handOffStop;
        // The stop of the first start after the hand-off; empty: none.
        const char *recoveryStop;
    };
    const QList<Row> rows{
        {"journal.preparing.written", ""},
        {"journal.preparing", ""},
        {"prepare.workFolder", ""},
        {"prepare.artifactCopied", ""},
        {"prepare.unpacked", ""},
        {"journal.prepared.written", ""},
        {"journal.prepared", ""},
        {"journal.commitAccepted.written", ""},
        {"journal.commitAccepted", ""},
        {"journal.backupCreated.written", ""},
        {"journal.backupCreated", ""},
        {"install.exchanged", ""},
        {"journal.complete.written", ""},
        {"journal.complete", ""},
        {"cleanup.bundleRemoved", ""},
        // Recovery itself killed: before the exchange, and after it.
        {"journal.backupCreated", "recovery.locked"},
        {"journal.backupCreated", "journal.rolledBack.written"},
        {"journal.backupCreated", "journal.rolledBack"},
        {"journal.backupCreated", "cleanup.bundleRemoved"},
        {"install.exchanged", "journal.complete.written"},
        {"install.exchanged", "cleanup.bundleRemoved"},
        {"journal.commitAccepted", "journal.rolledBack"},
        {"prepare.unpacked", "journal.rolledBack.written"},
    };
    UpdateScene scene;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.handOffStop) + " / " + row.recoveryStop);
        scene.installCurrentVersion();
        const QString stop = QStringLiteral("UPDROVER_INSTALL_HELPER_STOP_AT");

        // The hand-off: when it went through, the application ends and its relaunched copy
        // starts (the new version, or after the replacement time the installed one) and
        // recovers with the helper of what stands there, which inherits both stops.
        scene.start({{stop, QString::fromLatin1(row.handOffStop) + u',' + QString::fromLatin1(row.recoveryStop)}});
        const bool handedOff = step(reportLines(scene.report()), "installUpdate").has_value();
        ASSERT_TRUE(scene.awaitExits(handedOff ? 2 : 1)) << scene.diagnostics();

        // Starts of whatever stands there, the first one killed in its recovery when the
        // hand-off left no relaunched copy to be.
        if (*row.recoveryStop && !handedOff) {
            scene.start({{"UPDROVER_E2E_MODE", "recover"}, {stop, row.recoveryStop}});
        }
        EXPECT_EQ(scene.start({{"UPDROVER_E2E_MODE", "recover"}}), 0) << scene.diagnostics();

        const QMap<QString, QString> installed = bundleContent(scene.bundle());
        const QJsonObject status = scene.lastStatus();
        EXPECT_EQ(status.value("transactionId").toString(), scene.transaction);
        EXPECT_EQ(status.value("resultCode").toString(), "succeeded") << scene.diagnostics();
        // Rolled back, or never journaled (all-zero journal digest): the old bundle.
        if (status.value("state").toString() == u"rolledBack"
            || status.value("responseDigestSha256").toString() == QString(64, u'0')) {
            EXPECT_EQ(installed, scene.oldTree);
        } else {
            EXPECT_EQ(status.value("state").toString(), "completed");
            EXPECT_EQ(installed, scene.newTree);
        }
        EXPECT_EQ(scene.leftBeside(), QStringList{"Quorvane.app"});
    }
}

// A bundle in a folder the user cannot write would need the privileged daemon, which the
// product does not run: the hand-off is refused before any helper holds the transaction,
// the helper then reports the transaction as never journaled (what the app clears its
// marker for), and the installed bundle runs on.
TEST(UpdateEndToEnd, ABundleInAFolderTheUserCannotWriteIsRefusedAndSettles)
{
    UpdateScene scene;
    qv::test::UnwritableFolder unwritable(scene.applications());
    if (!unwritable.held()) {
        QV_SKIP_MISSING() << "no folder can be made unwritable for this user here";
    }
    const int handOff = scene.start();
    const int later = scene.start({{"UPDROVER_E2E_MODE", "recover"}});
    unwritable.release();

    EXPECT_EQ(handOff, 1);
    const std::optional<QJsonObject> refused = step(reportLines(scene.report()), "installUpdate failed");
    ASSERT_TRUE(refused.has_value()) << scene.diagnostics();
    const QJsonObject answer = refused->value("value").toObject();
    EXPECT_EQ(answer.value("code").toString(), "InstallError");
    EXPECT_EQ(answer.value("message").toString(), "Unable to prepare update installation.");
    EXPECT_EQ(answer.value("details").toObject().value("reason").toString(), "helperEndpointUnavailable");

    EXPECT_EQ(later, 0) << scene.diagnostics();
    const QJsonObject status = scene.lastStatus();
    EXPECT_EQ(status.value("state").toString(), "completed");
    EXPECT_EQ(status.value("responseDigestSha256").toString(), QString(64, u'0'));
    EXPECT_EQ(bundleContent(scene.bundle()), scene.oldTree);
    EXPECT_EQ(scene.leftBeside(), QStringList{"Quorvane.app"});
}

} // namespace
} // namespace qv::updrover_macos::test

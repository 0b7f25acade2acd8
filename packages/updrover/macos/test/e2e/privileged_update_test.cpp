// An update of a bundle that an administrator installed for every user: the install
// location belongs to root, the application runs as an unprivileged user, and the install
// goes through root's daemon, which pkexec starts once polkit authorises it. Runs in
// polkit_sandbox.sh (a polkit authority and system bus of its own, as root); polkit's
// answer comes from a rule of the test, as an administrator's would through an agent.

#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"
#include "packages/updrover/macos/UpdroverKit/mac_privileged_helper.h"
#include "packages/updrover/macos/test/e2e/update_scene.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <sys/stat.h>

namespace qv::updrover_macos::test {
namespace {

const QString action = QString::fromLatin1(bundle::kInstallHelperServiceID);

// The polkit sandbox's rules folder and user, or a failure that says why there are none.
class PrivilegedUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qEnvironmentVariable("QUORVANE_POLKIT_SANDBOX"), u"1")
            << "runs only inside polkit_sandbox.sh (as ctest starts it): no polkit authority of its own here";
        rules = qEnvironmentVariable("QUORVANE_POLKIT_RULES");
        account.uid = uid_t(qEnvironmentVariableIntValue("QUORVANE_TEST_UID"));
        account.gid = gid_t(qEnvironmentVariableIntValue("QUORVANE_TEST_GID"));
        ASSERT_FALSE(rules.isEmpty());
        ASSERT_GT(account.uid, 0u);
        ASSERT_EQ(::geteuid(), 0u);
    }

    // The administrator's step of a system-wide install: the bundle's helper gives polkit
    // its action.
    void installPolkitAction(UpdateScene &scene)
    {
        QProcess install;
        install.start(scene.bundle() + "/Contents/Helpers/UpdroverInstallHelper", {"--install-polkit-action"});
        ASSERT_TRUE(install.waitForFinished(30000));
        ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
    }

    // polkit's rule for the action: "YES", "NO", or none (an administrator would be asked,
    // and no agent is there to ask). Waits until polkit answers a process of the user so.
    void decide(const QString &answer)
    {
        QFile rule(rules + "/50-quorvane-test.rules");
        if (answer.isEmpty()) {
            rule.remove();
        } else {
            ASSERT_TRUE(rule.open(QIODevice::WriteOnly));
            rule.write(QStringLiteral("polkit.addRule(function(action, subject) {\n"
                                      "    if (action.id == \"%1\" && subject.user == \"%2\")\n"
                                      "        return polkit.Result.%3;\n"
                                      "});\n")
                           .arg(action, qEnvironmentVariable("QUORVANE_TEST_USER"), answer)
                           .toUtf8());
            rule.close();
            rule.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        }
        // pkcheck without interaction: 0 yes, 1 no, 2 an administrator would be asked.
        const int expected = answer == u"YES" ? 0 : answer == u"NO" ? 1 : 2;
        const uid_t uid = account.uid;
        const gid_t gid = account.gid;
        ASSERT_TRUE(qv::test::pumpUntil(
            [&] {
                QProcess check;
                check.setChildProcessModifier([uid, gid] {
                    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                        ::_exit(126);
                    }
                });
                check.start("/bin/sh", {"-c", QStringLiteral("exec pkcheck --action-id %1 --process $$").arg(action)});
                return check.waitForFinished(30000) && check.exitCode() == expected;
            },
            60s))
            << "polkit did not take the rule " << answer.toStdString();
    }

    // Kills root's daemon at the named steps (test builds read them from root's folder).
    static void stopDaemonAt(const QString &steps)
    {
        QDir().mkpath(updroverkit::wire::privilegedSocketDirectory.toString());
        QFile file(updroverkit::wire::privilegedSocketDirectory.toString() + "/test-stop-at");
        if (steps.isEmpty()) {
            file.remove();
            return;
        }
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(steps.toUtf8());
    }

    static uid_t ownerOf(const QString &path)
    {
        struct stat status {};
        return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_uid : uid_t(-1);
    }

    QString rules;
    UpdateScene::User account;
};

TEST_F(PrivilegedUpdate, AnAuthorisedUpdateInstallsIntoRootsFolderAndTheRelaunchedAppRunsIt)
{
    UpdateScene scene;
    scene.runAsUser(account);
    ASSERT_NO_FATAL_FAILURE(installPolkitAction(scene));
    ASSERT_NO_FATAL_FAILURE(decide("YES"));
    const QByteArray newExecutable = sf::readFile(scene.stage.appPath() + "/Contents/MacOS/quorvane");

    EXPECT_EQ(scene.start(), 0) << scene.diagnostics();
    const QList<QJsonObject> handOff = reportLines(scene.report());
    ASSERT_TRUE(step(handOff, "installUpdate").has_value()) << scene.diagnostics();

    ASSERT_TRUE(scene.awaitExits(2)) << scene.diagnostics();
    const QList<QJsonObject> lines = reportLines(scene.report());
    const std::optional<QJsonObject> version = step(lines, "getCurrentVersionInfo");
    ASSERT_TRUE(version.has_value()) << scene.diagnostics();
    EXPECT_EQ(version->value("value").toObject().value("version").toString(), "2.1.0");
    EXPECT_NE(version->value("pid"), handOff.first().value("pid"));
    EXPECT_EQ(sf::readFile(scene.executable()), newExecutable);
    const QJsonObject status = scene.lastStatus();
    EXPECT_EQ(status.value("transactionId").toString(), scene.transaction) << scene.diagnostics();
    EXPECT_EQ(status.value("state").toString(), "completed");
    EXPECT_EQ(status.value("resultCode").toString(), "succeeded");
    // Root installed it: the new bundle is root's, beside nothing else.
    EXPECT_EQ(ownerOf(scene.bundle()), 0u);
    EXPECT_EQ(ownerOf(scene.executable()), 0u);
    EXPECT_EQ(bundleContent(scene.bundle()), scene.newTree);
    EXPECT_EQ(scene.leftBeside(), QStringList{"Quorvane.app"});
}

// An administrator who would be asked, with no agent to ask (as when the dialog is
// dismissed): the user is told the update needs approval. polkit's plain no: no
// administrator can authorise it, and the install is refused as for any folder the user
// cannot write. Either way nothing of the install exists anywhere.
TEST_F(PrivilegedUpdate, ARefusedAuthorisationLeavesTheBundleUntouched)
{
    struct Row {
        QString answer;
        QString code;
        QString reason;
    };
    for (const Row &row : {Row{{}, "PrivilegedHelperApprovalRequired", {}},
                           Row{"NO", "InstallError", "helperEndpointUnavailable"}}) {
        const QString &answer = row.answer;
        SCOPED_TRACE(answer.isEmpty() ? "no agent" : "refused");
        UpdateScene scene;
        scene.runAsUser(account);
        ASSERT_NO_FATAL_FAILURE(installPolkitAction(scene));
        ASSERT_NO_FATAL_FAILURE(decide(answer));

        EXPECT_EQ(scene.start(), 1) << scene.diagnostics();
        const std::optional<QJsonObject> refused = step(reportLines(scene.report()), "installUpdate failed");
        ASSERT_TRUE(refused.has_value()) << scene.diagnostics();
        const QJsonObject error = refused->value("value").toObject();
        EXPECT_EQ(error.value("code").toString(), row.code) << scene.diagnostics();
        EXPECT_EQ(error.value("details").toObject().value("reason").toString(), row.reason);
        // No daemon ever held the transaction.
        EXPECT_FALSE(updroverkit::rootJournalNamesTransaction(scene.transaction));

        // A later start finds the transaction never journaled and runs the old bundle.
        EXPECT_EQ(scene.start({{"UPDROVER_E2E_MODE", "recover"}}), 0) << scene.diagnostics();
        const QJsonObject status = scene.lastStatus();
        EXPECT_EQ(status.value("state").toString(), "completed") << scene.diagnostics();
        EXPECT_EQ(status.value("responseDigestSha256").toString(), QString(64, u'0'));
        EXPECT_EQ(bundleContent(scene.bundle()), scene.oldTree);
        EXPECT_EQ(scene.leftBeside(), QStringList{"Quorvane.app"});
    }
}

// Root's daemon killed (SIGKILL) at each step that writes, during the hand-off: whatever
// stands at the install location is then started, and its recovery (through a daemon
// started anew) settles the transaction with a whole old or new bundle and nothing left
// beside it.
TEST_F(PrivilegedUpdate, ADaemonKilledAtAnyStepLeavesAWholeBundleSettledAtTheNextStart)
{
    const QStringList stops{
        "journal.preparing.written", "prepare.workFolder",         "prepare.unpacked",
        "journal.prepared",          "journal.commitAccepted",     "journal.backupCreated.written",
        "journal.backupCreated",     "install.exchanged",          "journal.complete.written",
        "journal.complete",          "cleanup.bundleRemoved",
    };
    UpdateScene scene;
    scene.runAsUser(account);
    ASSERT_NO_FATAL_FAILURE(installPolkitAction(scene));
    ASSERT_NO_FATAL_FAILURE(decide("YES"));
    for (const QString &stop : stops) {
        SCOPED_TRACE(stop.toStdString());
        scene.installCurrentVersion();
        ASSERT_NO_FATAL_FAILURE(stopDaemonAt(stop));

        scene.start();
        const bool handedOff = step(reportLines(scene.report()), "installUpdate").has_value();
        ASSERT_TRUE(scene.awaitExits(handedOff ? 2 : 1)) << scene.diagnostics();
        ASSERT_NO_FATAL_FAILURE(stopDaemonAt({}));

        EXPECT_EQ(scene.start({{"UPDROVER_E2E_MODE", "recover"}}), 0) << scene.diagnostics();
        const QJsonObject status = scene.lastStatus();
        EXPECT_EQ(status.value("transactionId").toString(), scene.transaction);
        EXPECT_EQ(status.value("resultCode").toString(), "succeeded") << scene.diagnostics();
        const QMap<QString, QString> installed = bundleContent(scene.bundle());
        if (status.value("state").toString() == u"rolledBack"
            || status.value("responseDigestSha256").toString() == QString(64, u'0')) {
            EXPECT_EQ(installed, scene.oldTree) << QJsonDocument(status).toJson().toStdString();
        } else {
            EXPECT_EQ(status.value("state").toString(), "completed");
            EXPECT_EQ(installed, scene.newTree);
        }
        EXPECT_EQ(scene.leftBeside(), QStringList{"Quorvane.app"}) << scene.diagnostics();
    }
}

} // namespace
} // namespace qv::updrover_macos::test

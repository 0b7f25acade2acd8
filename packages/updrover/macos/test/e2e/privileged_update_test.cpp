// An update of a bundle that an administrator installed for every user: the install
// location belongs to root, the application runs as an unprivileged user, and the install
// goes through root's daemon, which pkexec starts once polkit authorises it. Runs in
// polkit_sandbox.sh (a polkit authority and system bus of its own, as root); polkit's
// answer comes from a rule of the test, as an administrator's would through an agent.

#include "packages/updrover/macos/UpdroverInstallHelper/helper_service.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"
#include "packages/updrover/macos/UpdroverKit/mac_privileged_helper.h"
#include "packages/updrover/shared/uuid_v4.h"
#include "packages/updrover/macos/test/e2e/update_scene.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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
        second.uid = uid_t(qEnvironmentVariableIntValue("QUORVANE_TEST_UID2"));
        second.gid = gid_t(qEnvironmentVariableIntValue("QUORVANE_TEST_GID2"));
        ASSERT_GT(second.uid, 0u);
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

    // polkit's rule for the action (polkit's general one for running any program as root
    // when `actionID` names it): "YES", "NO", or none (an administrator would be asked,
    // and no agent is there to ask). Waits until polkit answers a process of the user so.
    void decide(const QString &answer, const QString &actionID = action)
    {
        QFile rule(rules + "/50-quorvane-test-" + actionID + ".rules");
        if (answer.isEmpty()) {
            rule.remove();
        } else {
            ASSERT_TRUE(rule.open(QIODevice::WriteOnly));
            // Both of the sandbox's users: each may update its own bundle.
            rule.write(QStringLiteral("polkit.addRule(function(action, subject) {\n"
                                      "    if (action.id == \"%1\" && (subject.user == \"%2\" || subject.user == \"%4\"))\n"
                                      "        return polkit.Result.%3;\n"
                                      "});\n")
                           .arg(actionID, qEnvironmentVariable("QUORVANE_TEST_USER"), answer,
                                qEnvironmentVariable("QUORVANE_TEST_USER2"))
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
                check.start("/bin/sh", {"-c", QStringLiteral("exec pkcheck --action-id %1 --process $$").arg(actionID)});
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

    // Holds root's daemon at the named step (test builds read it from root's folder).
    static void holdDaemonAt(const QString &step)
    {
        QFile file(updroverkit::wire::privilegedSocketDirectory.toString() + "/test-hold-at");
        if (step.isEmpty()) {
            file.remove();
            return;
        }
        QDir().mkpath(updroverkit::wire::privilegedSocketDirectory.toString());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(step.toUtf8());
    }

    // For a scene's start: once root's daemon holds at `step`, runs `act` and lets it go on,
    // noting when.
    static std::function<void()> whenHeld(const QString &step, std::function<void()> act, QElapsedTimer &released)
    {
        return [step, act = std::move(act), &released] {
            QFile holding(updroverkit::wire::privilegedSocketDirectory.toString() + "/test-holding");
            if (released.isValid() || !holding.open(QIODevice::ReadOnly) || holding.readAll() != step.toUtf8()) {
                return;
            }
            act();
            released.start();
            holding.remove();
        };
    }

    // Root's record of a transaction, as root's daemon wrote it: its journal record, or
    // for a refused request the line of root's refusal log that answers for it.
    static QJsonObject rootsRecord(const QString &transaction)
    {
        const QString journal = updroverkit::privilegedJournalDirectory.toString();
        QFile record(journal + u'/' + transaction + ".json");
        if (record.open(QIODevice::ReadOnly)) {
            return QJsonDocument::fromJson(record.readAll()).object();
        }
        QJsonObject refused;
        for (const QString log : {"/refused.log.1", "/refused.log"}) {
            QFile file(journal + log);
            if (!file.open(QIODevice::ReadOnly)) {
                continue;
            }
            for (const QByteArray &line : file.readAll().split('\n')) {
                const QJsonObject entry = QJsonDocument::fromJson(line).object();
                if (entry.value("transactionId").toString() == transaction) {
                    refused = entry;
                }
            }
        }
        return refused;
    }

    // Whether nobody holds the transaction in root's journal.
    static bool transactionFree(const QString &transaction)
    {
        const QString path = updroverkit::privilegedJournalDirectory.toString() + u'/' + transaction + ".lock";
        const int lock = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        const bool free = lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) == 0;
        if (lock >= 0) {
            ::close(lock);
        }
        return free;
    }

    static uid_t ownerOf(const QString &path)
    {
        struct stat status {};
        return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_uid : uid_t(-1);
    }

    // Every daemon of root's in the sandbox.
    static int rootDaemons()
    {
        int count = 0;
        for (const QString &process : QDir("/proc").entryList(QDir::Dirs)) {
            QFile comm("/proc/" + process + "/comm");
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("UpdroverInstall")) {
                ++count;
            }
        }
        return count;
    }

    // The files of root's folders (journal and sockets) with their sizes.
    static QMap<QString, qint64> rootsFiles()
    {
        QMap<QString, qint64> files;
        for (const QString folder : {updroverkit::privilegedJournalDirectory.toString(),
                                     updroverkit::wire::privilegedSocketDirectory.toString()}) {
            for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                                     | QDir::NoDotAndDotDot)) {
                files.insert(entry.filePath(), entry.size());
            }
        }
        return files;
    }

    // Whether `user` can open `path` for reading.
    static bool readableBy(const QString &path, UpdateScene::User user)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0
                || ::setresuid(user.uid, user.uid, user.uid) != 0) {
                ::_exit(2);
            }
            ::_exit(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    QString rules;
    UpdateScene::User account;
    UpdateScene::User second;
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

// What a normal user can change while root's daemon works on its request: whatever it
// puts in its stage at each of root's opens, or after root's check, is refused at once
// or never read, and the refusal leaves root's folders and the transaction as they were.
TEST_F(PrivilegedUpdate, WhatTheRequesterChangesInItsStageIsRefusedOrNeverRead)
{
    UpdateScene scene;
    scene.runAsUser(account);
    ASSERT_NO_FATAL_FAILURE(installPolkitAction(scene));
    ASSERT_NO_FATAL_FAILURE(decide("YES"));
    const UpdateScene::User stranger{account.uid + 1, account.gid + 1};
    // A copy of the stage in another user's home, which the requester cannot enter.
    const QString otherHome = scene.dir.path() + "/other-home";
    const QString otherStage = otherHome + "/.cache/updrover-stages/" + QFileInfo(scene.stage.root).fileName();
    QDir().mkpath(QFileInfo(otherStage).path());
    std::filesystem::copy(scene.stage.root.toStdString(), otherStage.toStdString(),
                          std::filesystem::copy_options::recursive);
    {
        std::filesystem::path top(otherHome.toStdString());
        ::chown(top.c_str(), stranger.uid, stranger.gid);
        ::chmod(top.c_str(), 0700);
        for (const auto &entry : std::filesystem::recursive_directory_iterator(top)) {
            ::lchown(entry.path().c_str(), stranger.uid, stranger.gid);
        }
    }

    const QString root = scene.stage.root;
    const QString cache = scene.home() + "/.cache";
    const QByteArray manifest = sf::readFile(scene.stage.manifestPath());
    // What stands at a path for the row: the original moved aside, and back afterwards.
    const auto aside = [](const QString &path) { return QDir().rename(path, path + ".orig"); };
    const auto back = [](const QString &path) {
        QFileInfo(path).isDir() && !QFileInfo(path).isSymLink() ? QDir(path).removeRecursively() : QFile::remove(path);
        QDir().rename(path + ".orig", path);
    };
    const uid_t uid = account.uid;
    const gid_t gid = account.gid;
    const auto pipeAt = [=](const QString &path) {
        aside(path);
        ::mkfifo(QFile::encodeName(path).constData(), 0600);
        ::lchown(QFile::encodeName(path).constData(), uid, gid);
    };
    const auto linkAt = [=](const QString &path) {
        aside(path);
        QFile::link(QFileInfo(path).fileName() + ".orig", path);
        ::lchown(QFile::encodeName(path).constData(), uid, gid);
    };
    // A device that never runs dry (as /dev/zero), the user's: only root can make one,
    // but a user may find one to move in.
    const auto deviceAt = [=](const QString &path) {
        aside(path);
        ::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0600, makedev(1, 5));
        ::lchown(QFile::encodeName(path).constData(), uid, gid);
    };

    struct Row {
        QString name;
        QString step;
        std::function<void()> act;
        std::function<void()> undo;
        QString reason;
        QString installed = QStringLiteral("2.0.0");
    };
    QList<Row> rows;
    for (const QString file : {".updrover_release_manifest.json", ".updrover_stage_provenance.json",
                               ".updrover_artifact.zip"}) {
        const QString path = root + u'/' + file;
        const QString step = QStringLiteral("stage.open.") + (file.contains("manifest") ? "manifest"
                                                              : file.contains("provenance") ? "marker"
                                                                                              : "artifact");
        rows.append({"a pipe at " + step, step, [=] { pipeAt(path); }, [=] { back(path); }, "stageUnsafe"});
        rows.append({"a link at " + step, step, [=] { linkAt(path); }, [=] { back(path); }, "stageUnsafe"});
        rows.append({"a device at " + step, step, [=] { deviceAt(path); }, [=] { back(path); }, "stageUnsafe"});
    }
    rows.append({"a link for the stage folder", "stage.open.stage", [=] { linkAt(root); }, [=] { back(root); },
                 "stageUnsafe"});
    rows.append({"the stage in another user's home", "stage.open.stages",
                 [=] {
                     aside(cache);
                     QFile::link(otherHome + "/.cache", cache);
                     ::lchown(QFile::encodeName(cache).constData(), uid, gid);
                 },
                 [=] { back(cache); }, "stageNotOwned"});
    // The original attack: an older signed release, and a manifest of a higher version put
    // in place right after root's check.
    rows.append({"a raised manifest after the check of an older release", "prepare.verified",
                 [=] {
                     Json raised = Json::parse(manifest.toStdString());
                     raised["version"] = "9.9.9";
                     raised["buildNumber"] = 999;
                     sf::writeFile(root + "/raised.json", QByteArray::fromStdString(raised.dump(2)));
                     ::rename(QFile::encodeName(root + "/raised.json").constData(),
                              QFile::encodeName(root + "/.updrover_release_manifest.json").constData());
                 },
                 [=] { sf::writeFile(root + "/.updrover_release_manifest.json", manifest); }, "releaseNotNewer",
                 "2.2.0"});

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        scene.installCurrentVersion(row.installed, QString(row.installed).remove(u'.'));
        ASSERT_NO_FATAL_FAILURE(holdDaemonAt(row.step));
        QElapsedTimer released;
        qint64 refusedAfter = -1;
        const std::function<void()> hold = whenHeld(row.step, row.act, released);
        const int status = scene.start({}, [&] {
            hold();
            if (released.isValid() && refusedAfter < 0
                && rootsRecord(scene.transaction).value("state").toString() == u"rolledBack") {
                refusedAfter = released.elapsed();
            }
        });
        row.undo();
        ASSERT_NO_FATAL_FAILURE(holdDaemonAt({}));
        EXPECT_EQ(status, 1) << scene.diagnostics();
        ASSERT_TRUE(released.isValid()) << "root's daemon never held at " << row.step.toStdString();
        EXPECT_TRUE(step(reportLines(scene.report()), "installUpdate failed").has_value()) << scene.diagnostics();
        const QJsonObject record = rootsRecord(scene.transaction);
        EXPECT_EQ(record.value("state").toString(), "rolledBack");
        EXPECT_EQ(record.value("reason").toString(), row.reason);
        // A refusal keeps no record in root's journal: the log answers for it.
        EXPECT_FALSE(updroverkit::rootJournalNamesTransaction(scene.transaction));
        std::printf("%s: refused %lld ms after the change\n", qPrintable(row.name), qlonglong(refusedAfter));
        // Nothing of the transaction is left in root's folders, and nobody holds it.
        EXPECT_EQ(scene.leftBeside(), QStringList{"Quorvane.app"});
        EXPECT_EQ(bundleContent(scene.bundle()), scene.oldTree);
        EXPECT_TRUE(transactionFree(scene.transaction));
    }
}

// Whoever may start the helper as root through pkexec starts it in its daemon mode only:
// polkit's action names that mode, so any other is polkit's general question to an
// administrator; and where that is granted too, the helper refuses before anything as
// root (no journal, no socket, no policy written).
TEST_F(PrivilegedUpdate, PkexecStartsTheHelperInItsDaemonModeOnly)
{
    UpdateScene scene;
    scene.runAsUser(account);
    ASSERT_NO_FATAL_FAILURE(installPolkitAction(scene));
    ASSERT_NO_FATAL_FAILURE(decide("YES"));
    const QString helper = scene.bundle() + "/Contents/Helpers/UpdroverInstallHelper";
    const QString policy = "/usr/share/polkit-1/actions/" + action + ".policy";
    const QByteArray policyBytes = sf::readFile(policy);
    const QStringList watched{updroverkit::wire::privilegedSocketDirectory.toString(),
                              updroverkit::privilegedJournalDirectory.toString(), "/root/.local/state/quorvane"};
    const auto listing = [&] {
        QStringList names;
        for (const QString &folder : watched) {
            for (const QString &name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
                names.append(folder + u'/' + name);
            }
        }
        return names;
    };
    // Run as the user from a shell of its own, which pkexec asks polkit about; "$$" is
    // that shell, a process of the user.
    const auto pkexec = [&](const QStringList &arguments) {
        QProcess run;
        const uid_t uid = account.uid;
        const gid_t gid = account.gid;
        run.setChildProcessModifier([uid, gid] {
            ::setsid();
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                ::_exit(126);
            }
        });
        run.setStandardInputFile(QProcess::nullDevice());
        run.start("/bin/sh", {"-c", QStringLiteral("/usr/bin/pkexec --disable-internal-agent %1 %2; exit $?")
                                        .arg(helper, arguments.join(u' '))});
        return run.waitForFinished(60000) ? run.exitCode() : -1;
    };

    struct Row {
        const char *name;
        QStringList arguments;
        bool daemonMode;
    };
    const Row rows[] = {
        {"the one-shot service", {"--one-shot-service"}, false},
        {"the one-shot recovery", {"--one-shot-recovery"}, false},
        {"a user's daemon", {"--daemon-service", action}, false},
        {"writing the polkit action", {"--install-polkit-action"}, false},
        {"no mode", {}, false},
        {"root's daemon for another service", {"--privileged-daemon-service", "com.other.install-helper", "$$"}, true},
        {"root's daemon for another user's process", {"--privileged-daemon-service", action, "1"}, true},
    };
    for (const QString general : {"", "YES"}) {
        ASSERT_NO_FATAL_FAILURE(decide(general, "org.freedesktop.policykit.exec"));
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.name) + (general.isEmpty() ? "" : ", any program allowed as root"));
            const QStringList before = listing();
            // pkexec's 127: not authorised; the helper's 2: a start it does not serve.
            EXPECT_EQ(pkexec(row.arguments), row.daemonMode || !general.isEmpty() ? 2 : 127);
            const QStringList after = listing();
            for (const QString &name : after) {
                EXPECT_TRUE(before.contains(name)) << name.toStdString();
            }
            EXPECT_EQ(sf::readFile(policy), policyBytes);
        }
    }
    ASSERT_NO_FATAL_FAILURE(decide({}, "org.freedesktop.policykit.exec"));
}

// Root's daemon is handed to the user who asked: its socket is that user's alone, a
// stranger trying it every two seconds never gets through, and every root daemon of
// the update ends a minute after its last request all the same.
TEST_F(PrivilegedUpdate, AStrangerAtRootsSocketNeverKeepsTheDaemon)
{
    UpdateScene scene;
    scene.runAsUser(account);
    ASSERT_NO_FATAL_FAILURE(installPolkitAction(scene));
    ASSERT_NO_FATAL_FAILURE(decide("YES"));
    const QByteArray socket = QFile::encodeName(*updroverkit::wire::privilegedHelperSocketPath(action, account.uid));
    const uid_t strangerID = account.uid + 1;
    int attempts[2];
    ASSERT_EQ(::pipe2(attempts, O_CLOEXEC), 0);
    // Forked before anything else runs: the child only connects, writes what became of it
    // and sleeps.
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(strangerID, strangerID, strangerID) != 0
            || ::setresuid(strangerID, strangerID, strangerID) != 0) {
            ::_exit(126);
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket.constData(), size_t(socket.size()));
        while (true) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool through = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
            const char outcome = through ? 'c' : errno == EACCES ? 'a' : 'n';
            [[maybe_unused]] const ssize_t put = ::write(attempts[1], &outcome, 1);
            ::close(fd);
            const timespec pause{2, 0};
            ::nanosleep(&pause, nullptr);
        }
    }
    ::close(attempts[1]);
    std::optional<struct stat> seen;
    EXPECT_EQ(scene.start({}, [&] {
        struct stat status {};
        if (!seen && ::lstat(socket.constData(), &status) == 0) {
            seen = status;
        }
    }), 0) << scene.diagnostics();
    ASSERT_TRUE(scene.awaitExits(2)) << scene.diagnostics();
    EXPECT_EQ(bundleContent(scene.bundle()), scene.newTree);

    // Every daemon of root's ends by itself: none is left in the sandbox.
    EXPECT_TRUE(qv::test::pumpUntil([&] { return rootDaemons() == 0; }, 180s)) << rootDaemons() << " still there";
    const bool strangerStillThere = ::waitpid(stranger, nullptr, WNOHANG) == 0;
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
    QByteArray outcomes(4096, '\0');
    const ssize_t got = ::read(attempts[0], outcomes.data(), size_t(outcomes.size()));
    ::close(attempts[0]);
    outcomes.truncate(std::max<ssize_t>(got, 0));
    EXPECT_TRUE(strangerStillThere);
    EXPECT_FALSE(outcomes.contains('c')) << outcomes.toStdString();
    EXPECT_TRUE(outcomes.contains('a')) << outcomes.toStdString();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->st_uid, account.uid);
    EXPECT_EQ(seen->st_mode & 0777, 0600u);
}


// What one approval lets a requester make root do, as the requester's own process (which
// root's daemon serves) sends it: a flood of refused requests ends the daemon at its
// bound and leaves only the bounded refusal log in root's folders; a request nested
// 170,000 deep is refused and the same daemon then carries out the update.
TEST_F(PrivilegedUpdate, WhatARequesterSendsRootIsRefusedWithinBounds)
{
    UpdateScene scene;
    scene.runAsUser(account);
    ASSERT_NO_FATAL_FAILURE(installPolkitAction(scene));
    ASSERT_NO_FATAL_FAILURE(decide("YES"));
    {
        SCOPED_TRACE("a flood of refused requests");
        const QMap<QString, qint64> before = rootsFiles();
        EXPECT_EQ(scene.start({{"UPDROVER_E2E_ATTACK", "flood"}}), 0) << scene.diagnostics();
        const std::optional<QJsonObject> attack = step(reportLines(scene.report()), "attack");
        ASSERT_TRUE(attack.has_value()) << scene.diagnostics();
        EXPECT_EQ(attack->value("value").toObject().value("answered").toInt(), installhelper::maximumDaemonRequests);
        EXPECT_TRUE(qv::test::pumpUntil([] { return rootDaemons() == 0; }, 60s));
        // Root's folders afterwards: nothing new but the refusal log, two files of
        // 64 KiB at most.
        qint64 added = 0;
        const QMap<QString, qint64> after = rootsFiles();
        for (auto file = after.begin(); file != after.end(); ++file) {
            if (!before.contains(file.key())) {
                EXPECT_TRUE(QFileInfo(file.key()).fileName().startsWith("refused.log")) << file.key().toStdString();
            }
            added += file.value() - before.value(file.key());
        }
        EXPECT_LE(added, 2 * installhelper::maximumRefusalLogBytes);
        EXPECT_EQ(scene.leftBeside(), QStringList{"Quorvane.app"});
    }
    {
        SCOPED_TRACE("a request nested 170,000 deep");
        scene.installCurrentVersion();
        EXPECT_EQ(scene.start({{"UPDROVER_E2E_ATTACK", "nested"}}), 0) << scene.diagnostics();
        const std::optional<QJsonObject> attack = step(reportLines(scene.report()), "attack");
        ASSERT_TRUE(attack.has_value()) << scene.diagnostics();
        EXPECT_EQ(attack->value("value").toObject().value("reply").toString(),
                  R"({"error":"invalidRequest","protocolVersion":1})");
        EXPECT_TRUE(attack->value("value").toObject().value("healthy").toBool());
        ASSERT_TRUE(scene.awaitExits(2)) << scene.diagnostics();
        EXPECT_EQ(bundleContent(scene.bundle()), scene.newTree) << scene.diagnostics();
        EXPECT_EQ(scene.leftBeside(), QStringList{"Quorvane.app"});
    }
}

// A requester killed right after root's daemon prepared its install never commits it:
// once the daemon has ended (an idle minute later), nothing of the transaction stands
// beside the bundle, and the bundle is the old one.
TEST_F(PrivilegedUpdate, ARequesterThatPreparesAndDiesLeavesNothingBesideTheBundleOnceTheDaemonEnds)
{
    UpdateScene scene;
    scene.runAsUser(account);
    ASSERT_NO_FATAL_FAILURE(installPolkitAction(scene));
    ASSERT_NO_FATAL_FAILURE(decide("YES"));
    ASSERT_NO_FATAL_FAILURE(holdDaemonAt("journal.prepared"));
    const QString executable = QFileInfo(scene.executable()).canonicalFilePath();
    QElapsedTimer released;
    const std::function<void()> killRequester = whenHeld(
        "journal.prepared",
        [&] {
            // The scene's application: the one process running the bundle's executable.
            for (const QString &process : QDir("/proc").entryList(QDir::Dirs)) {
                if (QFileInfo("/proc/" + process + "/exe").canonicalFilePath() == executable) {
                    ::kill(pid_t(process.toInt()), SIGKILL);
                }
            }
        },
        released);
    scene.start({}, killRequester);
    ASSERT_NO_FATAL_FAILURE(holdDaemonAt({}));
    ASSERT_TRUE(released.isValid()) << scene.diagnostics();
    EXPECT_TRUE(qv::test::pumpUntil([] { return rootDaemons() == 0; }, 180s));
    EXPECT_EQ(scene.leftBeside(), QStringList{"Quorvane.app"});
    EXPECT_EQ(bundleContent(scene.bundle()), scene.oldTree);
    EXPECT_EQ(rootsRecord(scene.transaction).value("state").toString(), "rolledBack");
}

// Two users of the computer take the update of the bundle installed for everyone at
// once, each through a daemon of root's of its own: both transactions complete (the
// later install finds the release in place), and each outcome is its requester's to
// read alone.
TEST_F(PrivilegedUpdate, TwoUsersUpdateAtOnceAndNeitherReadsTheOthersOutcome)
{
    UpdateScene scene;
    scene.runAsUser(account);
    ASSERT_NO_FATAL_FAILURE(installPolkitAction(scene));
    ASSERT_NO_FATAL_FAILURE(decide("YES"));
    // The second user's own home, runtime folder and copy of the stage.
    const QString otherHome = scene.dir.path() + "/second-home";
    QDir().mkpath(otherHome + "/runtime");
    const QString otherStage = otherHome + "/.cache/updrover-stages/" + QFileInfo(scene.stage.root).fileName();
    QDir().mkpath(QFileInfo(otherStage).path());
    std::filesystem::copy(scene.stage.root.toStdString(), otherStage.toStdString(),
                          std::filesystem::copy_options::recursive);
    {
        const std::filesystem::path top(otherHome.toStdString());
        ::chown(top.c_str(), second.uid, second.gid);
        ::chmod(top.c_str(), 0700);
        for (const auto &entry : std::filesystem::recursive_directory_iterator(top)) {
            ::lchown(entry.path().c_str(), second.uid, second.gid);
            if (entry.is_directory() && !entry.is_symlink()) {
                ::chmod(entry.path().c_str(), 0700);
            }
        }
    }
    const QString otherTransaction = updrover::shared::newUuidV4Text();
    const QString otherReport = otherHome + "/report.jsonl";
    // The first install to come waits before its exchange until both applications have
    // handed off: an application still preparing its relaunch while the bundle is
    // replaced under it is another matter than the one shown here.
    ASSERT_NO_FATAL_FAILURE(holdDaemonAt("journal.backupCreated.written"));
    const auto unhold = qScopeGuard([] { holdDaemonAt({}); });
    const auto handedOff = [](const QString &report) {
        const QList<QJsonObject> lines = reportLines(report);
        return std::any_of(lines.begin(), lines.end(), [](const QJsonObject &line) {
            return line.value("step").toString().startsWith(u"installUpdate");
        });
    };
    const std::unique_ptr<QProcess> one = scene.launch();
    const std::unique_ptr<QProcess> two =
        scene.launchAs(second, otherHome, otherStage + u'/' + QFileInfo(scene.stage.appPath()).fileName(),
                       {{"UPDROVER_E2E_TRANSACTION", otherTransaction}});
    EXPECT_TRUE(qv::test::pumpUntil(
        [&] {
            if (handedOff(scene.report()) && handedOff(otherReport)) {
                QFile::remove(updroverkit::wire::privilegedSocketDirectory.toString() + "/test-holding");
            }
            return one->state() == QProcess::NotRunning && two->state() == QProcess::NotRunning;
        },
        120s));
    QFile::remove(updroverkit::wire::privilegedSocketDirectory.toString() + "/test-holding");
    // Both handed off; both transactions complete once their daemons are done (the later
    // install finds the release in place).
    for (const QString &report : {scene.report(), otherReport}) {
        const QList<QJsonObject> lines = reportLines(report);
        EXPECT_TRUE(step(lines, "installUpdate").has_value()) << sf::readFile(report).toStdString();
    }
    EXPECT_TRUE(qv::test::pumpUntil(
        [] {
            QFile::remove(updroverkit::wire::privilegedSocketDirectory.toString() + "/test-holding");
            return rootDaemons() == 0;
        },
        180s));
    for (const QString &transaction : {scene.transaction, otherTransaction}) {
        const QJsonObject record = rootsRecord(transaction);
        EXPECT_EQ(record.value("state").toString(), "complete") << QJsonDocument(record).toJson().toStdString();
    }
    EXPECT_EQ(bundleContent(scene.bundle()), scene.newTree);
    EXPECT_EQ(scene.leftBeside(), QStringList{"Quorvane.app"});

    const QString journal = updroverkit::privilegedJournalDirectory.toString() + u'/';
    for (const auto &[transaction, owner, other] :
         {std::tuple{scene.transaction, account, second}, std::tuple{otherTransaction, second, account}}) {
        const QString outcome = journal + transaction + ".outcome";
        ASSERT_TRUE(QFileInfo::exists(outcome));
        EXPECT_TRUE(readableBy(outcome, owner));
        EXPECT_FALSE(readableBy(outcome, other));
        EXPECT_FALSE(readableBy(outcome, UpdateScene::User{account.uid + 1, account.gid + 1}));
    }
}

// Root's daemon started through pkexec from the requester's terminal: as a job of its
// own there, under a file-size limit of 4 KiB (the soft one: a container's root may lack
// the capability to raise a lowered hard limit, and then refuses to serve at all). ^Z and ^C (the terminal's SIGTSTP and
// SIGINT to that job) while root copies the stage reach nothing of root's, and the
// update completes under root's own limits.
TEST_F(PrivilegedUpdate, TheRequestersTerminalAndLimitsDoNotReachRootsDaemon)
{
    UpdateScene scene;
    scene.runAsUser(account);
    ASSERT_NO_FATAL_FAILURE(installPolkitAction(scene));
    ASSERT_NO_FATAL_FAILURE(decide("YES"));
    ASSERT_NO_FATAL_FAILURE(holdDaemonAt("prepare.workFolder"));
    const std::unique_ptr<QProcess> application = scene.launch({{"UPDROVER_E2E_AWAIT_ROOT_DAEMON", "1"}});
    ASSERT_TRUE(application->waitForStarted(10000));

    // The job: a shell of the user's that sets the limit and runs pkexec in its place.
    QProcess job;
    const uid_t uid = account.uid;
    const gid_t gid = account.gid;
    job.setChildProcessModifier([uid, gid] {
        ::setpgid(0, 0);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            ::_exit(126);
        }
    });
    job.setStandardInputFile(QProcess::nullDevice());
    job.start("/bin/sh", {"-c", QStringLiteral("ulimit -S -f 8; exec /usr/bin/pkexec --disable-internal-agent %1 "
                                               "--privileged-daemon-service %2 %3")
                                    .arg(scene.bundle() + "/Contents/Helpers/UpdroverInstallHelper", action,
                                         QString::number(application->processId()))});
    ASSERT_TRUE(job.waitForStarted(10000));
    const pid_t jobGroup = pid_t(job.processId());

    QElapsedTimer released;
    QElapsedTimer sinceJob;
    sinceJob.start();
    qint64 heldAfter = -1;
    const std::function<void()> terminal = whenHeld(
        "prepare.workFolder",
        [&] {
            heldAfter = sinceJob.elapsed();
            ::kill(-jobGroup, SIGTSTP);
            ::kill(-jobGroup, SIGINT);
        },
        released);
    EXPECT_TRUE(qv::test::pumpUntil(
        [&] {
            terminal();
            return application->state() == QProcess::NotRunning;
        },
        120s))
        << scene.diagnostics();
    ASSERT_NO_FATAL_FAILURE(holdDaemonAt({}));
    ASSERT_TRUE(released.isValid()) << scene.diagnostics();
    // The daemon held was the job's: the application found it answering and never
    // started one of its own (which it does after a minute without an answer).
    EXPECT_LT(heldAfter, 30'000);
    ASSERT_TRUE(scene.awaitExits(2)) << scene.diagnostics();
    EXPECT_EQ(scene.lastStatus().value("state").toString(), "completed") << scene.diagnostics();
    EXPECT_EQ(bundleContent(scene.bundle()), scene.newTree);
    EXPECT_EQ(scene.leftBeside(), QStringList{"Quorvane.app"});
    job.waitForFinished(10000);
}

} // namespace
} // namespace qv::updrover_macos::test

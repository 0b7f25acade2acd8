// The local run as a user lives it on a desktop with a keychain: scripts/launch on the
// test's private X server and session bus, where gnome-keyring's Secret Service keeps the
// sign-in between starts. The test is the user: it reads and presses the app's widgets
// over the accessibility bus, signs in on devcloud's login page the way the browser
// would, and dictates through the simulated desktop, whose commands reach quorvane on the
// launch script's standard input. devcloud is restarted on its data folder (the session
// goes on), on it without the session's access tokens (the refresh token renews it) and on
// a new one (a back end that revoked the session: the login view says the session ended,
// at the next dictation and at the next start), or stopped or revoked while the user holds
// the keys (the words inserted or the failure told). Around it: a second start
// hands over to the running app, and an unusable port ends the run before any window.

#include "apps/desktop/native/test/accessibility_reader.h"
#include "apps/desktop/native/test/local_run.h"
#include "apps/desktop/native/test/x_session.h"
#include "apps/desktop/native/test/x_test_pointer.h"
#include "testkit/socket_folder.h"
#include "testkit/testkit.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using qv::test::processesRunning;
using qv::test::pumpUntil;

const QString kEnded = QStringLiteral("Your session has ended. Please log in again.");
const QString kLogIn = QStringLiteral("Log in");

// A program the test started, stopped with it.
struct Program {
    ~Program() { stop(); }
    void stop()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished(10000);
            }
        }
    }
    QProcess process;
};

class LocalRunAsAUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        // What scripts/setup --tests installs: the test fails rather than pass without it.
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "no private X server (Xvfb)";
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "no private session bus (dbus-daemon)";
        ASSERT_TRUE(reader.connected()) << "the accessibility bus did not come up (at-spi2-core)";
        ASSERT_TRUE(pointer.usable()) << "the X server has no test extension";
        ASSERT_TRUE(home.isValid());
        environment = qv::test::localRunEnvironment(home.path(), home.filePath(QStringLiteral("run")));
        ASSERT_EQ(browser().steerToFile(environment, qv::test::browserOpenedFile(home.path())).toStdString(), "");
        ASSERT_NO_FATAL_FAILURE(startKeychain());
    }

    void TearDown() override
    {
        run.stop(executable());
        ownDevcloud.stop();
        keychain.stop();
        // Its bus name goes with it, before the next test's keychain claims it.
        pumpUntil([] { return !secretServiceRuns(); }, 30s);
    }

    // gnome-keyring's Secret Service on the test's session bus, its keyrings in the test's
    // home, the login keyring made and unlocked with a password as a desktop login does.
    void startKeychain()
    {
        ASSERT_FALSE(secretServiceRuns()) << "another Secret Service holds the test's session bus";
        keychain.process.setProcessEnvironment(environment);
        keychain.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        keychain.process.start(QStringLiteral("gnome-keyring-daemon"),
                               {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        ASSERT_TRUE(keychain.process.waitForStarted(10000)) << "gnome-keyring-daemon (scripts/setup --tests installs it)";
        keychain.process.write("local-run-test-login");
        keychain.process.closeWriteChannel();
        ASSERT_TRUE(pumpUntil([] { return secretServiceRuns(); }, 30s)) << "the Secret Service did not come up";
    }

    static bool secretServiceRuns()
    {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
    }

    QString bundle() const { return home.filePath(QStringLiteral("run/Applications/Quorvane.app")); }
    QString executable() const { return bundle() + QStringLiteral("/Contents/MacOS/quorvane"); }
    QString dataFolder(const char *name) const { return home.filePath(QStringLiteral("devcloud/") + QLatin1StringView(name)); }
    QString port() const { return environment.value(QStringLiteral("DEVCLOUD_PORT")); }
    QString said() const { return run.said(); }
    qv::test::TestBrowser browser() const { return qv::test::localRunBrowser(home.path()); }

    // scripts/launch with the simulated desktop and a generated microphone, devcloud
    // keeping its data in `data`; quorvane once it is on the accessibility bus.
    std::optional<UiElement> launch(const QString &data)
    {
        QProcessEnvironment runEnvironment = environment;
        runEnvironment.insert(QStringLiteral("QUORVANE_DEVCLOUD_DATA"), data);
        if (!run.start(runEnvironment, {QStringLiteral("--simulated-desktop"), QStringLiteral("--microphone"),
                                        QStringLiteral("tone")})) {
            ADD_FAILURE() << "bash did not start";
            return std::nullopt;
        }
        const auto started = run.appOnTheBus(reader, executable(), -1, 300s);
        if (!started) {
            ADD_FAILURE() << "quorvane did not come up on the accessibility bus:\n" << said().toStdString();
            return std::nullopt;
        }
        pid = started->first;
        return started->second;
    }

    bool shows(const UiElement &app, const QString &name, std::chrono::milliseconds limit)
    {
        return pumpUntil([&] { return reader.find(app, name).has_value(); }, limit);
    }

    // "Log in" opens the login page in the browser, which answers it; then the first-run
    // questions, until the main window's Settings shows.
    void signInAndOnboard(const UiElement &app)
    {
        const QString opened = qv::test::browserOpenedFile(home.path());
        QFile::remove(opened);
        std::optional<UiElement> login;
        ASSERT_TRUE(pumpUntil([&] { return (login = reader.find(app, kLogIn)).has_value(); }, 60s))
            << reader.describe(app) << "\n" << said().toStdString();
        ASSERT_TRUE(reader.press(*login));
        ASSERT_TRUE(pumpUntil([&] { return QFile::exists(opened) || browser().machineBrowserOpened(); }, 60s))
            << browser().whereLinksWent().toStdString() << "\n" << said().toStdString();
        ASSERT_TRUE(QFile::exists(opened)) << browser().whereLinksWent().toStdString();
        ASSERT_TRUE(signInThroughTheLoginPage(QUrl(QString::fromUtf8(qv::test::readWhole(opened))))) << said().toStdString();
        const auto click = [this](const UiElement &element) {
            pointer.moveTo(reader.extents(element).center());
            pointer.click();
        };
        ASSERT_TRUE(onboardUntil(reader, app, QStringLiteral("Settings"), click, 300s))
            << reader.describe(app) << "\n" << said().toStdString();
    }

    // One command of the simulated desktop on the launch script's standard input; its
    // reply line, which quorvane writes to the script's output.
    QString command(const QByteArray &line, const QRegularExpression &reply)
    {
        const qsizetype from = said().size();
        run.process().write(line + '\n');
        QString answer;
        pumpUntil(
            [&] {
                const QRegularExpressionMatch match = reply.match(said().mid(from));
                if (match.hasMatch()) {
                    answer = match.captured(0);
                }
                return match.hasMatch();
            },
            30s);
        return answer;
    }
    bool ok(const QByteArray &line) { return !command(line, QRegularExpression(QStringLiteral("^ok$"), QRegularExpression::MultilineOption)).isEmpty(); }

    // The other application's field, from the simulated desktop's state.
    QString field()
    {
        static const QRegularExpression state(QStringLiteral("^front=\\S+ field=\"(.*)\" selection=.*$"),
                                              QRegularExpression::MultilineOption);
        return state.match(command("state", state)).captured(1);
    }

    // The push-to-talk keys held a moment over another application's empty field.
    void dictate()
    {
        ASSERT_TRUE(ok("front other"));
        ASSERT_TRUE(ok("field"));
        ASSERT_TRUE(ok("press control"));
        ASSERT_TRUE(ok("press meta"));
        pumpUntil([] { return false; }, 1500ms);
        ASSERT_TRUE(ok("release meta"));
        ASSERT_TRUE(ok("release control"));
    }

    // Dictates until a text lands in the field: the first dictation after a start may
    // come before the app listens to the keys.
    bool dictationLands(std::chrono::milliseconds limit)
    {
        QDeadlineTimer deadline(limit);
        while (!deadline.hasExpired()) {
            dictate();
            if (::testing::Test::HasFatalFailure()) {
                return false;
            }
            if (pumpUntil([&] { return !field().isEmpty(); }, 20s)) {
                return true;
            }
        }
        return false;
    }

    // devcloud stopped under the running app, and started again on the same port keeping
    // its data in `data`, as a restart of the back end. `dropAccess`: meanwhile the back end
    // forgets the access tokens and the identity-pool credentials made from them, and keeps
    // the refresh tokens, as when it revokes a session's access alone.
    void restartDevcloud(const QString &data, bool dropAccess = false)
    {
        ASSERT_NO_FATAL_FAILURE(stopDevcloud());
        if (dropAccess) {
            ASSERT_TRUE(emptyEntry(data + QStringLiteral("/identity.json"), QStringLiteral("accessTokens")));
            ASSERT_TRUE(emptyEntry(data + QStringLiteral("/identity-pool.json"), QStringLiteral("credentials")));
        }
        ASSERT_NO_FATAL_FAILURE(startDevcloud(data));
    }

    // devcloud gone under the running app, as a back end out of reach.
    void stopDevcloud()
    {
        const QString program = QStringLiteral(BUILD_FOLDER "/bin/devcloud");
        for (qint64 running : processesRunning(program)) {
            // Ours, or the one the launch script started for this run.
            const QList<QByteArray> stat = qv::test::readWhole(QStringLiteral("/proc/%1/stat").arg(running)).split(' ');
            const qint64 parent = stat.size() > 3 ? stat.at(3).toLongLong() : 0;
            if (parent == run.process().processId() || running == ownDevcloud.process.processId()) {
                ::kill(pid_t(running), SIGTERM);
                ASSERT_TRUE(pumpUntil([&] { return ::kill(pid_t(running), 0) != 0; }, 30s));
            }
        }
        ownDevcloud.stop();
    }

    // devcloud on the run's port, keeping its data in `data`.
    void startDevcloud(const QString &data)
    {
        const QString program = QStringLiteral(BUILD_FOLDER "/bin/devcloud");
        QProcessEnvironment devcloudEnvironment = environment;
        devcloudEnvironment.insert(QStringLiteral("QUORVANE_DEVCLOUD_DATA"), data);
        devcloudEnvironment.insert(QStringLiteral("QUORVANE_RELEASE_SIGNING_KEY"),
                                   QStringLiteral(BUILD_FOLDER "/deployment/release-signing-key.json"));
        ownDevcloud.process.setProcessEnvironment(devcloudEnvironment);
        ownDevcloud.process.setProcessChannelMode(QProcess::MergedChannels);
        ownDevcloud.process.start(program, {QStringLiteral("--port"), port()});
        ASSERT_TRUE(pumpUntil([&] { return ownDevcloud.process.peek(4096).contains("listening on"); }, 30s))
            << ownDevcloud.process.readAll().toStdString();
    }

    // Empties the object `entry` of the JSON document at `path`; false when it has none.
    static bool emptyEntry(const QString &path, const QString &entry)
    {
        QJsonObject document = QJsonDocument::fromJson(qv::test::readWhole(path)).object();
        if (!document.value(entry).isObject()) {
            return false;
        }
        document.insert(entry, QJsonObject());
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.write(QJsonDocument(document).toJson()) > 0;
    }

    // The user's runtime folder is in it, where the keychain listens on a socket.
    QTemporaryDir home{qv::test::socketFolderTemplate(QStringLiteral("quorvane_local_run_test-home"))};
    QProcessEnvironment environment;
    AccessibilityReader reader;
    XTestPointer pointer;
    Program keychain;
    Program ownDevcloud;
    qv::test::LaunchScript run;
    qint64 pid = -1;
};

// Signed in once, the keychain keeps the session: the next start of the run (devcloud
// restarted on its data) is signed in and dictates. A devcloud on a new data folder knows
// none of the stored tokens, as a back end that revoked them: the next start shows the
// login view with its notice, never a spinner that waits for good.
TEST_F(LocalRunAsAUser, TheKeychainKeepsTheSessionAcrossRunsAndARevokedOneEndsAtTheLoginView)
{
    auto app = launch(dataFolder("kept"));
    ASSERT_TRUE(app);
    ASSERT_NO_FATAL_FAILURE(signInAndOnboard(*app));
    ASSERT_TRUE(dictationLands(120s)) << said().toStdString();
    EXPECT_FALSE(said().contains(QStringLiteral("session only"))) << "the sign-in went to the keychain";
    run.stop(executable());

    app = launch(dataFolder("kept"));
    ASSERT_TRUE(app);
    ASSERT_TRUE(shows(*app, QStringLiteral("Settings"), 120s)) << reader.describe(*app) << "\n" << said().toStdString();
    EXPECT_FALSE(reader.find(*app, kLogIn)) << "signed in from the keychain";
    ASSERT_TRUE(dictationLands(120s)) << said().toStdString();
    run.stop(executable());

    app = launch(dataFolder("new"));
    ASSERT_TRUE(app);
    ASSERT_TRUE(shows(*app, kEnded, 60s)) << reader.describe(*app) << "\n" << said().toStdString();
    EXPECT_TRUE(reader.find(*app, kLogIn)) << reader.describe(*app);

    // Signing in again works as the first time, and the notice goes.
    ASSERT_NO_FATAL_FAILURE(signInAndOnboard(*app));
    EXPECT_FALSE(reader.find(*app, kEnded));
}

// The back end restarted under a running app: on its data the session goes on. Without the
// session's access tokens but with its refresh token, the refused dictation renews the
// session once and goes on, signed in. On a new folder (the session revoked) the next
// dictation is refused, the renewal too, and within a minute the login view says the
// session ended.
TEST_F(LocalRunAsAUser, ARefusalDuringARunningSessionIsRenewedAndEndsAtTheLoginViewOnlyWhenTheRenewalIsRefused)
{
    const auto app = launch(dataFolder("kept"));
    ASSERT_TRUE(app);
    ASSERT_NO_FATAL_FAILURE(signInAndOnboard(*app));
    ASSERT_TRUE(dictationLands(120s)) << said().toStdString();

    ASSERT_NO_FATAL_FAILURE(restartDevcloud(dataFolder("kept")));
    ASSERT_TRUE(dictationLands(120s)) << said().toStdString() << ownDevcloud.process.readAll().toStdString();
    EXPECT_FALSE(reader.find(*app, kEnded));

    ASSERT_NO_FATAL_FAILURE(restartDevcloud(dataFolder("kept"), true));
    ASSERT_TRUE(dictationLands(120s)) << said().toStdString() << ownDevcloud.process.readAll().toStdString();
    EXPECT_FALSE(reader.find(*app, kEnded)) << reader.describe(*app);
    EXPECT_FALSE(reader.find(*app, kLogIn)) << reader.describe(*app);

    ASSERT_NO_FATAL_FAILURE(restartDevcloud(dataFolder("new")));
    ASSERT_NO_FATAL_FAILURE(dictate());
    EXPECT_TRUE(shows(*app, kEnded, 60s)) << reader.describe(*app) << "\n" << said().toStdString();
    EXPECT_TRUE(reader.find(*app, kLogIn)) << reader.describe(*app);
    EXPECT_TRUE(field().isEmpty()) << "nothing was dictated with a revoked session";
}

// The back end goes while the user holds the keys: out of reach, or back on a new data
// folder, as one that revoked the session. What was transcribed is inserted, or the pill
// says the dictation failed; the user's clipboard is theirs afterwards. A revoked session
// reaches the login view only after that dictation has ended, never while the keys are
// still held. The rows run in this order on one signed-in app.
TEST_F(LocalRunAsAUser, ADictationRunningWhenTheBackEndGoesKeepsItsWordsOrSaysItFailed)
{
    const QString failed = QStringLiteral("Dictation failed");
    struct Row {
        const char *name;
        bool revoked;
    };
    const Row rows[] = {
        {"devcloud stopped", false},
        {"the session revoked: devcloud back on a new data folder", true},
    };
    const auto app = launch(dataFolder("kept"));
    ASSERT_TRUE(app);
    ASSERT_NO_FATAL_FAILURE(signInAndOnboard(*app));
    ASSERT_TRUE(dictationLands(120s)) << said().toStdString();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(ok("clipboard Befund vom Vortag"));
        ASSERT_TRUE(ok("front other"));
        ASSERT_TRUE(ok("field"));
        ASSERT_TRUE(ok("press control"));
        ASSERT_TRUE(ok("press meta"));
        pumpUntil([] { return false; }, 1500ms);
        if (row.revoked) {
            ASSERT_NO_FATAL_FAILURE(restartDevcloud(dataFolder("revoked")));
        } else {
            ASSERT_NO_FATAL_FAILURE(stopDevcloud());
        }
        pumpUntil([] { return false; }, 1500ms);
        EXPECT_FALSE(reader.find(*app, kEnded)) << "the login view came while the keys were held";
        ASSERT_TRUE(ok("release meta"));
        ASSERT_TRUE(ok("release control"));

        QString inserted;
        bool told = false;
        ASSERT_TRUE(pumpUntil(
            [&] {
                inserted = field();
                told = reader.find(*app, failed).has_value();
                return !inserted.isEmpty() || told;
            },
            60s))
            << "the words were lost without a word\n" << reader.describe(*app) << "\n" << said().toStdString();
        const QRegularExpression clipboard(QStringLiteral("^clipboard-text=.*$"), QRegularExpression::MultilineOption);
        EXPECT_TRUE(pumpUntil([&] { return command("clipboard-text", clipboard) == u"clipboard-text=\"Befund vom Vortag\""; },
                              10s))
            << command("clipboard-text", clipboard).toStdString();
        if (row.revoked) {
            EXPECT_TRUE(shows(*app, kEnded, 60s)) << reader.describe(*app) << "\n" << said().toStdString();
        } else {
            EXPECT_FALSE(reader.find(*app, kEnded)) << reader.describe(*app);
            ASSERT_NO_FATAL_FAILURE(startDevcloud(dataFolder("kept")));
            EXPECT_TRUE(dictationLands(120s)) << "the session goes on once the back end is back\n"
                                              << said().toStdString();
        }
    }
}

// A second start of the run while quorvane runs hands over to it (it shows its window)
// and ends with 0, leaving the running app's bundle and its devcloud alone. The simulated
// desktop's commands reach quorvane through the launch script.
TEST_F(LocalRunAsAUser, ASecondStartHandsOverAndLeavesTheRunningAppAlone)
{
    const auto app = launch(dataFolder("kept"));
    ASSERT_TRUE(app);
    EXPECT_EQ(command("permissions", QRegularExpression(QStringLiteral("^accessibility=\\S+ input-monitoring=\\S+ microphone=\\S+$"),
                                                        QRegularExpression::MultilineOption))
                  .toStdString(),
              "accessibility=granted input-monitoring=granted microphone=granted");
    // The run's devcloud, in the launch script's process group: other tests of this build
    // start and stop devclouds of their own meanwhile.
    const QString devcloud = QStringLiteral(BUILD_FOLDER "/bin/devcloud");
    const qint64 runGroup = run.process().processId();
    const auto devclouds = processesRunning(devcloud, runGroup);
    ASSERT_EQ(devclouds.size(), 1u) << said().toStdString();
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(executable()).constData(), &before), 0);

    QProcess second;
    QProcessEnvironment secondEnvironment = environment;
    secondEnvironment.insert(QStringLiteral("QUORVANE_DEVCLOUD_DATA"), dataFolder("kept"));
    second.setProcessEnvironment(secondEnvironment);
    second.setProcessChannelMode(QProcess::MergedChannels);
    // A process group of its own: what the second start leaves running is found there.
    second.setChildProcessModifier([] { ::setpgid(0, 0); });
    second.start(QStringLiteral("bash"), {QStringLiteral(SOURCE_FOLDER "/scripts/launch"), QStringLiteral("--simulated-desktop")});
    ASSERT_TRUE(second.waitForStarted(10000));
    const qint64 secondGroup = second.processId();
    ASSERT_TRUE(pumpUntil([&] { return second.state() == QProcess::NotRunning; }, 120s));
    const QString secondSaid = QString::fromUtf8(second.readAll());
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << secondSaid.toStdString();
    EXPECT_TRUE(secondSaid.contains(QStringLiteral("quorvane runs in this session"))) << secondSaid.toStdString();
    EXPECT_FALSE(secondSaid.contains(QStringLiteral("devcloud listening"))) << secondSaid.toStdString();
    EXPECT_TRUE(pumpUntil([&] { return said().contains(QStringLiteral("handed over; showing the window")); }, 30s))
        << said().toStdString();

    // The running process's files are where they were, not replaced under it.
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().toStdString(),
              QFileInfo(executable()).canonicalFilePath().toStdString());
    for (const QByteArray &mapping : qv::test::readWhole(QStringLiteral("/proc/%1/maps").arg(pid)).split('\n')) {
        EXPECT_FALSE(mapping.contains(QFile::encodeName(bundle())) && mapping.endsWith("(deleted)")) << mapping.toStdString();
    }
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(executable()).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(processesRunning(devcloud, runGroup), devclouds) << "the same devcloud serves on";
    const auto secondDevclouds = processesRunning(devcloud, secondGroup);
    EXPECT_TRUE(secondDevclouds.empty()) << "the second start left a devcloud of its own";
    for (qint64 left : secondDevclouds) {
        ::kill(pid_t(left), SIGKILL);
    }
    EXPECT_TRUE(run.running());
}

// An unusable DEVCLOUD_PORT ends the run with the message, and quorvane started with it
// says so and ends before it shows any window.
TEST_F(LocalRunAsAUser, AnUnusablePortEndsTheRunWithItsMessage)
{
    const QString message = QStringLiteral("DEVCLOUD_PORT must be a port number from 1 to 65535, not \"70000\".");
    QProcessEnvironment badPort = environment;
    badPort.insert(QStringLiteral("DEVCLOUD_PORT"), QStringLiteral("70000"));
    ASSERT_TRUE(run.start(badPort));
    ASSERT_TRUE(pumpUntil([&] { return !run.running(); }, 60s));
    EXPECT_NE(run.process().exitCode(), 0);
    EXPECT_TRUE(said().contains(message)) << said().toStdString();
    EXPECT_FALSE(QFileInfo::exists(bundle())) << "nothing was laid out for the run";

    QProcess quorvane;
    quorvane.setProcessEnvironment(badPort);
    quorvane.setProcessChannelMode(QProcess::MergedChannels);
    quorvane.start(QStringLiteral(BUILD_FOLDER "/bin/quorvane"), {});
    ASSERT_TRUE(quorvane.waitForStarted(10000));
    ASSERT_TRUE(pumpUntil([&] { return quorvane.state() == QProcess::NotRunning; }, 60s));
    const QString quorvaneSaid = QString::fromUtf8(quorvane.readAll());
    EXPECT_EQ(quorvane.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(quorvane.exitCode(), 1);
    EXPECT_TRUE(quorvaneSaid.contains(QStringLiteral("[quorvane] Startup: ") + message)) << quorvaneSaid.toStdString();
    EXPECT_FALSE(quorvaneSaid.contains(QStringLiteral("MainWindow: shown"))) << quorvaneSaid.toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const qv::test::PrivateDesktop session;
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

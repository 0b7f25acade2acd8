// The whole app updating a bundle an administrator installed for every user of the
// computer: scripts/launch lays the bundle out as root's (QUORVANE_RUN_SYSTEM_WIDE), gives
// polkit the helper's action and runs quorvane as the sandbox's user, whose updates go
// through root's daemon once an administrator authorises pkexec. polkit's questions reach
// the test's own authentication agent, which counts them and answers as a desktop's agent
// would once an administrator decided. Runs in polkit_sandbox.sh (as root: a system bus and
// polkitd of its own); the user's desktop (X server, session and accessibility buses) is
// the tests' private one, its buses the user's.

#include "apps/desktop/native/test/update_journey.h"
#include "apps/desktop/native/test/x_session.h"
#include "apps/desktop/native/test/x_test_keyboard.h"
#include "apps/desktop/native/test/x_window_tree.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"
#include "packages/updrover/macos/test/e2e/polkit_test_agent.h"
#include "testkit/time_factor.h"

#include <QScopeGuard>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>

namespace {

using namespace std::chrono_literals;
using namespace qv::test::journey;
using qv::test::PolkitTestAgent;
using qv::test::pumpUntil;

// The sandbox's user, whom polkit_sandbox.sh names; none outside the sandbox.
std::optional<TestAccount> sandboxAccount()
{
    if (qEnvironmentVariable("QUORVANE_POLKIT_SANDBOX") != u"1") {
        return std::nullopt;
    }
    return TestAccount{qEnvironmentVariable("QUORVANE_TEST_USER"), uid_t(qEnvironmentVariableIntValue("QUORVANE_TEST_UID")),
                       gid_t(qEnvironmentVariableIntValue("QUORVANE_TEST_GID"))};
}

const QString kApprovalTitle = QStringLiteral("Administrator approval needed");
const QString kApprovalMessage = QStringLiteral(
    "Installing this update for every user of this computer needs an administrator’s approval, and it was not given. "
    "Choose “Ask again” to request it once more.");

class UpdateForEveryUser : public UpdateJourney {
protected:
    UpdateForEveryUser() : UpdateJourney(sandboxAccount()) {}

    void SetUp() override
    {
        ASSERT_TRUE(account) << "runs only inside polkit_sandbox.sh (as ctest starts it): no polkit authority here";
        ASSERT_EQ(::geteuid(), 0u);
        ASSERT_NO_FATAL_FAILURE(UpdateJourney::SetUp());
        ASSERT_TRUE(agent.connected()) << "the test's polkit agent is not on the system bus";
        // The administrator polkit asks for is root; no rule answers in the agent's place.
        QFile rule(qEnvironmentVariable("QUORVANE_POLKIT_RULES") + QStringLiteral("/50-quorvane-test-admin.rules"));
        ASSERT_TRUE(rule.open(QIODevice::WriteOnly));
        rule.write("polkit.addAdminRule(function(action, subject) { return [\"unix-user:0\"]; });\n");
        rule.close();
        rule.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        // The agent speaks for every quorvane of the bundle as soon as it runs, the relaunched
        // copy included: a question of any of them is counted.
        QObject::connect(&registrar, &QTimer::timeout, [this] {
            for (const qint64 pid : processesRunning(executable())) {
                agent.speakFor(pid);
            }
        });
        registrar.start(50);
    }

    void TearDown() override
    {
        registrar.stop();
        UpdateJourney::TearDown();
    }

    // Downloads the offered release and takes "Restart": polkit asks the administrator.
    std::optional<std::pair<qint64, UiElement>> restartIntoTheOffer(const QProcessEnvironment &extra = {})
    {
        const auto launched = launchSignedIn(QStringLiteral("Download and update"), extra);
        if (!launched) {
            return std::nullopt;
        }
        const UiElement &app = launched->second;
        if (!pressWhenShown(app, QStringLiteral("Download and update"), 60s)
            || !pressWhenShown(app, QStringLiteral("Restart"), 300s)) {
            ADD_FAILURE() << reader.describe(app) << "\n" << said().toStdString();
            return std::nullopt;
        }
        return launched;
    }

    // The relaunched app runs 1.0.1 from root's bundle; once signed in its settings say so
    // and the recovery has settled the install: no marker, no download, no notice.
    // `started` runs once the app shows its main window, which starts the recovery.
    void expectTheRelaunchedAppSettled(qint64 oldPid, const std::function<void()> &started = {})
    {
        const auto relaunched = appOnTheBus(oldPid, 300s);
        ASSERT_TRUE(relaunched) << "no relaunched quorvane:\n" << said().toStdString();
        const UiElement app = relaunched->second;
        EXPECT_TRUE(readWhole(bundle() + QStringLiteral("/Contents/Info.plist")).contains("<string>1.0.1</string>"));
        struct stat status {};
        EXPECT_EQ(::stat(QFile::encodeName(executable()).constData(), &status), 0);
        EXPECT_EQ(status.st_uid, 0u) << "root installed it";
        ASSERT_NO_FATAL_FAILURE(signIn(app));
        ASSERT_TRUE(onboardUntil(app, QStringLiteral("Settings"), 300s)) << reader.describe(app);
        if (started) {
            ASSERT_NO_FATAL_FAILURE(started());
        }
        ASSERT_NO_FATAL_FAILURE(openSettings(app));
        std::optional<UiElement> version;
        EXPECT_TRUE(pumpUntil([&] { return (version = reader.find(app, QStringLiteral("1.0.1"), true)).has_value(); }, 60s))
            << reader.describe(app);
        if (version) {
            EXPECT_TRUE(version->name.contains(QStringLiteral("VERSION 1.0.1"), Qt::CaseInsensitive))
                << version->name.toStdString();
        }
        EXPECT_TRUE(pumpUntil([&] { return recoveryMarkers().isEmpty() && updateWork().isEmpty(); }, 120s))
            << recoveryMarkers().join(u' ').toStdString() << " | " << updateWork().join(u' ').toStdString();
        EXPECT_EQ(notices(app), QStringList()) << reader.describe(app);
        EXPECT_EQ(besideTheBundle(), QStringList());
    }

    PolkitTestAgent agent;
    QTimer registrar;
};

// One administrator question per update: while the agent waits five seconds with its
// answer, the app's window goes on drawing (the install dialog's progress turns on the
// main thread's timer) and answers over the accessibility bus; once authorised root
// installs, and the relaunched app learns the outcome without asking anyone again.
TEST_F(UpdateForEveryUser, AnUpdateAsksTheAdministratorOnceAndTheWindowGoesOnMeanwhile)
{
    agent.answerWith(PolkitTestAgent::Answer::approve, 5s);
    const auto restarted = restartIntoTheOffer();
    ASSERT_TRUE(restarted);
    const auto [pid, app] = *restarted;
    ASSERT_TRUE(pumpUntil([&] { return agent.asking(); }, 300s)) << reader.describe(app) << "\n" << said().toStdString();
    EXPECT_TRUE(agent.lastMessage().contains(QStringLiteral("install an update of quorvane"))) << agent.lastMessage().toStdString();

    // The dialog's title and, above it, its turning progress: each turn the main thread's
    // timer drives is a new picture of it on the screen.
    std::optional<UiElement> title = reader.find(app, QStringLiteral("Installing update…"));
    ASSERT_TRUE(title) << reader.describe(app);
    const QRect titleArea = reader.extents(*title);
    const QRect area = titleArea.adjusted(0, -48, 0, 0);
    XWindowTree screen;
    ASSERT_TRUE(screen.usable());
    QSet<QByteArray> frames;
    int answered = 0;
    int asked = 0;
    pumpUntil(
        [&] {
            frames.insert(screen.contentDigest(area));
            ++asked;
            if (reader.find(app, QStringLiteral("Installing update…"))) {
                ++answered;
            }
            return !agent.asking();
        },
        60s);
    // A window that stands still shows one picture however often it is looked at; one that
    // draws a new one at almost every look. How often the test looks depends on the load.
    EXPECT_GE(frames.size(), std::min(10, std::max(4, asked * 3 / 4)))
        << frames.size() << " pictures in " << asked << " looks: the window stood still while polkit asked";
    EXPECT_GE(answered, asked / 2) << "the app did not answer over the accessibility bus while polkit asked";

    expectTheRelaunchedAppSettled(pid);
    EXPECT_EQ(agent.questions(), 1) << agent.lastError().toStdString();
}

// Root still reads, checks and cleans up after the exchange when the relaunched app (the
// new release, started as soon as it stands in place) asks how the install went, as on a
// loaded machine with a big bundle: held there, root's daemon goes on only a while after
// the app began its recovery. The app waits for root's outcome meanwhile; it does not
// start root's daemon anew, which would ask the administrator a second time.
TEST_F(UpdateForEveryUser, ARelaunchWhileRootStillWorksWaitsForRootsOutcome)
{
    const QString sockets = qv::updroverkit::wire::privilegedSocketDirectory.toString();
    ASSERT_TRUE(QDir().mkpath(sockets));
    const auto release = qScopeGuard([&] {
        QFile::remove(sockets + QStringLiteral("/test-hold-at"));
        QFile::remove(sockets + QStringLiteral("/test-holding"));
    });
    {
        QFile hold(sockets + QStringLiteral("/test-hold-at"));
        ASSERT_TRUE(hold.open(QIODevice::WriteOnly | QIODevice::Truncate));
        hold.write("install.exchanged");
    }
    agent.answerWith(PolkitTestAgent::Answer::approve);
    const auto restarted = restartIntoTheOffer(helperWithStopPoints());
    ASSERT_TRUE(restarted);
    ASSERT_TRUE(pumpUntil([&] { return readWhole(sockets + QStringLiteral("/test-holding")) == "install.exchanged"; }, 300s))
        << said().toStdString();
    expectTheRelaunchedAppSettled(restarted->first, [&] {
        // Root works on for a while after the app asked; nobody is asked meanwhile.
        EXPECT_FALSE(pumpUntil([&] { return agent.questions() > 1 || agent.asking(); }, 20s))
            << agent.lastMessage().toStdString();
        EXPECT_EQ(readWhole(sockets + QStringLiteral("/test-holding")), "install.exchanged") << "root went on by itself";
        QFile::remove(sockets + QStringLiteral("/test-holding"));
    });
    EXPECT_EQ(agent.questions(), 1) << agent.lastError().toStdString();
}

// The administrator closes polkit's dialog: the app says so in its own Linux words (no
// macOS settings to open) and offers to ask again, which asks polkit once more and installs.
TEST_F(UpdateForEveryUser, ARefusalIsToldAsSuchAndAskingAgainInstalls)
{
    agent.answerWith(PolkitTestAgent::Answer::dismiss);
    const auto restarted = restartIntoTheOffer();
    ASSERT_TRUE(restarted);
    const auto [pid, app] = *restarted;
    ASSERT_TRUE(pumpUntil([&] { return notices(app).contains(kApprovalTitle); }, 300s))
        << reader.describe(app) << "\n" << said().toStdString();
    EXPECT_EQ(agent.questions(), 1);
    EXPECT_TRUE(shows(app, kApprovalMessage)) << reader.describe(app);
    for (const UiElement &element : reader.showing(app)) {
        EXPECT_FALSE(element.name.contains(QStringLiteral("macOS")) || element.name.contains(QStringLiteral("System Settings")))
            << element.name.toStdString();
    }
    EXPECT_FALSE(reader.find(app, QStringLiteral("Open Settings")));

    agent.answerWith(PolkitTestAgent::Answer::approve);
    ASSERT_TRUE(pressWhenShown(app, QStringLiteral("Ask again"), 60s)) << reader.describe(app);
    expectTheRelaunchedAppSettled(pid);
    EXPECT_EQ(agent.questions(), 2) << agent.lastError().toStdString();
}

// Root's daemon ends right after it journaled the prepared install (as if killed there),
// while the app waits for it: the app gives the transaction up through a daemon started
// for it anew, which rolls it back, so within a minute of "Update failed" nothing is left
// beside the bundle (root's work folder), in the data folder or in the cache, and the next
// start says nothing more of it.
TEST_F(UpdateForEveryUser, ADaemonThatEndsAfterPreparingIsUndoneWhileTheAppRuns)
{
    const QString stopFile = qv::updroverkit::wire::privilegedSocketDirectory.toString() + QStringLiteral("/test-stop-at");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(stopFile).path()));
    {
        QFile stop(stopFile);
        ASSERT_TRUE(stop.open(QIODevice::WriteOnly));
        stop.write("journal.prepared");
    }
    agent.answerWith(PolkitTestAgent::Answer::approve);
    const auto restarted = restartIntoTheOffer(helperWithStopPoints());
    ASSERT_TRUE(restarted);
    const UiElement app = restarted->second;
    ASSERT_TRUE(pumpUntil([&] { return notices(app).contains(QStringLiteral("Update failed")); }, 300s))
        << reader.describe(app) << "\n" << said().toStdString();
    EXPECT_TRUE(pumpUntil(
        [&] { return besideTheBundle().isEmpty() && recoveryMarkers().isEmpty() && updateWork().isEmpty(); }, 60s))
        << besideTheBundle().join(u' ').toStdString() << " | " << recoveryMarkers().join(u' ').toStdString() << " | "
        << updateWork().join(u' ').toStdString();
    EXPECT_TRUE(shows(app, QStringLiteral("quorvane could not install the update automatically. Please try again later.")))
        << reader.describe(app);
    EXPECT_TRUE(readWhole(bundle() + QStringLiteral("/Contents/Info.plist")).contains("<string>1.0.0</string>"));
    QFile::remove(stopFile);
    stopRun();

    const auto next = launchSignedIn(QStringLiteral("Download and update"));
    ASSERT_TRUE(next);
    EXPECT_EQ(notices(next->second), QStringList{QStringLiteral("Update available")}) << reader.describe(next->second);
}

// A desktop without a tray, a download at a slow link's pace, its dialog over the window
// and its menu bar: Ctrl+Q still quits, and the next start leaves nothing of the download.
TEST_F(UpdateForEveryUser, QuitDuringASlowDownloadEndsTheApp)
{
    QProcessEnvironment slowLink;
    slowLink.insert(QStringLiteral("DEVCLOUD_RELEASE_BYTES_PER_SECOND"), QString::number(256 * 1024));
    const auto launched = launchSignedIn(QStringLiteral("Download and update"), slowLink);
    ASSERT_TRUE(launched);
    const auto [pid, app] = *launched;
    ASSERT_TRUE(pressWhenShown(app, QStringLiteral("Download and update"), 60s)) << reader.describe(app);
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (const QString &entry : updateWork()) {
                if (entry.endsWith(QStringLiteral(".part")) && QFileInfo(stagingRoot() + u'/' + entry).size() > 0) {
                    return true;
                }
            }
            return false;
        },
        300s))
        << updateWork().join(u' ').toStdString() << "\n" << said().toStdString();
    std::optional<UiElement> downloading = reader.find(app, QStringLiteral("Downloading and verifying the update"), true);
    ASSERT_TRUE(downloading) << reader.describe(app);
    pointer.moveTo(reader.extents(*downloading).center());

    XTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.usable());
    ASSERT_TRUE(keyboard.press("Control_L"));
    ASSERT_TRUE(keyboard.press("q"));
    keyboard.release("q");
    keyboard.release("Control_L");
    const auto quit = std::chrono::steady_clock::now();
    // Ten seconds on the normal build; a sanitized quorvane's end (its leak check of the
    // whole heap among it) takes longer.
    const std::chrono::milliseconds quitBound = 10s * qv::test::kTimeFactor;
    EXPECT_TRUE(pumpUntil([&] { return ::kill(pid_t(pid), 0) != 0; }, quitBound)) << "quorvane still runs after Ctrl+Q";
    EXPECT_LT(std::chrono::steady_clock::now() - quit, quitBound);
    stopRun();
    EXPECT_EQ(agent.questions(), 0);

    const auto next = launchSignedIn(QStringLiteral("Download and update"));
    ASSERT_TRUE(next);
    EXPECT_EQ(notices(next->second), QStringList{QStringLiteral("Update available")}) << reader.describe(next->second);
    EXPECT_EQ(updateWork(), QStringList());
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::optional<qv::test::SessionOwner> owner;
    QTemporaryDir sessionHome;
    if (const std::optional<TestAccount> account = sandboxAccount()) {
        owner = qv::test::SessionOwner{account->uid, account->gid};
        // The user's buses keep their sockets and settings in the user's own folders.
        const QString runtime = sessionHome.filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        for (const QString &folder : {sessionHome.path(), runtime}) {
            if (::chown(QFile::encodeName(folder).constData(), account->uid, account->gid) != 0) {
                return 1;
            }
        }
        ::chmod(QFile::encodeName(runtime).constData(), 0700);
        qputenv("HOME", QFile::encodeName(sessionHome.path()));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    }
    const qv::test::PrivateDesktop session(owner);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

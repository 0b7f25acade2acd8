#pragma once

// A user's way through an update of the whole local run: scripts/launch (what scripts/run
// does once the build is there) with QUORVANE_RUN_OFFER_UPDATE=1 lays out the 1.0.0
// development bundle and devcloud's signed 1.0.1 feed; quorvane runs on the tests' private
// X server. The fixture is the user: it reads and presses the app's own widgets over the
// desktop's accessibility bus (clicking through the X server's test extension where a
// widget offers no action), signs in on devcloud's login page the way the browser would,
// and looks at what the update leaves in the cache, the data folder and beside the
// bundle. With an account (in the polkit sandbox, as root) the bundle is installed for
// every user and quorvane runs as that account.

#include "apps/desktop/native/test/accessibility_reader.h"
#include "apps/desktop/native/test/local_run.h"
#include "apps/desktop/native/test/x_test_pointer.h"
#include "testkit/small_file_system.h"
#include "testkit/test_browser.h"
#include "testkit/testkit.h"
#include "testkit/unwritable_folder.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::test::journey {

using namespace std::chrono_literals;
using qv::test::processesRunning;
using qv::test::pumpUntil;
using qv::test::readWhole;

// The launch script's environment for a run whose bundle carries the install helper's
// build with stop points, ended (or held) at the steps the row names: at `stopAt` by the
// environment for this user's helper, by a file in root's socket folder for root's daemon.
inline QProcessEnvironment helperWithStopPoints(const QString &stopAt = {})
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("QUORVANE_RUN_INSTALL_HELPER"), QStringLiteral(INSTALL_HELPER_WITH_STOP_POINTS));
    if (!stopAt.isEmpty()) {
        environment.insert(QStringLiteral("UPDROVER_INSTALL_HELPER_STOP_AT"), stopAt);
    }
    return environment;
}

// The state letter of process `pid` ('T' once stopped), 0 when it is gone.
inline char processState(qint64 pid)
{
    const QByteArray stat = readWhole(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close < 0 || close + 2 >= stat.size() ? 0 : stat.at(close + 2);
}

// Stops process `pid` where it is and waits until it stands still.
inline bool freeze(qint64 pid)
{
    return ::kill(pid_t(pid), SIGSTOP) == 0 && pumpUntil([&] { return processState(pid) == 'T'; }, 60s);
}

// Everything below `folder`, hidden entries included, as paths relative to it.
inline QStringList entriesBelow(const QString &folder)
{
    QStringList found;
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        found << entries.next().mid(folder.size() + 1);
    }
    found.sort();
    return found;
}

// The titles of the update feature's notices.
inline const QStringList noticeTitles = {
    QStringLiteral("Update available"), QStringLiteral("Restart to update quorvane?"), QStringLiteral("Installing update…"),
    QStringLiteral("Update failed"), QStringLiteral("Allow quorvane to install updates"),
    QStringLiteral("Administrator approval needed")};

// The user the app runs as when it is not whoever runs the test.
struct TestAccount {
    QString name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Acts as `account` (its effective user and group) for the scope: a connection made meanwhile
// (to the user's session and accessibility buses) is the account's. Nothing without one.
class ActingAs {
public:
    explicit ActingAs(const std::optional<TestAccount> &account) : _acting(account.has_value())
    {
        if (_acting) {
            _acting = ::setegid(account->gid) == 0 && ::seteuid(account->uid) == 0;
        }
    }
    ~ActingAs()
    {
        if (_acting) {
            ::seteuid(0);
            ::setegid(0);
        }
    }
    ActingAs(const ActingAs &) = delete;
    ActingAs &operator=(const ActingAs &) = delete;

private:
    bool _acting;
};

class UpdateJourney : public ::testing::Test {
protected:
    // Without an account the app runs as whoever runs the test, from a bundle the user
    // owns; with one (as root) the bundle is root's, installed for every user, and the app
    // runs as the account.
    explicit UpdateJourney(std::optional<TestAccount> account = std::nullopt)
        : account(std::move(account)), reader(readerActingAs(this->account))
    {
    }

    static AccessibilityReader readerActingAs(const std::optional<TestAccount> &account)
    {
        const ActingAs acting(account);
        return AccessibilityReader();
    }

    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            QV_SKIP_MISSING() << "no private X server and session bus (Xvfb, dbus-daemon, at-spi2-core)";
        }
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(runs().isValid());
        if (account) {
            // The account's own home; the runs' folder open to it, as /opt is.
            ASSERT_EQ(::chown(QFile::encodeName(home.path()).constData(), account->uid, account->gid), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(runs().path()).constData(), 0755), 0);
        }
        ASSERT_TRUE(reader.connected()) << "the accessibility bus did not come up";
        ASSERT_TRUE(pointer.usable()) << "the X server has no test extension";
    }

    void TearDown() override
    {
        stopRun();
        // Only once nothing runs from them any more.
        cacheDisk.reset();
        unwritable.reset();
    }

    // The runs of all tests share the bundle's folder and the release, as a user's runs
    // share the build's: the release is zipped once.
    static QTemporaryDir &runs()
    {
        static QTemporaryDir folder;
        return folder;
    }

    QString runDirectory() const { return runs().filePath(QStringLiteral("run")); }
    QString applications() const { return runDirectory() + QStringLiteral("/Applications"); }
    QString bundle() const { return applications() + QStringLiteral("/Quorvane.app"); }
    QString executable() const { return bundle() + QStringLiteral("/Contents/MacOS/quorvane"); }
    QString installHelper() const { return bundle() + QStringLiteral("/Contents/Helpers/UpdroverInstallHelper"); }
    QString cache() const { return home.filePath(QStringLiteral("cache")); }
    QString stagingRoot() const { return cache() + QStringLiteral("/updrover-stages"); }
    // What this run of the launch script said, devcloud's requests among it.
    QString said() const { return run.said(); }
    qsizetype artifactRequests() const { return said().count(QStringLiteral("devcloud: release feed GET 1.0.1/Quorvane.zip")); }

    // `offerUpdate`: devcloud serves 1.0.1 (QUORVANE_RUN_OFFER_UPDATE=1); else the default run.
    // `extra` is added to the script's environment.
    void startLaunchScript(bool offerUpdate = true, const QProcessEnvironment &extra = {})
    {
        QProcessEnvironment environment;
        {
            // What the app's user has in their home (its runtime folder, the browser's
            // entries) is theirs.
            const ActingAs acting(account);
            environment = qv::test::localRunEnvironment(home.path(), runDirectory());
            ASSERT_EQ(browser().steerToFile(environment, qv::test::browserOpenedFile(home.path())).toStdString(), "");
        }
        if (offerUpdate) {
            environment.insert(QStringLiteral("QUORVANE_RUN_OFFER_UPDATE"), QStringLiteral("1"));
        } else {
            environment.remove(QStringLiteral("QUORVANE_RUN_OFFER_UPDATE"));
        }
        if (account) {
            environment.insert(QStringLiteral("QUORVANE_RUN_SYSTEM_WIDE"), account->name);
            environment.insert(QStringLiteral("USER"), account->name);
            environment.insert(QStringLiteral("LOGNAME"), account->name);
        }
        environment.insert(extra);
        ASSERT_TRUE(run.start(environment));
        loginAddressFile = qv::test::browserOpenedFile(home.path());
    }

    // The user quits quorvane (the relaunched copy too); the launch script then stops
    // devcloud and ends, its output complete.
    void stopRun() { run.stop(executable()); }

    // The process that runs the bundle's executable, other than `previous`, once it is on the
    // accessibility bus.
    std::optional<std::pair<qint64, UiElement>> appOnTheBus(qint64 previous, std::chrono::milliseconds limit)
    {
        return run.appOnTheBus(reader, executable(), previous, limit);
    }

    // A launch of the offered update, signed in, until quorvane shows `done`: its process
    // and its root on the accessibility bus; none (the failure recorded) when it did not get there.
    std::optional<std::pair<qint64, UiElement>> launchSignedIn(const QString &done, const QProcessEnvironment &extra = {})
    {
        startLaunchScript(true, extra);
        // The launch script first lays out the bundle and, the first time, zips the release
        // (hundreds of MB), which takes minutes on a loaded machine; the wait ends as soon as
        // the app shows or the script ends.
        const auto started = appOnTheBus(-1, 600s);
        if (!started) {
            ADD_FAILURE() << "quorvane did not come up on the accessibility bus:\n" << said().toStdString();
            return std::nullopt;
        }
        const bool signedIn = [&] {
            signIn(started->second);
            return !::testing::Test::HasFatalFailure();
        }();
        if (!signedIn) {
            return std::nullopt;
        }
        if (!onboardUntil(started->second, done, 300s)) {
            ADD_FAILURE() << reader.describe(started->second) << "\n" << said().toStdString();
            return std::nullopt;
        }
        return started;
    }

    // Waits until the element named `name` shows, then presses it.
    bool pressWhenShown(const UiElement &app, const QString &name, std::chrono::milliseconds limit)
    {
        std::optional<UiElement> element;
        if (!pumpUntil([&] { return (element = reader.find(app, name)).has_value(); }, limit)) {
            return false;
        }
        return reader.press(*element);
    }

    // "Log in" opens the login page in the browser, which answers it. Once a sign-in has
    // failed, every later one fails at once with its reason.
    void signIn(const UiElement &app)
    {
        static std::string failed;
        ASSERT_EQ(failed, "") << "an earlier sign-in failed";
        failed = trySignIn(app);
        ASSERT_EQ(failed, "");
    }

    std::string trySignIn(const UiElement &app)
    {
        QFile::remove(loginAddressFile);
        if (!pressWhenShown(app, QStringLiteral("Log in"), 60s)) {
            return "no \"Log in\" to press: " + reader.describe(app) + "\n" + said().toStdString();
        }
        if (!pumpUntil([&] { return QFile::exists(loginAddressFile) || browser().machineBrowserOpened(); }, 60s)
            || !QFile::exists(loginAddressFile)) {
            return "quorvane opened no login page (" + browser().whereLinksWent().toStdString() + "):\n" + said().toStdString();
        }
        if (!signInThroughTheLoginPage(QUrl(QString::fromUtf8(readWhole(loginAddressFile))))) {
            return "the login page did not sign in:\n" + said().toStdString();
        }
        return {};
    }

    qv::test::TestBrowser browser() const { return qv::test::localRunBrowser(home.path()); }

    // A click of the X server's pointer in the middle of the element.
    void clickOnScreen(const UiElement &element)
    {
        pointer.moveTo(reader.extents(element).center());
        pointer.click();
    }

    bool onboardUntil(const UiElement &app, const QString &done, std::chrono::milliseconds limit)
    {
        return ::onboardUntil(reader, app, done, [this](const UiElement &element) { clickOnScreen(element); }, limit);
    }

    // Opens the settings dialog and waits until it shows. A press that lands while a dialog
    // the test has just answered is still closing goes nowhere, so the press is repeated
    // until the application shows the dialog.
    void openSettings(const UiElement &app)
    {
        constexpr uint dialogRole = 16;
        const auto dialogShows = [&] {
            for (const UiElement &element : reader.showing(app)) {
                if (element.role == dialogRole && element.name == QStringLiteral("Settings")) {
                    return true;
                }
            }
            return false;
        };
        std::optional<UiElement> settings;
        ASSERT_TRUE(pumpUntil([&] { return (settings = reader.find(app, QStringLiteral("Settings"))).has_value(); }, 60s))
            << reader.describe(app);
        ASSERT_TRUE(pumpUntil(
            [&] {
                if (!reader.press(*settings)) {
                    clickOnScreen(*settings);
                }
                return pumpUntil(dialogShows, 10s);
            },
            60s))
            << reader.describe(app);
    }

    // The titles of the update notices on screen now.
    QStringList notices(const UiElement &app) const
    {
        QStringList shown;
        for (const UiElement &element : reader.showing(app)) {
            if (noticeTitles.contains(element.name)) {
                shown << element.name;
            }
        }
        return shown;
    }

    // An element on screen whose name or description (a tooltip) is `text`.
    bool shows(const UiElement &app, const QString &text) const
    {
        for (const UiElement &element : reader.showing(app)) {
            if (element.name == text || element.description == text) {
                return true;
            }
        }
        return false;
    }

    // The update work of the user's cache: stages, their partial downloads, unpacking folders.
    QStringList updateWork() const { return entriesBelow(stagingRoot()); }
    // What stands beside the bundle in its folder.
    QStringList besideTheBundle() const
    {
        QStringList found = QDir(applications()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        found.removeOne(QStringLiteral("Quorvane.app"));
        return found;
    }
    // The recovery marker of a hand-off and the temporary files of its writes, anywhere in
    // the user's data folder.
    QStringList recoveryMarkers() const
    {
        QStringList found;
        for (const QString &entry : entriesBelow(home.filePath(QStringLiteral("data")))) {
            if (QFileInfo(entry).fileName().startsWith(QStringLiteral("pending-install-stable.json"))) {
                found << entry;
            }
        }
        return found;
    }
    // The update log the app keeps of its last failure.
    QString updateLog() const
    {
        QDirIterator logs(home.filePath(QStringLiteral("data")), {QStringLiteral("last-error.log")}, QDir::Files,
                          QDirIterator::Subdirectories);
        return logs.hasNext() ? QString::fromUtf8(readWhole(logs.next())) : QString();
    }

    std::optional<TestAccount> account;
    QTemporaryDir home;
    AccessibilityReader reader;
    XTestPointer pointer;
    qv::test::LaunchScript run;
    QString loginAddressFile;
    // Held until the run that used them has ended.
    std::optional<qv::test::SmallFileSystem> cacheDisk;
    std::optional<qv::test::UnwritableFolder> unwritable;
};

} // namespace qv::test::journey

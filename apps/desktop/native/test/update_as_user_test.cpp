// The whole local update as a user runs it: scripts/launch (what scripts/run does once the
// build is there) with QUORVANE_RUN_OFFER_UPDATE=1 lays out the 1.0.0 development bundle
// and devcloud's signed 1.0.1 feed; quorvane runs on a private X server. The test is the
// user: it reads and presses the app's own widgets over the desktop's accessibility bus
// (clicking through the X server's test extension where a widget offers no action),
// signs in on devcloud's login page the way the browser would, takes the offer with
// "Download and update" and "Restart", and finds the relaunched process running from the
// installed bundle, its settings showing the new version. Around it: an install folder the
// user cannot write, interruptions (the app or the install helper killed at a step, then
// the next start), a full disk and a read-only cache, each as the user meets it.

#include "apps/desktop/native/test/accessibility_reader.h"
#include "apps/desktop/native/test/local_run.h"
#include "apps/desktop/native/test/x_session.h"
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
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

namespace {

using namespace std::chrono_literals;
using qv::test::processesRunning;
using qv::test::pumpUntil;
using qv::test::readWhole;

// The state letter of process `pid` ('T' once stopped), 0 when it is gone.
char processState(qint64 pid)
{
    const QByteArray stat = readWhole(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close < 0 || close + 2 >= stat.size() ? 0 : stat.at(close + 2);
}

// Stops process `pid` where it is and waits until it stands still.
bool freeze(qint64 pid)
{
    return ::kill(pid_t(pid), SIGSTOP) == 0 && pumpUntil([&] { return processState(pid) == 'T'; }, 60s);
}

// Everything below `folder`, hidden entries included, as paths relative to it.
QStringList entriesBelow(const QString &folder)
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
const QStringList noticeTitles = {QStringLiteral("Update available"), QStringLiteral("Restart to update quorvane?"),
                                  QStringLiteral("Installing update…"), QStringLiteral("Update failed"),
                                  QStringLiteral("Allow quorvane to install updates")};

class UpdateAsAUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            QV_SKIP_MISSING() << "no private X server and session bus (Xvfb, dbus-daemon, at-spi2-core)";
        }
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(runs().isValid());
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
        QProcessEnvironment environment = qv::test::localRunEnvironment(home.path(), runDirectory());
        ASSERT_EQ(browser().steerToFile(environment, qv::test::browserOpenedFile(home.path())).toStdString(), "");
        if (offerUpdate) {
            environment.insert(QStringLiteral("QUORVANE_RUN_OFFER_UPDATE"), QStringLiteral("1"));
        } else {
            environment.remove(QStringLiteral("QUORVANE_RUN_OFFER_UPDATE"));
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

    void openSettings(const UiElement &app)
    {
        std::optional<UiElement> settings;
        ASSERT_TRUE(pumpUntil([&] { return (settings = reader.find(app, QStringLiteral("Settings"))).has_value(); }, 60s))
            << reader.describe(app);
        if (!reader.press(*settings)) {
            clickOnScreen(*settings);
        }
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
    // The update log the app keeps of its last failure.
    QString updateLog() const
    {
        QDirIterator logs(home.filePath(QStringLiteral("data")), {QStringLiteral("last-error.log")}, QDir::Files,
                          QDirIterator::Subdirectories);
        return logs.hasNext() ? QString::fromUtf8(readWhole(logs.next())) : QString();
    }

    QTemporaryDir home;
    AccessibilityReader reader;
    XTestPointer pointer;
    qv::test::LaunchScript run;
    QString loginAddressFile;
    // Held until the run that used them has ended.
    std::optional<qv::test::SmallFileSystem> cacheDisk;
    std::optional<qv::test::UnwritableFolder> unwritable;
};

TEST_F(UpdateAsAUser, TheOfferedReleaseIsDownloadedInstalledAndRelaunchedIntoAndShowsItsVersion)
{
    ASSERT_NO_FATAL_FAILURE(startLaunchScript());

    // The launch script first lays out the bundle and zips the release (hundreds of MB), which
    // takes minutes on a loaded machine; the wait ends as soon as the app shows or the script ends.
    const auto first = appOnTheBus(-1, 600s);
    ASSERT_TRUE(first) << "quorvane 1.0.0 did not come up on the accessibility bus:\n" << said().toStdString();
    const auto [oldPid, oldApp] = *first;

    ASSERT_NO_FATAL_FAILURE(signIn(oldApp));

    // Signed in, the app checks the feed and offers 1.0.1.
    ASSERT_TRUE(onboardUntil(oldApp, QStringLiteral("Download and update"), 300s)) << reader.describe(oldApp) << "\n" << said().toStdString();
    ASSERT_TRUE(pressWhenShown(oldApp, QStringLiteral("Download and update"), 60s)) << reader.describe(oldApp) << "\n" << said().toStdString();

    // Downloaded and verified, the user puts the restart off ("Not now"), later points at the
    // glyph in Settings and clicks it: the same download is installed, none is made again.
    ASSERT_TRUE(pumpUntil([&] { return reader.find(oldApp, QStringLiteral("Restart")).has_value(); }, 300s))
        << reader.describe(oldApp) << "\n" << said().toStdString();
    ASSERT_TRUE(pressWhenShown(oldApp, QStringLiteral("Not now"), 60s)) << reader.describe(oldApp);
    ASSERT_TRUE(pumpUntil([&] { return !reader.find(oldApp, QStringLiteral("Restart")); }, 60s)) << reader.describe(oldApp);
    const std::optional<UiElement> settingsButton = reader.find(oldApp, QStringLiteral("Settings"));
    ASSERT_TRUE(settingsButton) << reader.describe(oldApp);
    if (!reader.press(*settingsButton)) {
        clickOnScreen(*settingsButton);
    }
    const QString ready = QStringLiteral("Update ready. Click to restart.");
    std::optional<UiElement> glyph;
    ASSERT_TRUE(pumpUntil([&] { return (glyph = reader.find(oldApp, ready)).has_value(); }, 60s)) << reader.describe(oldApp);
    pointer.moveTo(reader.extents(*glyph).center());
    // The pointer rests on the glyph: the check it asks for is held back while a verified
    // download waits (the accessibility call is answered after the app took the pointer's entry).
    ASSERT_TRUE(reader.find(oldApp, ready)) << reader.describe(oldApp);
    pointer.click();
    ASSERT_TRUE(pressWhenShown(oldApp, QStringLiteral("Restart"), 60s)) << reader.describe(oldApp) << "\n" << said().toStdString();

    // The old process ends and the installed bundle's copy starts in its place.
    const auto relaunched = appOnTheBus(oldPid, 300s);
    ASSERT_TRUE(relaunched) << "no relaunched quorvane:\n" << said().toStdString();
    const auto [newPid, newApp] = *relaunched;
    EXPECT_TRUE(pumpUntil([&] { return ::kill(pid_t(oldPid), 0) != 0; }, 60s)) << "the old process still runs";
    EXPECT_TRUE(readWhole(bundle() + QStringLiteral("/Contents/Info.plist")).contains("<string>1.0.1</string>"));
    EXPECT_EQ(said().count(QStringLiteral("devcloud: release feed GET 1.0.1/Quorvane.zip")), 1) << said().toStdString();

    // Its settings show the running bundle's version. Without a keychain service on this
    // desktop the credentials lived only as long as the old process: the user signs in again.
    ASSERT_NO_FATAL_FAILURE(signIn(newApp));
    ASSERT_TRUE(onboardUntil(newApp, QStringLiteral("Settings"), 300s)) << reader.describe(newApp);
    std::optional<UiElement> settings = reader.find(newApp, QStringLiteral("Settings"));
    ASSERT_TRUE(settings);
    if (!reader.press(*settings)) {
        clickOnScreen(*settings);
    }
    std::optional<UiElement> version;
    ASSERT_TRUE(pumpUntil([&] { return (version = reader.find(newApp, QStringLiteral("1.0.1"), true)).has_value(); }, 60s))
        << reader.describe(newApp);
    EXPECT_TRUE(version->name.contains(QStringLiteral("VERSION 1.0.1"), Qt::CaseInsensitive)) << version->name.toStdString();
    EXPECT_FALSE(reader.find(newApp, QStringLiteral("1.0.0"), true)) << "the old version still shows";
}

// The default local run, as scripts/run starts it: devcloud has no release of its own and
// signs its empty release index with the key the build made, which the app trusts; the
// app checks the feed once signed in and says it is up to date.
TEST_F(UpdateAsAUser, TheDefaultLocalRunSaysItIsUpToDate)
{
    ASSERT_NO_FATAL_FAILURE(startLaunchScript(false));
    const auto started = appOnTheBus(-1, 600s);
    ASSERT_TRUE(started) << "quorvane did not come up on the accessibility bus:\n" << said().toStdString();
    const UiElement app = started->second;
    ASSERT_NO_FATAL_FAILURE(signIn(app));
    ASSERT_TRUE(onboardUntil(app, QStringLiteral("Settings"), 300s)) << reader.describe(app) << "\n" << said().toStdString();
    std::optional<UiElement> settings = reader.find(app, QStringLiteral("Settings"));
    ASSERT_TRUE(settings);
    if (!reader.press(*settings)) {
        clickOnScreen(*settings);
    }
    // The update status beside the version says it in its description (its tooltip).
    const auto upToDate = [&] {
        for (const UiElement &element : reader.showing(app)) {
            if (element.description == QLatin1StringView("quorvane is up to date")) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(pumpUntil(upToDate, 120s)) << reader.describe(app) << "\n" << said().toStdString();
    EXPECT_FALSE(said().contains("signature verification failed")) << said().toStdString();
}

// The bundle's folder cannot be written by this user and no administrator can be asked
// (no polkit action for this bundle's helper): the check already says so, at once, and
// not a byte of the release is downloaded. The superuser writes any folder whose file
// system lets it, so there the folder is made immutable (or mounted read-only).
TEST_F(UpdateAsAUser, AnInstallFolderTheUserCannotWriteDownloadsNothingAndSaysSoAtTheCheck)
{
    ASSERT_NO_FATAL_FAILURE(startLaunchScript());
    const auto started = appOnTheBus(-1, 600s);
    ASSERT_TRUE(started) << "quorvane did not come up on the accessibility bus:\n" << said().toStdString();
    const UiElement app = started->second;
    // Laid out by the launch script, then out of the user's reach before the first check.
    unwritable.emplace(applications());
    if (!unwritable->held()) {
        QV_SKIP_MISSING() << "the bundle's folder cannot be made unwritable here (no immutable attribute, no mount)";
    }
    ASSERT_NO_FATAL_FAILURE(signIn(app));
    ASSERT_TRUE(onboardUntil(app, QStringLiteral("Settings"), 300s)) << reader.describe(app) << "\n" << said().toStdString();
    ASSERT_NO_FATAL_FAILURE(openSettings(app));
    const QString contactIT = QStringLiteral("Contact your IT department to update quorvane.");
    ASSERT_TRUE(pumpUntil([&] { return shows(app, contactIT); }, 120s)) << reader.describe(app) << "\n" << said().toStdString();
    EXPECT_EQ(notices(app), QStringList()) << "no offer opens";

    stopRun();
    EXPECT_EQ(artifactRequests(), 0) << said().toStdString();
    EXPECT_EQ(updateWork(), QStringList());
}

// The app or the real install helper killed in the middle of the update, then the next
// start, as the user makes it: that start leaves no byte of the interrupted work in the
// user's cache or beside the bundle, and shows one notice at a time, each once. Each
// kill waits for the work it interrupts and stops the process before it checks that
// the work is still under way, so the kill lands where the row says. The rows follow
// each other: a row's next start is the launch in which the next row interrupts.
TEST_F(UpdateAsAUser, InterruptedUpdatesLeaveNothingBehindAfterTheNextStart)
{
    enum class Kill { appDownloading, appUnpacking, helperPreparing };
    const struct {
        const char *name;
        Kill kill;
    } rows[] = {
        {"the app during the download", Kill::appDownloading},
        {"the app during the unpacking", Kill::appUnpacking},
        {"the install helper before its commit", Kill::helperPreparing},
    };
    // The entries below `folder` whose name starts with `prefix` (or ends with `suffix`).
    const auto below = [](const QString &folder, const QString &prefix, const QString &suffix = {}) {
        QStringList found;
        for (const QString &entry : entriesBelow(folder)) {
            const QString name = QFileInfo(entry).fileName();
            if (suffix.isEmpty() ? name.startsWith(prefix) : name.endsWith(suffix)) {
                found << folder + u'/' + entry;
            }
        }
        return found;
    };
    // A slow link for the first launch, so the download lasts while the user looks.
    QProcessEnvironment slowLink;
    slowLink.insert(QStringLiteral("DEVCLOUD_RELEASE_BYTES_PER_SECOND"), QString::number(16 * 1024 * 1024));
    auto launched = launchSignedIn(QStringLiteral("Download and update"), slowLink);
    ASSERT_TRUE(launched);
    qint64 pid = launched->first;
    UiElement app = launched->second;
    const qint64 artifactSize = QFileInfo(runDirectory() + QStringLiteral("/releases/1.0.1/Quorvane.zip")).size();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(pressWhenShown(app, QStringLiteral("Download and update"), 60s)) << reader.describe(app);
        switch (row.kill) {
        case Kill::appDownloading: {
            // Part of the release is on disk, and the app stands still before the rest is.
            ASSERT_TRUE(pumpUntil(
                [&] {
                    const QStringList parts = below(stagingRoot(), {}, QStringLiteral(".part"));
                    return !parts.isEmpty() && QFileInfo(parts.first()).size() > 0;
                },
                300s))
                << updateWork().join(u' ').toStdString() << "\n" << said().toStdString();
            ASSERT_TRUE(freeze(pid));
            const QStringList parts = below(stagingRoot(), {}, QStringLiteral(".part"));
            ASSERT_FALSE(parts.isEmpty()) << "the download ended before the kill";
            ASSERT_LT(QFileInfo(parts.first()).size(), artifactSize) << "the download ended before the kill";
            ::kill(pid_t(pid), SIGKILL);
            break;
        }
        case Kill::appUnpacking:
            ASSERT_TRUE(pumpUntil([&] { return !below(stagingRoot(), QStringLiteral(".updrover_extract_")).isEmpty(); }, 300s))
                << updateWork().join(u' ').toStdString() << "\n" << said().toStdString();
            ASSERT_TRUE(freeze(pid));
            ASSERT_FALSE(below(stagingRoot(), QStringLiteral(".updrover_extract_")).isEmpty())
                << "the unpacking ended before the kill";
            ::kill(pid_t(pid), SIGKILL);
            break;
        case Kill::helperPreparing: {
            ASSERT_TRUE(pressWhenShown(app, QStringLiteral("Restart"), 300s)) << reader.describe(app) << "\n" << said().toStdString();
            // The helper copies the stage's signed release beside the bundle and unpacks it
            // there; it removes the copy only once the unpacked bundle is checked, before
            // the reservation a commit needs: while the copy is there, no commit can come.
            const auto copying = [&] { return below(applications(), QStringLiteral(".updrover_artifact.zip")); };
            std::vector<qint64> helpers;
            ASSERT_TRUE(pumpUntil(
                [&] {
                    helpers = processesRunning(installHelper());
                    return !helpers.empty() && !copying().isEmpty();
                },
                300s))
                << besideTheBundle().join(u' ').toStdString() << "\n" << said().toStdString();
            for (qint64 helper : helpers) {
                ASSERT_TRUE(freeze(helper));
            }
            ASSERT_FALSE(copying().isEmpty()) << "the helper was past its preparation before the kill";
            for (qint64 helper : helpers) {
                ::kill(pid_t(helper), SIGKILL);
            }
            // The app, still running, learns the install failed, says so once, and what
            // the helper left beside the bundle goes while the failure is known.
            ASSERT_TRUE(pumpUntil([&] { return notices(app).contains(QStringLiteral("Update failed")); }, 300s))
                << reader.describe(app) << "\n" << said().toStdString();
            EXPECT_TRUE(pumpUntil([&] { return besideTheBundle().isEmpty(); }, 120s)) << besideTheBundle().join(u' ').toStdString();
            EXPECT_EQ(notices(app), QStringList{QStringLiteral("Update failed")}) << reader.describe(app);
            EXPECT_TRUE(shows(app, QStringLiteral("quorvane could not install the update automatically. Please try again later.")))
                << reader.describe(app);
            ASSERT_TRUE(pressWhenShown(app, QStringLiteral("OK"), 60s)) << reader.describe(app);
            break;
        }
        }
        ASSERT_FALSE(updateWork().isEmpty() && besideTheBundle().isEmpty()) << "nothing was interrupted";
        stopRun();
        EXPECT_EQ(artifactRequests(), 1) << said().toStdString();

        // The next start: signed in, the update feature settles what an earlier run left
        // and only then checks, so by the time the offer shows the interrupted work is
        // gone; the offer is the one notice.
        launched = launchSignedIn(QStringLiteral("Download and update"));
        ASSERT_TRUE(launched);
        std::tie(pid, app) = *launched;
        EXPECT_EQ(notices(app), QStringList{QStringLiteral("Update available")}) << reader.describe(app);
        EXPECT_EQ(updateWork(), QStringList());
        EXPECT_EQ(besideTheBundle(), QStringList());
    }
}

// The download fails for a cause the user can remedy: a disk too small for the release
// (a small file system mounted over the user's cache) and a cache folder the user cannot
// write (one mounted read-only; without the right to mount, one without write
// permission). Each is said with its own words, the update log names the real cause,
// and nothing of the download is left.
TEST_F(UpdateAsAUser, AFullDiskAndAReadOnlyCacheAreToldAsSuch)
{
    const struct {
        const char *name;
        const char *options; // of the file system mounted over the cache
        QString message;
        QString logged;
    } rows[] = {
        {"a full disk", "size=24m",
         QStringLiteral("There is not enough free disk space to download the update. Free up some space, then try again."),
         QStringLiteral("There is not enough disk space for the update.")},
        {"a read-only cache", "ro",
         QStringLiteral("quorvane cannot write to %1, where it keeps downloaded updates. Make sure you can write to this "
                        "folder, then try again.")
             .arg(cache()),
         QStringLiteral("The folder for the update's files cannot be written by this user.")},
    };
    ASSERT_TRUE(QDir().mkpath(cache()));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        cacheDisk.emplace(cache(), QString::fromLatin1(row.options));
        if (!cacheDisk->held()) {
            if (QLatin1StringView(row.options) != u"ro") {
                qv::test::skipRow(row.name, "only the superuser can mount a small disk over the cache");
                continue;
            }
            unwritable.emplace(cache());
            ASSERT_TRUE(unwritable->held());
        }
        const auto launched = launchSignedIn(QStringLiteral("Download and update"));
        ASSERT_TRUE(launched);
        const UiElement app = launched->second;
        ASSERT_TRUE(pressWhenShown(app, QStringLiteral("Download and update"), 60s)) << reader.describe(app);
        ASSERT_TRUE(pumpUntil([&] { return notices(app).contains(QStringLiteral("Update failed")); }, 300s))
            << reader.describe(app) << "\n" << said().toStdString();
        EXPECT_TRUE(shows(app, row.message)) << reader.describe(app);
        EXPECT_EQ(notices(app), QStringList{QStringLiteral("Update failed")}) << reader.describe(app);
        const QString log = updateLog();
        EXPECT_TRUE(log.contains(row.logged)) << log.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("(path: ") + cache())) << log.toStdString();
        EXPECT_EQ(updateWork(), QStringList());
        stopRun();
        cacheDisk.reset();
        unwritable.reset();
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const qv::test::PrivateDesktop session;
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

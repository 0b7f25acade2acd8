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

#include "apps/desktop/native/test/update_journey.h"
#include "apps/desktop/native/test/x_session.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::test::journey;
using qv::test::pumpUntil;

class UpdateAsAUser : public UpdateJourney {};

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
    ASSERT_NO_FATAL_FAILURE(openSettings(app));
    // The update status beside the version says it, as its name or its tooltip.
    EXPECT_TRUE(pumpUntil([&] { return shows(app, QStringLiteral("quorvane is up to date")); }, 120s))
        << reader.describe(app) << "\n" << said().toStdString();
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
            // the helper left beside the bundle goes while the failure is known, with the
            // download the failed install gave up.
            ASSERT_TRUE(pumpUntil([&] { return notices(app).contains(QStringLiteral("Update failed")); }, 300s))
                << reader.describe(app) << "\n" << said().toStdString();
            EXPECT_TRUE(pumpUntil([&] { return besideTheBundle().isEmpty() && updateWork().isEmpty(); }, 120s))
                << besideTheBundle().join(u' ').toStdString() << " | " << updateWork().join(u' ').toStdString();
            EXPECT_EQ(notices(app), QStringList{QStringLiteral("Update failed")}) << reader.describe(app);
            EXPECT_TRUE(shows(app, QStringLiteral("quorvane could not install the update automatically. Please try again later.")))
                << reader.describe(app);
            ASSERT_TRUE(pressWhenShown(app, QStringLiteral("OK"), 60s)) << reader.describe(app);
            break;
        }
        }
        if (row.kill != Kill::helperPreparing) {
            ASSERT_FALSE(updateWork().isEmpty()) << "nothing was interrupted";
        }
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

// The install helper ends right after it journaled the prepared install (as if killed
// there), before the app could commit: the app, still running, gives the reservation up,
// the helper rolls it back, and while "Update failed" shows nothing of the install is left
// beside the bundle, in the data folder or in the cache. No Restart is offered for that
// download, and the next start says nothing more of it.
TEST_F(UpdateAsAUser, AHelperThatEndsAfterPreparingIsUndoneWhileTheAppRuns)
{
    const QString installFailed = QStringLiteral("quorvane could not install the update automatically. Please try again later.");
    auto launched =
        launchSignedIn(QStringLiteral("Download and update"), helperWithStopPoints(QStringLiteral("journal.prepared")));
    ASSERT_TRUE(launched);
    UiElement app = launched->second;
    ASSERT_TRUE(pressWhenShown(app, QStringLiteral("Download and update"), 60s)) << reader.describe(app);
    ASSERT_TRUE(pressWhenShown(app, QStringLiteral("Restart"), 300s)) << reader.describe(app) << "\n" << said().toStdString();

    ASSERT_TRUE(pumpUntil([&] { return notices(app).contains(QStringLiteral("Update failed")); }, 300s))
        << reader.describe(app) << "\n" << said().toStdString();
    EXPECT_TRUE(pumpUntil(
        [&] { return besideTheBundle().isEmpty() && recoveryMarkers().isEmpty() && updateWork().isEmpty(); }, 60s))
        << besideTheBundle().join(u' ').toStdString() << " | " << recoveryMarkers().join(u' ').toStdString() << " | "
        << updateWork().join(u' ').toStdString();
    EXPECT_EQ(notices(app), QStringList{QStringLiteral("Update failed")}) << reader.describe(app);
    EXPECT_TRUE(shows(app, installFailed)) << reader.describe(app);
    ASSERT_TRUE(pressWhenShown(app, QStringLiteral("OK"), 60s)) << reader.describe(app);

    // The glyph in Settings says the install failed; nothing offers to restart into it.
    ASSERT_NO_FATAL_FAILURE(openSettings(app));
    EXPECT_TRUE(pumpUntil([&] { return reader.find(app, installFailed).has_value(); }, 60s)) << reader.describe(app);
    EXPECT_FALSE(reader.find(app, QStringLiteral("Update ready. Click to restart."))) << reader.describe(app);
    EXPECT_FALSE(reader.find(app, QStringLiteral("Restart"))) << reader.describe(app);
    stopRun();

    launched = launchSignedIn(QStringLiteral("Download and update"));
    ASSERT_TRUE(launched);
    EXPECT_EQ(notices(launched->second), QStringList{QStringLiteral("Update available")}) << reader.describe(launched->second);
    EXPECT_EQ(besideTheBundle(), QStringList());
}

// The download fails for a cause the user can remedy: a disk too small for the release
// (a small file system mounted over the user's cache) and a cache folder the user cannot
// write (one mounted read-only; without the right to mount, one without write
// permission). Each is said with its own words, the update log names the real cause,
// and nothing of the download is left.
TEST_F(UpdateAsAUser, AFullDiskAndAReadOnlyCacheAreToldAsSuch)
{
    const QString diskFull =
        QStringLiteral("There is not enough free disk space to download the update. Free up some space, then try again.");
    const struct {
        const char *name;
        const char *options; // of the file system mounted over the cache; "unpacking": room for the download only
        QString message;
        QString logged;
    } rows[] = {
        {"a full disk", "size=24m", diskFull, QStringLiteral("There is not enough disk space for the update.")},
        {"a disk that fills during the unpacking", "unpacking", diskFull,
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
        QString options = QString::fromLatin1(row.options);
        if (options == u"unpacking") {
            // The release as the launch of the row before made it, and a little more: the
            // download fits, the unpacked bundle beside it does not.
            const qint64 release = QFileInfo(runDirectory() + QStringLiteral("/releases/1.0.1/Quorvane.zip")).size();
            ASSERT_GT(release, 0) << "no release was made";
            options = QStringLiteral("size=%1m").arg(release / (1024 * 1024) + 16);
        }
        cacheDisk.emplace(cache(), options);
        if (!cacheDisk->held()) {
            if (options != u"ro") {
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

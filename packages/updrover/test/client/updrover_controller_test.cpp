/*
 * Drives the update controller from a published test feed through check, download, install
 * hand-off and start-up recovery, and compares its state, its marker file and the staged download
 * on disk after the steps. The native side is a scripted fake that records what it is asked, while
 * the marker goes to a real JSON file through a wrapper that counts writes. Tests publish a
 * release, make a controller, check, download and then restart, in that order, because each step
 * needs what the one before it left. The fake, the marker path and the running version belong to
 * the fixture, so tests that loop over cases must reset them between cases.
 */
#include "packages/updrover/test/client/update_client_fixture.h"
#include "packages/updrover/shared/uuid_v4.h"
#include "packages/updrover/updrover_controller.h"
#include "runtime/channels/channel_errors.h"
#include "runtime/core/later_turn.h"
#include "testkit/strict.h"
#include "testkit/unwritable_folder.h"

#include <QDir>
#include <QFile>

namespace qv::updrover {
namespace {

using test::PublishedRelease;
using test::feedPackageId;

// The native end as the controller sees it: it records install requests and answers
// transaction queries from a script.
class FakeNativeEnd final : public UpdroverPlatform {
public:
    // Filled before a scripted failure is thrown, so a hand-off that fails is counted here too.
    QList<VerifiedNativeInstallRequest> installs;
    // Null lets the install succeed. Once set, it fails each further install until the test clears
    // it or replaces the fake.
    std::exception_ptr installFailure;
    // Answers of the query, then of each recover call (the last one repeats).
    std::function<NativeInstallTransactionStatus(const QString &id)> query;
    // The call number starts at 1, because the counter is raised before the script runs. Leaving
    // this or the query empty makes a call throw std::bad_function_call, so a case that leaves
    // them empty gives the controller no usable answer.
    std::function<NativeInstallTransactionStatus(const QString &id, int call)> recover;
    int queries = 0;
    int recovers = 0;

    // The executable the native side names; none: no bundle.
    std::optional<QString> executable;

    // The running version reaches the controller through currentVersionInfo in its environment, so
    // the two version calls of the fake have nothing to tell.
    QCoro::Task<std::optional<QString>> getCurrentVersion() override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> getExecutablePath() override
    {
        // A plain local: g++ 12 moves from a member named in co_return.
        const std::optional<QString> named = executable;
        co_return named;
    }
    QCoro::Task<std::optional<QMap<QString, std::optional<QString>>>> getCurrentVersionInfo() override
    {
        co_return std::nullopt;
    }
    // The request is taken by value because it is used after the suspension, when a caller's
    // object could be gone.
    QCoro::Task<void> installVerifiedUpdate(VerifiedNativeInstallRequest request) override
    {
        // The native side answers on a later turn, as a channel does.
        co_await laterTurn();
        // Recording comes before the throw. Tests rely on this to tell a hand-off that reached the
        // native end and failed from one the controller refused beforehand.
        installs.append(request);
        if (installFailure) {
            std::rethrow_exception(installFailure);
        }
    }
    QCoro::Task<NativeInstallTransactionStatus> queryInstallTransaction(QString id) override
    {
        // Counted before the script answers, so a query that throws still counts as one.
        ++queries;
        co_return query(id);
    }
    QCoro::Task<NativeInstallTransactionStatus> recoverPendingInstallTransaction(QString id) override
    {
        ++recovers;
        co_return recover(id, recovers);
    }
    QCoro::Task<void> openMacOSBackgroundItemsSettings() override { co_return; }
};

// The file store, counting the markers written through it.
class CountingRecoveryStore final : public UpdateRecoveryStore {
public:
    explicit CountingRecoveryStore(std::shared_ptr<UpdateRecoveryStore> file) : _file(std::move(file)) {}

    // Raised before the file is touched, so it counts attempts, including a write that fails.
    // Reads and clears pass through uncounted.
    int writes = 0;

    QCoro::Task<std::optional<UpdateInstallRecoveryMarker>> readPendingInstall(QString channel) override
    {
        co_return co_await _file->readPendingInstall(std::move(channel));
    }
    QCoro::Task<void> writePendingInstall(UpdateInstallRecoveryMarker marker) override
    {
        ++writes;
        co_await _file->writePendingInstall(std::move(marker));
    }
    QCoro::Task<void> clearPendingInstall(QString channel) override
    {
        co_await _file->clearPendingInstall(std::move(channel));
    }

private:
    // The same store object that the fixture keeps as store, so a test reading there sees what the
    // controller wrote through this wrapper.
    std::shared_ptr<UpdateRecoveryStore> _file;
};

// Turns a state into text that tests can compare. An installing state that carries a cleanup
// report reads "installing+cleanup", and a failed one gets its error description after "failed: ".
QString stateName(const UpdateState &state)
{
    // Indexed by the variant's position, so the order must match the alternatives of UpdateState:
    // index 0 is "idle", 7 is "installing", 9 is "administratorRequired". An alternative added to
    // the variant needs its name at the same place here, or the lookup gives a wrong name or runs
    // past the end.
    static const char *const names[] = {"idle",        "checking",       "available",  "blocked",
                                        "freshInstall", "downloading",    "readyToInstall", "installing", "failed",
                                        "administratorRequired"};
    QString name = QString::fromLatin1(names[state.index()]);
    if (const auto *installing = std::get_if<UpdateInstalling>(&state); installing && installing->cleanupReport) {
        name += QStringLiteral("+cleanup");
    }
    if (const auto *failed = std::get_if<UpdateFailed>(&state)) {
        name += QStringLiteral(": ") + describeUpdateError(failed->error);
    }
    return name;
}

// Holds the parts that tests swap between cases. A controller takes the fake that native points to
// when it is made: changing that object's scripts later still reaches the controller, but
// assigning a new fake to native affects only controllers made afterwards.
class UpdroverControllerTest : public test::UpdateClientFixture {
protected:
    // A fresh start (no marker, a new native end) whose controller has checked and staged
    // the published release.
    std::shared_ptr<UpdroverController> controllerWithAStagedRelease()
    {
        // Tests that loop over cases share one folder, and a marker kept by one case would make
        // the controller refuse the hand-off of the next.
        QFile::remove(markerPath);
        // Also resets the counters and scripts, so a test has to set its scripts after calling
        // this helper; anything set earlier stays on the discarded fake.
        native = std::make_shared<FakeNativeEnd>();
        feed.publish({PublishedRelease{}});
        auto controller = makeController();
        run(controller->checkForUpdates());
        // Needs the candidate found by the check; without one the download ends with an error.
        run(controller->downloadUpdate());
        return controller;
    }

    std::shared_ptr<UpdroverController> makeController()
    {
        UpdroverControllerEnvironment environment;
        environment.platform = native;
        // Reads running when the controller asks, not when the controller is made. An empty value
        // stands for a version that cannot be read.
        environment.currentVersionInfo = [this]() -> QCoro::Task<std::optional<DesktopVersionInfo>> {
            // A plain local: g++ 12 moves from any other co_return operand.
            const std::optional<DesktopVersionInfo> version = running;
            co_return version;
        };
        environment.clientServices = services();
        // The aliasing constructor with an empty owner gives a pointer that owns nothing: the
        // clock belongs to the fixture, must outlive the controller, and is not deleted with it.
        environment.clock = std::shared_ptr<const Clock>(std::shared_ptr<void>(), &clock);
        environment.expectedPackageId = feedPackageId;
        // Gets the counting store, while tests read and prepare markers through the plain one, so
        // their own writes do not change the count.
        auto controller = UpdroverController::create(feed.indexUrl(), counting, {{feed.keyId, feed.key.publicKeyBase64()}},
                                                     std::move(environment));
        // Captures a raw pointer, since a shared one inside the controller's own listener would
        // keep the controller alive for good.
        controller->addListener([this, c = controller.get()] {
            const QString name = stateName(c->state());
            // Notifications that repeat the same name collapse into one entry, so the recorded
            // sequence does not depend on how often a state is announced. The list is not cleared
            // for a new controller, so it is compared only in tests that make a single one.
            if (seen.isEmpty() || seen.last() != name) {
                seen << name;
            }
        });
        return controller;
    }

    // Runs the task to its end and turns the outcome into text: "ok", the message of an update
    // error, or the code of a platform error, so that PlatformException("InstallError") reads
    // "platform: InstallError". Any other exception passes through and fails the test.
    QString failure(QCoro::Task<void> task)
    {
        try {
            run(std::move(task));
        } catch (const UpdateError &error) {
            return error.message();
        } catch (const PlatformException &error) {
            return "platform: " + error.code();
        }
        return QStringLiteral("ok");
    }

    // Members are initialized in declaration order: the path needs dir from the base class, the
    // file store needs the path, and the counting store needs the file store. Reordering them
    // would hand an unset value to the next one.
    QString markerPath = dir.filePath("support/updates/pending-install-stable.json");
    std::shared_ptr<JsonFileUpdateRecoveryStore> store = std::make_shared<JsonFileUpdateRecoveryStore>(markerPath);
    std::shared_ptr<CountingRecoveryStore> counting = std::make_shared<CountingRecoveryStore>(store);
    std::shared_ptr<FakeNativeEnd> native = std::make_shared<FakeNativeEnd>();
    // Older than the 1.5.0 build 150 that a default PublishedRelease describes, so a check against
    // that release finds an update.
    std::optional<DesktopVersionInfo> running = DesktopVersionInfo::fromParts(QStringLiteral("1.4.0"), QStringLiteral("140"));
    QStringList seen;
};

// Goes through the whole path twice: the first stage is given up by a second check, the second one
// is handed to the native end.
TEST_F(UpdroverControllerTest, ChecksDownloadsAndHandsTheStageToTheInstaller)
{
    feed.publish({PublishedRelease{}});
    auto controller = makeController();
    auto result = run(controller->checkForUpdates());
    ASSERT_TRUE(std::holds_alternative<ManualUpdateCheckAvailable>(result));
    EXPECT_EQ(std::get<ManualUpdateCheckAvailable>(result).descriptor.version, "1.5.0");
    EXPECT_EQ(controller->currentVersionText(), "1.4.0+140");

    run(controller->downloadUpdate());
    EXPECT_EQ(stateName(controller->state()), "readyToInstall");
    ASSERT_TRUE(controller->stagingPath().has_value());

    // A check while the stage is ready replaces the candidate: the stage is no longer offered.
    result = run(controller->checkForUpdates());
    EXPECT_TRUE(std::holds_alternative<ManualUpdateCheckAvailable>(result));
    EXPECT_EQ(stateName(controller->state()), "available");
    EXPECT_FALSE(controller->stagingPath().has_value());
    // The refusal must leave the candidate in place, since the download that follows uses it
    // without another check.
    EXPECT_EQ(failure(controller->restartApp()), "No downloaded update is ready to install.");
    EXPECT_EQ(stateName(controller->state()), "available");

    run(controller->downloadUpdate());
    // Copied before the hand-off moves the controller out of readyToInstall, so the path can be
    // compared with the one in the request.
    const QString staged = *controller->stagingPath();
    // The task ends without an error, yet the state remains installing: the outcome is settled by
    // the next start, which is why the marker is still there below.
    EXPECT_EQ(failure(controller->restartApp()), "ok");
    EXPECT_EQ(stateName(controller->state()), "installing+cleanup");
    ASSERT_EQ(native->installs.size(), 1);
    const VerifiedNativeInstallRequest &request = native->installs[0];
    EXPECT_EQ(request.stagingPath, staged);
    EXPECT_EQ(request.expectedPackageId, feedPackageId);
    EXPECT_EQ(request.updateVersion, "1.5.0");
    EXPECT_EQ(request.updateBuildNumber, 150);
    EXPECT_TRUE(shared::isUuidV4Text(request.transactionId));

    // The marker names the same transaction and stays for the next start.
    const auto marker = run(store->readPendingInstall("stable"));
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->transactionId, request.transactionId);
    EXPECT_EQ(marker->appVersion, "1.4.0+140");
    EXPECT_EQ(marker->stageProvenanceSha256, request.stageProvenanceSha256);
    EXPECT_TRUE(marker->diagnosticsText->contains("Install handoff pending.")) << marker->diagnosticsText->toStdString();

    // The refused restart between the two downloads adds no entry. The last two entries are one
    // hand-off: installing is announced first, and the cleanup report joins it later.
    EXPECT_EQ(seen, QStringList({"checking", "available", "downloading", "readyToInstall", "checking", "available",
                                 "downloading", "readyToInstall", "installing", "installing+cleanup"}));
}

// Each check replaces what the previous one found, including with nothing, and the download then
// refuses with a message that fits the current state.
TEST_F(UpdroverControllerTest, CandidatesAreClearedAndFreshInstallsAreNotDownloaded)
{
    feed.publish({PublishedRelease{}});
    auto controller = makeController();
    run(controller->checkForUpdates());
    // Same version and build as the running application, so the check reports up to date and must
    // drop the 1.5.0 candidate found just before.
    feed.publish({PublishedRelease().at("1.4.0", 140)});
    EXPECT_TRUE(std::holds_alternative<ManualUpdateCheckUpToDate>(run(controller->checkForUpdates())));
    EXPECT_EQ(failure(controller->downloadUpdate()), "No zip-first update is available.");
    EXPECT_EQ(stateName(controller->state()), "idle");

    // The version is again higher than the running one, but the freshInstall entry in the feed
    // item turns the offer into one that downloadUpdate refuses.
    feed.publish({PublishedRelease().withItem([this](Json &item) {
        item["freshInstall"] = {{"downloadUrl", releaseFeed.url("1.5.0/Quorvane.dmg").toString().toStdString()}};
    })});
    EXPECT_TRUE(std::holds_alternative<ManualUpdateCheckFreshInstallRequired>(run(controller->checkForUpdates())));
    EXPECT_EQ(controller->freshInstall()->downloadUrl, releaseFeed.url("1.5.0/Quorvane.dmg"));
    EXPECT_EQ(failure(controller->downloadUpdate()), "This update must be installed from a fresh download.");
    EXPECT_EQ(stateName(controller->state()), "freshInstall");

    // A failed check keeps the problem report's app version from this check.
    releaseFeed.setFile("app-archive.json", "[]");
    // A failed check comes back as a result value instead of an exception, so run returns normally
    // and both the result and the state can be examined.
    const auto failed = run(controller->checkForUpdates());
    ASSERT_TRUE(std::holds_alternative<ManualUpdateCheckFailed>(failed));
    EXPECT_EQ(std::get<UpdateFailed>(controller->state()).problemReport.appVersion, "1.4.0+140");
}

TEST_F(UpdroverControllerTest, OneHandOffAtATimeAndAFailedOneBlocksTheNextUntilRecovery)
{
    feed.publish({PublishedRelease{}});
    auto controller = makeController();
    run(controller->checkForUpdates());
    run(controller->downloadUpdate());

    // Two restarts in a row: the second is refused at once and leaves the state alone.
    native->installFailure = std::make_exception_ptr(PlatformException(QStringLiteral("InstallError")));
    // A QCoro task starts running when it is created and goes on until it first suspends, so the
    // attempt is already active here although nothing has waited for it yet.
    QCoro::Task<void> first = controller->restartApp();
    // Compared with itself later instead of with a fixed name, because the test does not depend on
    // how far the first attempt has come.
    const QString stateBefore = stateName(controller->state());
    EXPECT_EQ(failure(controller->restartApp()), "An install attempt is already in progress.");
    EXPECT_EQ(stateName(controller->state()), stateBefore);
    EXPECT_TRUE(controller->installAttemptActive());
    // Lets the suspended first attempt finish. No recover script is set, so no answer can confirm
    // that the application is untouched and the marker is kept.
    EXPECT_EQ(failure(std::move(first)), "platform: InstallError");
    EXPECT_FALSE(controller->installAttemptActive());
    EXPECT_TRUE(stateName(controller->state()).startsWith("failed: "));
    EXPECT_TRUE(isMacOSPrivilegedHelperApprovalRequiredError(
        std::make_exception_ptr(PlatformException(QStringLiteral("PrivilegedHelperApprovalRequired")))));
    EXPECT_FALSE(isMacOSPrivilegedHelperApprovalRequiredError(native->installFailure));

    // The marker of the failed hand-off stays; a new stage cannot be handed off over it.
    EXPECT_TRUE(QFile::exists(markerPath));
    // A pending marker blocks only the hand-off; checking and downloading still work and end in
    // readyToInstall.
    run(controller->checkForUpdates());
    run(controller->downloadUpdate());
    EXPECT_EQ(failure(controller->restartApp()), "A pending install must be recovered before another install.");
    EXPECT_EQ(stateName(controller->state()), "readyToInstall");
    // Still the one from the first attempt: the refusal came before the native end was asked.
    EXPECT_EQ(native->installs.size(), 1);
}

// A failed hand-off is given up at once: the controller asks the helper to recover the
// transaction as its own caller (never a query first: root's daemon may be gone), and the
// marker goes when the helper says the installed application is untouched: never
// journaled, or rolled back (a helper that ended before its commit, whose reservation its
// caller gives up). The download goes with it, except when the administrator's approval
// was not given: the same stage then waits for Restart to ask again.
TEST_F(UpdroverControllerTest, AFailedHandOffIsGivenUpWhileTheAppRuns)
{
    using S = NativeInstallTransactionState;
    using R = NativeInstallTransactionResultCode;
    // The digest that goes with a transaction that was never journaled. The nonzero digests in the
    // cases below stand for one that was.
    const QString zeros(64, u'0');
    struct Case {
        const char *name;
        // The helper's answer to the caller's recover call.
        std::function<NativeInstallTransactionStatus(const QString &, int)> recover;
        // Whether the marker must be gone after the failed hand-off.
        bool cleared;
        int recovers = 1;
        QString code = QStringLiteral("InstallError");
    };
    // Captures by value because the returned function outlives this call. It echoes the id it is
    // asked about, so the answer belongs to the current transaction, whose id is generated anew
    // for each hand-off.
    const auto answer = [](S state, R result, QString digest, QString detail = {}) {
        return [=](const QString &id, int) {
            return NativeInstallTransactionStatus{id, state, result, detail, digest, QString(64, u'c')};
        };
    };
    // The marker goes only if the answer names this transaction and shows the application
    // unchanged. Completed with newTarget means the exchange did happen, so the marker stays. An
    // answer of recoveryRequired is asked for again, up to six calls in all, and then the marker
    // stays too.
    const QList<Case> cases{
        {"helper ended before its commit: its caller's reservation rolled back",
         answer(S::rolledBack, R::succeeded, QString(64, u'b'), QStringLiteral("oldTarget")), true},
        {"never journaled", answer(S::completed, R::succeeded, zeros, QStringLiteral("orphanStateCleared")), true},
        {"another transaction",
         [&](const QString &, int) {
             // State, result and digest match the never journaled case, which clears the marker;
             // only the fixed id differs from the generated one, so the id alone makes the
             // controller keep it.
             return NativeInstallTransactionStatus{QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"), S::completed,
                                                   R::succeeded, {}, zeros, QString(64, u'c')};
         },
         false},
        {"completed for real", answer(S::completed, R::succeeded, QString(64, u'b'), QStringLiteral("newTarget")), false},
        {"another helper still holds it", answer(S::prepared, R::recoveryRequired, QString(64, u'b')), false, 6},
        {"not approved", answer(S::completed, R::succeeded, zeros, QStringLiteral("orphanStateCleared")), true, 1,
         QStringLiteral("PrivilegedHelperApprovalRequired")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces native, so the scripts below must be set after it and not before.
        auto controller = controllerWithAStagedRelease();
        native->installFailure = std::make_exception_ptr(PlatformException(c.code));
        native->recover = c.recover;
        native->query = [](const QString &id) -> NativeInstallTransactionStatus {
            ADD_FAILURE() << "queried";
            return NativeInstallTransactionStatus{id, S::unknown, R::none, {}, {}, {}};
        };
        EXPECT_EQ(failure(controller->restartApp()), "platform: " + c.code);
        EXPECT_TRUE(stateName(controller->state()).startsWith("failed: "));
        EXPECT_EQ(QFile::exists(markerPath), !c.cleared);
        EXPECT_EQ(native->queries, 0);
        EXPECT_EQ(native->recovers, c.recovers);
        ASSERT_EQ(native->installs.size(), 1);
        // Taken from the recorded request, because the controller may no longer offer a staging
        // path after the failure.
        const QString staged = native->installs.front().stagingPath;

        // From here the native end would accept an install, so a refusal below can come only from
        // the controller.
        native->installFailure = nullptr;
        if (c.code == u"PrivilegedHelperApprovalRequired") {
            // Asked again: the same download reaches the native end once more.
            EXPECT_EQ(failure(controller->restartApp()), "ok");
            ASSERT_EQ(native->installs.size(), 2);
            EXPECT_EQ(native->installs.back().stagingPath, staged);
            EXPECT_TRUE(QFileInfo::exists(staged));
        } else {
            // Given up with the install; a stage a pending marker names stays for its recovery.
            EXPECT_EQ(failure(controller->restartApp()), "No downloaded update is ready to install.");
            // Stage and marker share their fate here: both are gone when the marker was cleared,
            // both remain when it was kept. The approval case above is the exception, with the
            // marker cleared and the stage kept.
            EXPECT_EQ(QFileInfo::exists(staged), !c.cleared);
        }
    }
}

// An update exchanges the bundle inside the folder that holds it: where this user cannot
// write that folder, the hand-off is refused before a recovery marker or the native
// installer hears of it, with an error of its own. Where the native side names no
// executable, it knows no bundle and nothing is checked.
TEST_F(UpdroverControllerTest, AnApplicationInAFolderThisUserCannotWriteIsRefusedBeforeTheMarker)
{
    const QString applications = dir.filePath("Applications");
    // Only folders are created; the executable is just a path inside them that the fake reports.
    ASSERT_TRUE(QDir().mkpath(applications + "/Quorvane.app/Contents/MacOS"));
    const QString executable = applications + "/Quorvane.app/Contents/MacOS/quorvane";
    const QString refusal = QStringLiteral(
        "The application's folder cannot be written by this user, so the update cannot replace the application.");
    struct Case {
        const char *name;
        std::optional<QString> executable;
        bool writable;
        bool refused;
    };
    // The last case has an unwritable folder too, but no executable is named, so the hand-off must
    // go through.
    const Case cases[] = {
        {"unwritable folder", executable, false, true},
        {"writable folder", executable, true, false},
        {"no executable named", std::nullopt, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = controllerWithAStagedRelease();
        // Set after the check and download, which ran while no executable was named and so could
        // not object to the folder. The refusal therefore comes from the hand-off itself.
        native->executable = c.executable;
        // The counting store is shared by the cases, unlike the fake, which is new for each one.
        counting->writes = 0;
        // Lives inside the loop so that the guard ends with its case; the next one needs the
        // folder to be writable.
        std::optional<qv::test::UnwritableFolder> unwritable;
        if (!c.writable) {
            unwritable.emplace(applications);
            // If the folder could not be made unwritable, the hand-off would simply succeed and
            // the case would prove nothing.
            if (!unwritable->held()) {
                QV_SKIP_MISSING() << "no folder can be made unwritable for this user here";
            }
        }
        const QString staged = *controller->stagingPath();
        EXPECT_EQ(failure(controller->restartApp()), c.refused ? refusal : QStringLiteral("ok"));
        EXPECT_EQ(counting->writes, c.refused ? 0 : 1);
        // No install from this folder can use the stage: it goes with the refusal.
        EXPECT_EQ(QFileInfo::exists(staged), !c.refused);
        EXPECT_EQ(native->installs.size(), c.refused ? 0 : 1);
        if (c.refused) {
            EXPECT_FALSE(QFile::exists(markerPath));
            EXPECT_EQ(native->queries, 0);
            const auto *failed = std::get_if<UpdateFailed>(&controller->state());
            ASSERT_NE(failed, nullptr);
            EXPECT_TRUE(isUpdateInstallLocationError(failed->error));
            // Lists hidden entries as well, so a file left behind by testing whether the folder
            // can be written would show up.
            EXPECT_EQ(QDir(applications).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                      QStringList{"Quorvane.app"});
        }
    }
}

// The install route is decided at the check: where no route reaches the application's
// folder the release is offered as needing an administrator and nothing of it is
// downloaded, not by a check nor by a download asked for anyway.
TEST_F(UpdroverControllerTest, NoInstallRouteIsKnownAtTheCheckAndNothingIsDownloaded)
{
    const QString applications = dir.filePath("Applications");
    ASSERT_TRUE(QDir().mkpath(applications + "/Quorvane.app/Contents/MacOS"));
    QFile::remove(markerPath);
    native = std::make_shared<FakeNativeEnd>();
    // Named before the check, unlike in the previous test, so the check already knows which folder
    // the update would have to change.
    native->executable = applications + "/Quorvane.app/Contents/MacOS/quorvane";
    const PublishedRelease release;
    feed.publish({release});
    qv::test::UnwritableFolder unwritable(applications);
    if (!unwritable.held()) {
        QV_SKIP_MISSING() << "no folder can be made unwritable for this user here";
    }
    auto controller = makeController();
    const ManualUpdateCheckResult checked = run(controller->checkForUpdates());
    ASSERT_TRUE(std::holds_alternative<ManualUpdateCheckAdministratorRequired>(checked));
    EXPECT_EQ(std::get<ManualUpdateCheckAdministratorRequired>(checked).descriptor.version, release.version);
    EXPECT_EQ(seen, QStringList({"checking", "administratorRequired"}));
    // Asking anyway gives the same refusal as a hand-off, and the state must still offer the
    // release as needing an administrator.
    EXPECT_EQ(failure(controller->downloadUpdate()),
              "The application's folder cannot be written by this user, so the update cannot replace the application.");
    EXPECT_TRUE(std::holds_alternative<UpdateAdministratorRequired>(controller->state()));
    // The feed's request log shows that the archive was not even asked for; the empty staging
    // folder shows that nothing was prepared on disk.
    EXPECT_TRUE(releaseFeed.requests(feed.artifactPath(release)).isEmpty());
    EXPECT_EQ(QDir(stagingParent).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());

    // Once the folder can be written, the next check offers the release for download.
    unwritable.release();
    // Uses the same controller, so the route must be worked out again at each check and not
    // remembered from the first.
    run(controller->checkForUpdates());
    EXPECT_TRUE(std::holds_alternative<UpdateAvailable>(controller->state()));
}

// A stage that no install will use leaves the disk when it is given up, not only at the
// stale sweep of a later start; the stage of a pending install stays for its recovery, and
// the stage of a failed hand-off stays for another Restart.
TEST_F(UpdroverControllerTest, AStageNoInstallWillUseIsRemovedWhenItIsGivenUp)
{
    using S = NativeInstallTransactionState;
    using R = NativeInstallTransactionResultCode;
    struct Case {
        const char *name;
        std::function<QString(UpdroverController &)> giveUp; // what the attempt ended with
        // Whether the staged files must still be on disk after the attempt.
        bool kept;
    };
    const auto neverTouched = [](const QString &id) {
        return NativeInstallTransactionStatus{id, S::completed, R::succeeded, {}, QString(64, u'0'), QString(64, u'c')};
    };
    // The newer check finds the same 1.5.0 release again and the old stage still goes, because any
    // check replaces the candidate. The stage of a hand-off that went through stays, since the
    // pending install still needs it.
    const QList<Case> cases{
        {"a newer check", [this](UpdroverController &c) { run(c.checkForUpdates()); return QStringLiteral("ok"); }, false},
        {"a check that finds nothing",
         [this](UpdroverController &c) {
             feed.publish({PublishedRelease().at("1.4.0", 140)});
             run(c.checkForUpdates());
             return QStringLiteral("ok");
         },
         false},
        {"a hand-off the helper never touched",
         [&](UpdroverController &c) {
             native->installFailure = std::make_exception_ptr(PlatformException(QStringLiteral("InstallError")));
             native->query = neverTouched;
             return failure(c.restartApp());
         },
         true},
        {"a hand-off whose transaction stays pending",
         [this](UpdroverController &c) {
             native->installFailure = std::make_exception_ptr(PlatformException(QStringLiteral("InstallError")));
             return failure(c.restartApp());
         },
         true},
        {"a hand-off that went through", [this](UpdroverController &c) { return failure(c.restartApp()); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = controllerWithAStagedRelease();
        // Copied first, because giving the stage up changes or clears what the controller returns.
        const QString staged = *controller->stagingPath();
        ASSERT_TRUE(QFileInfo::exists(staged));

        const QString outcome = c.giveUp(*controller);
        EXPECT_EQ(QFileInfo::exists(staged), c.kept) << outcome.toStdString();
        // Whatever the case did, a path that the controller still offers must exist, or the next
        // Restart would hand over a missing stage.
        if (const auto current = controller->stagingPath()) {
            EXPECT_TRUE(QFileInfo::exists(*current)) << "the stage on offer is gone";
        }
    }
}

// One start-up with a marker left behind.
struct RecoveryCase {
    const char *name;
    // The marker's transaction, update version and build (empty / -1: absent).
    QString transactionId;
    QString updateVersion;
    // Signed so that -1 can mean that the marker holds no build number.
    std::int64_t updateBuild;
    // What the native end answers: the query, then each recover call.
    std::function<NativeInstallTransactionStatus(const QString &)> query;
    std::function<NativeInstallTransactionStatus(const QString &, int)> recover;
    // The running version; empty: unreadable.
    QString runningVersion;
    // Text as stateName gives it, including the error description after "failed: ".
    QString expectedState;
    int expectedQueries;
    int expectedRecovers;
    bool markerKept;
};

// The default digests are 64 hexadecimal digits and not all zero, so an answer counts as journaled
// unless a case passes another digest.
NativeInstallTransactionStatus status(const QString &id, NativeInstallTransactionState state,
                                      NativeInstallTransactionResultCode code, QString detail = {},
                                      QString digest = QString(64, u'b'))
{
    return {id, state, code, std::move(detail), std::move(digest), QString(64, u'c')};
}

TEST_F(UpdroverControllerTest, StartUpRecovery)
{
    using S = NativeInstallTransactionState;
    using R = NativeInstallTransactionResultCode;
    const QString txn = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    // The defaulted second parameter lets one function serve both as the query, which passes an
    // id, and as the recover script, which also passes the call number.
    const auto answer = [](S s, R r, QString detail = {}, QString digest = QString(64, u'b')) {
        return [=](const QString &id, int = 0) { return status(id, s, r, detail, digest); };
    };
    // Throws instead of answering, as a native call that fails would.
    const auto fails = [](const QString &, int = 0) -> NativeInstallTransactionStatus {
        throw PlatformException(QStringLiteral("InstallError"));
    };
    const QString unchanged = QStringLiteral("The previous install did not complete. Check for updates to retry.");
    // Without a transaction the native end is not asked, and the marker is compared with the
    // running version: build 150 alone matches 1.5.0+150, but a marker with neither value matches
    // nothing. With one, a completed answer still needs the new version to be running. If
    // 1.4.0+140 runs, an orphan or all-zero digest clears the marker for a retry, while a
    // malformed digest keeps it.
    const RecoveryCase cases[] = {
        {"no transaction, the target runs", "", "1.5.0", 150, {}, {}, "1.5.0+150", "idle", 0, 0, false},
        {"build number alone matches", "", "", 150, {}, {}, "1.5.0+150", "idle", 0, 0, false},
        {"neither version nor build never matches", "", "", -1, {}, {}, "1.5.0+150",
         "failed: Pending install did not complete after relaunch.", 0, 0, true},
        {"commit accepted, then completed after one recover", txn, "1.5.0", 150, answer(S::commitAccepted, R::accepted),
         answer(S::completed, R::succeeded), "1.5.0+150", "idle", 1, 1, false},
        {"stuck in recovery after six recover calls", txn, "1.5.0", 150, answer(S::prepared, R::recoveryRequired),
         answer(S::prepared, R::recoveryRequired), "1.4.0+140", "installing", 1, 6, true},
        {"the query fails", txn, "1.5.0", 150, fails, {}, "1.4.0+140",
         "failed: Could not verify native install transaction status.", 1, 0, true},
        {"the reply names another transaction", txn, "1.5.0", 150,
         [](const QString &) { return status(QStringLiteral("1b4e28ba-2fa1-41d2-883f-0016d3cca427"), S::completed, R::succeeded); },
         {}, "1.5.0+150", "failed: Could not verify native install transaction status.", 1, 0, true},
        {"rolled back", txn, "1.5.0", 150, answer(S::rolledBack, R::succeeded), {}, "1.4.0+140",
         "failed: Native helper did not confirm a completed install.", 1, 0, false},
        {"rejected", txn, "1.5.0", 150, answer(S::cancelled, R::rejected), {}, "1.4.0+140",
         "failed: Native helper did not confirm a completed install.", 1, 0, true},
        {"an orphan cleared while the old version runs: safe retry", txn, "1.5.0", 150,
         answer(S::completed, R::succeeded, "orphanStateCleared"), {}, "1.4.0+140", "failed: " + unchanged, 1, 0, false},
        {"an all-zero digest is as safe", txn, "1.5.0", 150,
         answer(S::completed, R::succeeded, "", QString(64, u'0')), {}, "1.4.0+140", "failed: " + unchanged, 1, 0, false},
        {"the same answer without valid digests", txn, "1.5.0", 150,
         answer(S::completed, R::succeeded, "orphanStateCleared", "not-a-digest"), {}, "1.4.0+140",
         "failed: Pending install did not complete after relaunch.", 1, 0, true},
        {"the running version is unreadable", txn, "1.5.0", 150, answer(S::completed, R::succeeded), {}, "",
         "failed: Could not verify completed install after relaunch.", 1, 0, true},
    };
    for (const RecoveryCase &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(markerPath);
        // Just a path stored in the marker; nothing is created there.
        const QString stage = dir.filePath("stages/updrover_stage_0123/Quorvane.app");
        UpdateInstallRecoveryMarker marker;
        marker.createdAt = DateTime::parse(u"2026-01-01T00:00:00Z");
        marker.packageVersion = QStringLiteral("3.2.12");
        marker.platform = QStringLiteral("macos");
        marker.channel = QStringLiteral("stable");
        marker.appVersion = QStringLiteral("1.4.0+140");
        // Absent values are left unset instead of being written as an empty string or -1, since
        // the cases test how missing fields are treated.
        if (!c.updateVersion.isEmpty()) {
            marker.updateVersion = c.updateVersion;
        }
        if (c.updateBuild >= 0) {
            marker.updateBuildNumber = c.updateBuild;
        }
        marker.stagingPath = stage;
        if (!c.transactionId.isEmpty()) {
            marker.transactionId = c.transactionId;
        }
        // Must be on disk before the controller looks for it, as if an earlier run had left it.
        run(store->writePendingInstall(marker));

        native = std::make_shared<FakeNativeEnd>();
        native->query = c.query;
        native->recover = c.recover;
        if (c.runningVersion.isEmpty()) {
            running.reset();
        } else {
            // Splits "1.4.0+140" into "1.4.0" and "140". With no plus sign, value(1) gives an
            // empty string where an index would be out of range.
            const QStringList parts = c.runningVersion.split(u'+');
            running = DesktopVersionInfo::fromParts(parts[0], parts.value(1));
        }
        // Made after native is replaced, because it takes the fake at creation.
        auto controller = makeController();
        run(controller->recoverPendingInstall());
        EXPECT_EQ(stateName(controller->state()), c.expectedState);
        EXPECT_EQ(native->queries, c.expectedQueries);
        EXPECT_EQ(native->recovers, c.expectedRecovers);
        EXPECT_EQ(QFile::exists(markerPath), c.markerKept);
        // A kept marker blocks the next hand-off; a failure says what was pending.
        if (const auto *failed = std::get_if<UpdateFailed>(&controller->state())) {
            EXPECT_EQ(failed->problemReport.stagingPath, stage);
        }
    }
}

TEST_F(UpdroverControllerTest, AnUnreadableMarkerStaysAndChangesNothing)
{
    // Nothing has written a marker in this test, so its folder may not exist yet and opening the
    // file would fail.
    QDir().mkpath(QFileInfo(markerPath).absolutePath());
    QFile file(markerPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Valid JSON but not a valid marker, as createdAt is a number and the other fields are
    // missing. The failure therefore comes from reading the fields, not from parsing.
    file.write("{\"createdAt\": 5}");
    // Flushes the text to disk before the controller reads it.
    file.close();
    auto controller = makeController();
    int notifications = 0;
    // A plain count, because the fixture's own listener drops notifications that repeat the same
    // state.
    controller->addListener([&] { ++notifications; });
    run(controller->recoverPendingInstall());
    EXPECT_EQ(stateName(controller->state()), "idle");
    // Listeners are told once even though the state is still idle.
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(QFile::exists(markerPath));
    const auto entries = controller->diagnostics().entries();
    ASSERT_FALSE(entries.isEmpty());
    EXPECT_EQ(entries.last().message, "Recovery marker read failed.");
}

} // namespace
} // namespace qv::updrover

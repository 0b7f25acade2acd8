/*
 * Tests the update feature below its widgets, from the state holder down to a real update engine.
 * The cubit and repository tests go through UpdateFeatureRig, whose fake service answers from
 * replaceable callbacks. They run commands and then compare the published statuses, the recorded
 * service calls and the failures that reached the observer. A callback has to be set before the
 * command that uses it, and the recorded lists are cleared whenever only later events should
 * count. The last tests build UpdateService itself, first with bare environments for its profile
 * rules and then over a controller that reads the fixture's release feed.
 */
#include "apps/desktop/features/update/test/update_fakes.h"
#include "deployments/deployment.h"
#include "packages/updrover/shared/release_instant.h"
#include "packages/updrover/test/client/update_client_fixture.h"
#include "packages/updrover/updrover_controller.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeUpdateService;
using test::UpdateFeatureRig;
using test::offered;
using test::runTask;

// A file that cannot be opened gives the text "<missing>", so a failed comparison tells an absent
// file from an empty one.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Joins the statuses in the order given, repeats included, so a whole sequence compares as one
// string such as "checking error". An empty list gives an empty string, which the tables use for
// "nothing was published".
QString statusNames(const QList<UpdateStatus> &statuses)
{
    QStringList names;
    for (UpdateStatus status : statuses) {
        // The prefix is 13 characters long, so "UpdateStatus.ready" is cut to "ready".
        names << enumText(status).mid(QStringLiteral("UpdateStatus.").size());
    }
    return names.join(u' ');
}

// Brings the rig's cubit to `status` through its own commands.
void reach(UpdateFeatureRig &rig, UpdateStatus status)
{
    FakeUpdateService &service = *rig.service;
    // A new rig already stands here, so no command may run. This return also passes by the check
    // and the clearing at the end.
    if (status == UpdateStatus::initializing) {
        return;
    }
    // Initialising alone ends in ready, and the other statuses below are reached from there.
    runTask(rig.cubit->initialize());
    switch (status) {
    case UpdateStatus::upToDate:
        service.onCheck = [] { return UpdateCheckData{}; };
        break;
    // Both need an offer first; readyToRestart then goes one step further with the download below.
    case UpdateStatus::available:
    case UpdateStatus::readyToRestart:
        service.onCheck = [] { return offered("1.5.0"); };
        break;
    case UpdateStatus::administratorRequired:
        service.onCheck = [] { return UpdateCheckData{UpdateCheckKind::administratorRequired, "1.5.0", {}, false}; };
        break;
    case UpdateStatus::error:
        // The return type is spelled out because a body that only throws would deduce void, which
        // does not fit a callback that returns UpdateCheckData.
        service.onCheck = []() -> UpdateCheckData { std::rethrow_exception(test::failure("down")); };
        break;
    // Ready needs no answer, since no check follows for it. A status that lasts only while a
    // command runs, such as checking, cannot be reached this way and ends at the assertion below.
    default:
        break;
    }
    if (status != UpdateStatus::ready) {
        runTask(rig.cubit->checkForUpdates());
    }
    if (status == UpdateStatus::readyToRestart) {
        runTask(rig.cubit->downloadUpdate());
    }
    // ASSERT_EQ leaves only this function, which must return void for it. The calling test runs
    // on, with the failure recorded and the lists below not cleared.
    ASSERT_EQ(rig.cubit->state().status, status);
    // The way to the status left its own entries in all three lists. Without this clearing, a case
    // starting at readyToRestart would count the earlier check and download as its own.
    rig.published.clear();
    rig.observer.reports.clear();
    service.calls.clear();
}

// One row of the transition table: a starting status, one command, what the service answers, and
// the traces the command must leave.
struct TransitionCase {
    const char *name;
    UpdateStatus from;
    // "init+check", "init", "check", "download", "restart".
    const char *command;
    // "ok", "fail", "available", "upToDate", "approval".
    const char *outcome;
    // The statuses published by the command alone, in order and separated by spaces; empty when
    // the command was refused.
    const char *published;
    // What restartApp returned: "scheduled", "approvalRequired", "none"; empty for other commands.
    const char *result;
    // Whether the service was asked at all.
    bool serviceCalled;
};

// Each row gets its own rig, so rows do not depend on their order. The row "restart needs
// approval" starts at readyToRestart, lets the service answer approvalRequired, expects
// "installing readyToRestart" to be published, and expects the same answer back from restartApp.
TEST(UpdateCubitTest, TransitionTable)
{
    using S = UpdateStatus;
    const TransitionCase cases[] = {
        {"start-up finds an update", S::initializing, "init+check", "available", "ready checking available", "", true},
        {"start-up with a broken profile", S::initializing, "init+check", "fail", "error", "", true},
        {"a check from ready fails", S::ready, "check", "fail", "checking error", "", true},
        {"a check after up to date", S::upToDate, "check", "available", "checking available", "", true},
        {"a check from error", S::error, "check", "upToDate", "checking upToDate", "", true},
        {"a check from ready to restart keeps the verified download", S::readyToRestart, "check", "available", "",
         "", false},
        {"a check from administrator required", S::administratorRequired, "check", "upToDate", "checking upToDate", "",
         true},
        {"no check while initialising", S::initializing, "check", "available", "", "", false},
        {"download", S::available, "download", "ok", "downloading readyToRestart", "", true},
        {"download fails", S::available, "download", "fail", "downloading error", "", true},
        {"no download when up to date", S::upToDate, "download", "ok", "", "", false},
        {"restart scheduled", S::readyToRestart, "restart", "ok", "installing", "scheduled", true},
        {"restart needs approval", S::readyToRestart, "restart", "approval", "installing readyToRestart",
         "approvalRequired", true},
        {"restart fails and gives the download up", S::readyToRestart, "restart", "fail", "installing error", "none",
         true},
        {"no restart when available", S::available, "restart", "ok", "", "none", false},
        {"no restart when in error", S::error, "restart", "ok", "", "none", false},
    };
    for (const TransitionCase &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFeatureRig rig;
        reach(rig, c.from);
        FakeUpdateService &service = *rig.service;
        const QString outcome = QString::fromLatin1(c.outcome);
        // "fail" makes all four callbacks throw, but only the first one a command reaches matters.
        // With "init+check" the initialisation throws, so no check follows and just "error" is
        // published.
        const bool fails = outcome == u"fail";
        // The callbacks are replaced after reach(), which needs its own answers to arrive at the
        // starting status.
        service.onInitialize = [fails]() -> std::optional<QString> {
            if (fails) {
                std::rethrow_exception(test::failure("The updrover profile must be a JSON object."));
            }
            return QStringLiteral("1.4.0+140");
        };
        service.onCheck = [outcome, fails]() -> UpdateCheckData {
            if (fails) {
                std::rethrow_exception(test::failure("check failed"));
            }
            // A default UpdateCheckData means that there is nothing newer, so outcomes other than
            // "available" lead to upToDate.
            return outcome == u"available" ? offered("1.5.0") : UpdateCheckData{};
        };
        service.onDownload = [fails] {
            if (fails) {
                std::rethrow_exception(test::failure("download failed"));
            }
        };
        service.onRestart = [outcome, fails] {
            if (fails) {
                std::rethrow_exception(test::failure("handoff failed"));
            }
            return outcome == u"approval" ? UpdateRestartKind::approvalRequired : UpdateRestartKind::scheduled;
        };
        const QString command = QString::fromLatin1(c.command);
        QString result;
        if (command == u"init+check") {
            runTask(rig.cubit->initializeAndCheckForUpdates());
        } else if (command == u"check") {
            runTask(rig.cubit->checkForUpdates());
        } else if (command == u"download") {
            runTask(rig.cubit->downloadUpdate());
        } else if (command == u"restart") {
            const auto restarted = runTask(rig.cubit->restartApp());
            // An empty optional covers both a refused and a failed restart. Otherwise the part
            // after the dot is taken, so "UpdateRestartKind.scheduled" becomes "scheduled".
            result = !restarted ? QStringLiteral("none") : enumText(*restarted).section(u'.', 1);
        }
        EXPECT_EQ(statusNames(rig.published), c.published);
        EXPECT_EQ(result, c.result);
        // Tells a command refused by the cubit from one that asked the service and failed; the
        // recorded calls are printed when this does not hold.
        EXPECT_EQ(!service.calls.isEmpty(), c.serviceCalled) << service.calls.join(u' ').toStdString();
        // Every failure reached crash reporting through the observer, and only failures did.
        EXPECT_EQ(rig.observer.reports.size(), fails && c.serviceCalled ? 1 : 0);
    }
}

// One cubit goes through three checks in a row, so the assertions show which values a later check
// keeps and which it replaces.
TEST(UpdateCubitTest, VersionsAndInstallerAddressFollowTheChecks)
{
    UpdateFeatureRig rig;
    rig.service->onCheck = [] { return offered("1.5.0", QUrl("https://downloads.example/Quorvane.dmg")); };
    runTask(rig.cubit->initializeAndCheckForUpdates());
    EXPECT_EQ(rig.cubit->state().currentVersion, "1.4.0+140");
    EXPECT_EQ(rig.cubit->state().installerUrl, QUrl("https://downloads.example/Quorvane.dmg"));
    EXPECT_FALSE(rig.cubit->state().installerOnly);

    // Up to date after an offer: the version stays, the address goes.
    rig.service->onCheck = [] { return UpdateCheckData{}; };
    runTask(rig.cubit->checkForUpdates());
    EXPECT_EQ(rig.cubit->state().status, UpdateStatus::upToDate);
    EXPECT_EQ(rig.cubit->state().availableVersion, "1.5.0");
    EXPECT_FALSE(rig.cubit->state().installerUrl.has_value());

    // A release that only its installer brings is never downloaded in place.
    rig.service->onCheck = [] { return offered("1.6.0", QUrl("https://downloads.example/Quorvane-1.6.dmg"), true); };
    runTask(rig.cubit->checkForUpdates());
    EXPECT_TRUE(rig.cubit->state().installerOnly);
    // The checks above have filled the list. Once it is cleared, an empty list after
    // downloadUpdate() proves that the cubit turned the download away before asking the service.
    rig.service->calls.clear();
    runTask(rig.cubit->downloadUpdate());
    EXPECT_EQ(rig.service->calls, QStringList());
    EXPECT_EQ(rig.cubit->state().status, UpdateStatus::available);

    // The two ways out report success or failure as a flag.
    EXPECT_TRUE(runTask(rig.cubit->openInstaller(QUrl("https://downloads.example/"))));
    // The cubit has to catch this and return false; an exception that got through would come out
    // of runTask and end the test.
    rig.service->onOpenSettings = [] { std::rethrow_exception(test::failure("Unsupported")); };
    EXPECT_FALSE(runTask(rig.cubit->openMacOSBackgroundItemsSettings()));

    // Closing also disposes of the service, and that has to be the last call it receives.
    runTask(rig.cubit->close());
    EXPECT_TRUE(rig.cubit->isClosed());
    EXPECT_EQ(rig.service->calls.last(), "dispose");
}

// Holds a check at its gate, closes the cubit and drops the rig's reference, and only then lets
// the check fail. That order puts the failure after the close.
TEST(UpdateCubitTest, ACommandThatEndsAfterCloseTouchesNeitherStatesNorObserver)
{
    // The holder keeps itself alive while a command runs; its observer belongs to the
    // window, which may be gone by the time a closed holder's check fails.
    UpdateFeatureRig rig;
    runTask(rig.cubit->initialize());
    // The gate is closed before the check starts, as the check would otherwise be over before the
    // cubit could be closed.
    rig.service->checkGateOpen = false;
    rig.service->onCheck = []() -> UpdateCheckData { std::rethrow_exception(test::failure("check failed")); };
    bool ended = false;
    // The lambda captures nothing, because a coroutine's parameters are copied into its frame
    // while captures stay in the lambda object. The shared_ptr taken by value keeps the cubit
    // alive for the whole check; `done` is a reference, so the flag must outlive the task.
    const auto checking = [](std::shared_ptr<UpdateCubit> cubit, bool &done) -> QCoro::Task<void> {
        co_await cubit->checkForUpdates();
        done = true;
    };
    // A QCoro task starts at the call, so the check runs up to its gate and then leaves the test
    // to go on.
    QCoro::Task<void> running = checking(rig.cubit, ended);
    // Waits until the service was really asked, so that the close falls into the middle of the
    // check and not before it.
    ASSERT_TRUE(test::pumpUntil([&] { return rig.service->calls.contains(QStringLiteral("check")); }));
    rig.published.clear();

    runTask(rig.cubit->close());
    rig.cubit.reset();
    rig.service->checkGateOpen = true;
    // The flag is set only when the awaited check returns normally, so this also shows that the
    // failure did not escape from the cubit.
    ASSERT_TRUE(test::pumpUntil([&] { return ended; }));
    EXPECT_EQ(rig.observer.reports, QStringList());
    EXPECT_EQ(statusNames(rig.published), "");
}

// Follows one failure with a signed address into the log file and the observer, then a second one
// that must take its place in the log.
TEST(UpdateRepositoryTest, TheLastFailureIsLoggedWithSecretsMasked)
{
    UpdateFeatureRig rig;
    const QString log = rig.repository->lastErrorLogPath();
    EXPECT_EQ(log, QDir(rig.support.path()).filePath("updates/last-error.log"));

    // The HTTP error sits inside the service's exception, and its address carries two secret query
    // values. The log keeps the parameter names and replaces the values, so "token=s3cr3t" becomes
    // "token=<redacted>".
    rig.service->onCheck = []() -> UpdateCheckData {
        throw UpdateServiceException(std::make_exception_ptr(updrover::UpdateHttpError(
            QStringLiteral("Update download failed with HTTP 403."),
            QUrl("https://feed.example/app-archive.json?X-Amz-Signature=abc123&token=s3cr3t"))));
    };
    runTask(rig.cubit->initialize());
    runTask(rig.cubit->checkForUpdates());
    const QString first = QString::fromUtf8(readAll(log));
    const QStringList parts = first.split(u'\n');
    // An assertion, because the lines are indexed next: the time is at 0 and the error text at 1.
    ASSERT_GE(parts.size(), 3);
    EXPECT_TRUE(updrover::shared::readInternetDateTime(parts[0]).has_value()) << parts[0].toStdString();
    EXPECT_TRUE(parts[0].endsWith(u'Z'));
    EXPECT_TRUE(parts[1].startsWith("UpdateServiceException: Update download failed with HTTP 403. (url: "
                                    "https://feed.example/app-archive.json?X-Amz-Signature=<redacted>&token=<redacted>"))
        << parts[1].toStdString();
    EXPECT_FALSE(first.endsWith(u'\n'));
    EXPECT_FALSE(first.contains("abc123") || first.contains("s3cr3t"));
    // Crash reporting gets the same masked text.
    ASSERT_EQ(rig.observer.reports.size(), 1);
    // Built from the log's own second line, so the report and the file have to agree word for
    // word.
    EXPECT_EQ(rig.observer.reports[0], "UpdateCubit: UpdateRepositoryException: " + parts[1]);

    // A second failure replaces the first.
    rig.service->onDownload = [] { std::rethrow_exception(test::failure("No zip-first update is available.")); };
    // The download can fail only after an offer, so this check has to succeed first.
    rig.service->onCheck = [] { return offered("1.5.0"); };
    runTask(rig.cubit->checkForUpdates());
    runTask(rig.cubit->downloadUpdate());
    const QStringList second = QString::fromUtf8(readAll(log)).split(u'\n');
    EXPECT_EQ(second[1], "No zip-first update is available.");
    // The first line is the time, whose milliseconds may well read 403.
    EXPECT_FALSE(second.mid(1).join(u'\n').contains("403"));
    // This list takes trouble with writing the log itself, and here both writes worked.
    EXPECT_TRUE(rig.handledReports.isEmpty());
}

// One check succeeds and one fails, and each has to finish a transaction of its own with a single
// feed span inside.
TEST(UpdateRepositoryTest, EachCheckIsTracedWithItsOutcome)
{
    UpdateFeatureRig rig;
    runTask(rig.cubit->initialize());
    rig.service->onCheck = [] { return offered("1.5.0"); };
    runTask(rig.cubit->checkForUpdates());
    rig.service->onCheck = []() -> UpdateCheckData { std::rethrow_exception(test::failure("down")); };
    runTask(rig.cubit->checkForUpdates());

    ASSERT_EQ(rig.tracer->finished.size(), 2u) << "initialisation is no check";
    // In the order of the checks: the offer ends as "ok", the failure as "internal_error". The
    // root and its span must carry the same status.
    const QString statuses[] = {QStringLiteral("ok"), QStringLiteral("internal_error")};
    for (std::size_t i = 0; i < 2; ++i) {
        const crash::Transaction &check = *rig.tracer->finished[i];
        EXPECT_EQ(check.name(), QStringLiteral("update check"));
        EXPECT_EQ(check.root().op, QStringLiteral("update.check"));
        EXPECT_EQ(check.root().status, statuses[i]);
        ASSERT_EQ(check.spans().size(), 1u);
        EXPECT_EQ(check.spans()[0].op, QStringLiteral("update.feed"));
        EXPECT_EQ(check.spans()[0].status, statuses[i]);
    }
}

// Two failures meet here. The one from the service must still reach the state and the observer,
// while the one from the log is reported separately.
TEST(UpdateRepositoryTest, ALogThatCannotBeWrittenGoesToCrashReportingAndTheFailureStillArrives)
{
    UpdateFeatureRig rig;
    // "updates" is a file: the folder cannot be made.
    QFile blocker(QDir(rig.support.path()).filePath("updates"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    // Opening for writing created the file, and closing leaves it on disk under the name the log's
    // folder would need.
    blocker.close();
    rig.service->onInitialize = []() -> std::optional<QString> { std::rethrow_exception(test::failure("broken")); };
    runTask(rig.cubit->initialize());
    EXPECT_EQ(rig.cubit->state().status, UpdateStatus::error);
    EXPECT_EQ(rig.handledReports, QStringList({"Cannot create the folder of the update error log."}));
    EXPECT_EQ(rig.observer.reports, QStringList({"UpdateCubit: UpdateRepositoryException: broken"}));
}

// A profile that must be refused, with the complete message the refusal has to carry.
struct ProfileCase {
    const char *name;
    QByteArray profile;
    QString failure;
};

// Goes from broken profiles to the local deployment's own profile, then to a service that was
// never initialised, and last to one whose browser call fails.
TEST(UpdateServiceTest, ProfileRulesAndOperationsBeforeInitialisation)
{
    // "[]" is valid JSON but no object, so it shares its message with the text that does not
    // parse. A feed address of two spaces counts as missing, and a key must be text that is not
    // empty.
    const ProfileCase cases[] = {
        {"not an object", "[]", "The updrover profile must be a JSON object."},
        {"not JSON", "{", "The updrover profile must be a JSON object."},
        {"no feed", R"({"publicKeys": {"k": "v"}})", "The updrover profile is missing feedUrl."},
        {"blank feed", R"({"feedUrl": "  ", "publicKeys": {"k": "v"}})", "The updrover profile is missing feedUrl."},
        {"no keys", R"({"feedUrl": "https://f/app-archive.json", "publicKeys": {}})",
         "The updrover profile does not contain public keys."},
        {"a key that is no text", R"({"feedUrl": "https://f/app-archive.json", "publicKeys": {"k": 1}})",
         "The updrover profile contains an invalid public key."},
        {"an empty key", R"({"feedUrl": "https://f/app-archive.json", "publicKeys": {"k": ""}})",
         "The updrover profile contains an invalid public key."},
    };
    for (const ProfileCase &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateServiceEnvironment environment;
        environment.profile = c.profile;
        UpdateService service(environment);
        QString message;
        // If initialize() accepts the profile, the message stays empty and the comparison below
        // fails. An exception of another type is not caught here and fails the test as well.
        try {
            runTask(service.initialize());
        } catch (const UpdateProfileError &error) {
            message = QString::fromUtf8(error.what());
        }
        EXPECT_EQ(message, c.failure);
    }
    // The document the local deployment supplies has to pass the same parser that refused the rows
    // above.
    const UpdateProfile local = UpdateProfile::parse(deployment::updateProfileDocument());
    EXPECT_EQ(local.feedUrl.path(), "/releases/app-archive.json");
    EXPECT_EQ(local.publicKeys.size(), 1);

    UpdateService service(UpdateServiceEnvironment{});
    // Runs a task to its end and turns the result into text: the exception's message, or "ok". The
    // parameter is auto because the tasks return different types, and it is moved on because a
    // QCoro task cannot be copied.
    const auto failureOf = [](auto task) {
        try {
            runTask(std::move(task));
        } catch (const std::exception &error) {
            return QString::fromUtf8(error.what());
        }
        return QStringLiteral("ok");
    };
    EXPECT_EQ(failureOf(service.checkForUpdates()), "The update service has not been initialized.");
    EXPECT_EQ(failureOf(service.restartApp()), "The update service has not been initialized.");

    UpdateServiceEnvironment noBrowser;
    // Returning false stands for a system where no app takes the address; the service has to turn
    // that into an exception. This service is not initialised either, so opening an installer does
    // not depend on that.
    noBrowser.openUrl = [](const QUrl &) { return false; };
    UpdateService withoutBrowser(noBrowser);
    EXPECT_EQ(failureOf(withoutBrowser.openInstaller(QUrl("https://downloads.example/Quorvane.dmg"))),
              "UpdateServiceException: No app opened https://downloads.example/Quorvane.dmg");
}

// The deployment's flag is on while the engine's own default is off, so a run without the gates
// has to be asked for explicitly.
TEST(UpdateServiceTest, TheLocalDeploymentWaivesTheBundleTrustGatesOnlyByItsOwnFlag)
{
    EXPECT_TRUE(deployment::updateTrustGatesWaivedOutsideBundle());
    EXPECT_FALSE(updrover::UpdateClientServices{}.allowUngatedDevelopmentRun);
}

// The service over a real engine against devcloud's release feed.
class UpdateServiceFeedTest : public updrover::test::UpdateClientFixture {
protected:
    // Builds the service with its outside inputs replaced by the fixture's. Several callbacks
    // capture `this`, so the service may not be used after the fixture is gone.
    std::shared_ptr<UpdateService> makeService()
    {
        UpdateServiceEnvironment environment;
        // The profile names the fixture feed's own address, key id and public key, so it passes
        // the profile rules and leads the service to this feed.
        environment.profile = QByteArray::fromStdString(
            Json{{"schemaVersion", 1},
                 {"feedUrl", feed.indexUrl().toString().toStdString()},
                 {"publicKeys", {{feed.keyId.toStdString(), feed.key.publicKeyBase64().toStdString()}}}}
                .dump());
        environment.applicationSupportDirectory = [this] { return dir.filePath("support"); };
        // Version 1.4.0 with build 140 comes back from initialize() as "1.4.0+140", and it is
        // older than the 1.5.0 releases published below.
        environment.currentVersionInfo = []() -> QCoro::Task<std::optional<updrover::DesktopVersionInfo>> {
            co_return updrover::DesktopVersionInfo::fromParts(QStringLiteral("1.4.0"), QStringLiteral("140"));
        };
        environment.makeController = [this](QUrl url, std::shared_ptr<updrover::UpdateRecoveryStore> store,
                                            updrover::ReleasePublicKeyEntries keys) {
            updrover::UpdroverControllerEnvironment engine;
            // The engine asks for the version on its own, so it gets the same answer as the
            // service; with a different one the two would judge a release from different starting
            // points.
            engine.currentVersionInfo = []() -> QCoro::Task<std::optional<updrover::DesktopVersionInfo>> {
                co_return updrover::DesktopVersionInfo::fromParts(QStringLiteral("1.4.0"), QStringLiteral("140"));
            };
            engine.clientServices = services();
            // An aliasing shared_ptr with no owner behind it: it points at the fixture's clock but
            // never deletes it. The clock must therefore outlive the engine.
            engine.clock = std::shared_ptr<const Clock>(std::shared_ptr<void>(), &clock);
            engine.expectedPackageId = updrover::test::feedPackageId;
            return updrover::UpdroverController::create(url, store, keys, std::move(engine));
        };
        return std::make_shared<UpdateService>(std::move(environment));
    }
};

// One service reads three publications in turn: a release that needs a fresh install, a disk
// image, and a plain release with no address to offer.
TEST_F(UpdateServiceFeedTest, AFreshInstallReleaseIsOfferedAsItsInstallerAndAnImageByItsAddress)
{
    using updrover::test::PublishedRelease;
    auto service = makeService();
    EXPECT_EQ(runTask(service->initialize(), 30s), "1.4.0+140");

    const QUrl installer = releaseFeed.url("1.5.0/Quorvane-installer.dmg");
    // Adds a freshInstall address to the release's feed item, which should both become the
    // installer address and mark the fresh install as required.
    feed.publish({PublishedRelease().withItem([&](Json &item) {
        item["freshInstall"] = {{"downloadUrl", installer.toString().toStdString()}};
    })});
    UpdateCheckData data = runTask(service->checkForUpdates(), 30s);
    EXPECT_EQ(data.kind, UpdateCheckKind::available);
    EXPECT_EQ(data.availableVersion, "1.5.0");
    EXPECT_EQ(data.installerUrl, installer);
    EXPECT_TRUE(data.freshInstallRequired);

    // An image also yields an address but does not require a fresh install, so the address and the
    // flag have to be read separately.
    feed.publish({PublishedRelease().ofKind("dmg")});
    data = runTask(service->checkForUpdates(), 30s);
    EXPECT_EQ(data.installerUrl, releaseFeed.url("1.5.0/Quorvane.dmg"));
    EXPECT_FALSE(data.freshInstallRequired);

    // Nothing of the two earlier addresses may remain once a plain release is found.
    feed.publish({PublishedRelease{}});
    data = runTask(service->checkForUpdates(), 30s);
    EXPECT_FALSE(data.installerUrl.has_value());
    // Disposing lets go of the controller while the fixture's clock, which the engine points to,
    // still exists.
    runTask(service->dispose());
    EXPECT_EQ(service->controller(), nullptr);
}

} // namespace
} // namespace qv

/*
 * Drives the installUpdate call through the stages of a hand-off and checks both the reply text
 * and the journal of outside effects. A call passes from the release keys through stage
 * verification and digest comparison to the helper's prepare, the reserved relaunch, the commit
 * and termination. The table scripts one step at a time to fail and expects whatever was already
 * reserved to be given back, the relaunch before the helper's reservation. Functions in system
 * must be replaced before the first call, because that call builds the plugin. Further tests cover
 * the moment of termination, threading and a real stage on disk.
 */
#include "packages/updrover/macos/test/plugin_fixture.h"

#include "packages/updrover/macos/UpdroverKit/test/install_kit_fixture.h"

#include <QThread>
#include <QTimer>

#include <atomic>

namespace qv::updrover_macos::test {
namespace {

using updroverkit::MacInstallPreparationError;
using PreparationCode = MacInstallPreparationError::Code;
using ClientCode = MacInstallClientError::Code;

// One hand-off's world; the table below makes a fresh one for each case.
class HandOffRig : public PluginFixture {
public:
    // googletest leaves TestBody pure virtual, so without this empty body the table test could not
    // create a rig as a plain local object. TEST_F overrides it again in the classes it derives.
    void TestBody() override {}

    // The default arguments carry the digests that the fixture's stage loader reports, so an
    // unchanged call gets past the binding check.
    QString install(const QCborMap &arguments = installArguments()) { return call(QStringLiteral("installUpdate"), arguments); }

    static QString prepareFailed(const char *phase, const char *reason, const char *action)
    {
        // Replies are compared as text, so key order and spacing count. One arg() call fills the
        // markers by number: %3 stands first in the text yet receives the action.
        return QStringLiteral("error InstallError | Unable to prepare update installation. | "
                              "{\"action\": \"%3\", \"phase\": \"%1\", \"reason\": \"%2\"}")
            .arg(QLatin1StringView(phase), QLatin1StringView(reason), QLatin1StringView(action));
    }
};

class InstallHandOffTest : public HandOffRig {};

// The identifier equals kTransaction, which installArguments() sends, so the reply names the
// transaction the app asked for.
const QString kRecoveryRequired = QStringLiteral(
    "error InstallError | Unable to confirm update installation handoff. | {\"recoveryRequired\": true, "
    "\"transactionId\": \"0f8fad5b-d9cb-469f-a165-70867728950e\"}");
const QString kApprovalRequired = QStringLiteral(
    "error PrivilegedHelperApprovalRequired | Administrator approval is required before installing this update. | "
    "{\"action\": \"openMacOSBackgroundItemsSettings\", \"settingsPath\": \"System Settings > General > Login Items & "
    "Extensions\"}");

// With the default digests the status matches the reservation made by the fixture's prepare, which
// carries the same two constants. Passing another digest breaks only that match and leaves state
// and code as given.
InstallTransactionStatus commitStatus(InstallTransactionState state, InstallTransactionResultCode code,
                                      const QString &journalDigest = kJournalDigest,
                                      const QString &endpointDigest = kEndpointDigest)
{
    return {kTransaction, state, code, {}, journalDigest, endpointDigest};
}

template <typename Failure>
auto prepareFails(Failure failure)
{
    // A lambda that does nothing but throw would be deduced to return void and could not be stored
    // in Script::prepare, hence the written return type. The failure is captured by value, so it
    // outlives the script that made it.
    return [failure](const updroverkit::MacInstallRequest &, const QString &) -> std::shared_ptr<MacInstallReservation> {
        throw failure;
    };
}

template <typename Failure>
auto commitFails(Failure failure)
{
    // Throwing here skips the deactivate() that the fixture's own commit performs. The reservation
    // is still active when the plugin gives up, which is why the rows using this expect "abandon".
    return [failure](const std::shared_ptr<MacInstallReservation> &) -> InstallTransactionStatus { throw failure; };
}

TEST_F(InstallHandOffTest, EveryFailureIsAnsweredWithItsPhaseReasonAndAction)
{
    using State = InstallTransactionState;
    using Result = InstallTransactionResultCode;
    // The script changes a fresh rig before its first call; reply is the exact text expected back,
    // and an empty events list means that nothing was recorded outside.
    struct Case {
        const char *name;
        std::function<void(HandOffRig &)> script;
        QString reply;
        // What happened outside the plugin, in order.
        QStringList events;
    };
    // Rows follow the order of the hand-off, so the expected events grow with the progress made:
    // none up to preparation, "abandon" once a reservation exists, and both restart events before
    // it once a commit has failed.
    const Case cases[] = {
        {"helper missing",
         [&](HandOffRig &t) {
             t.system.trustedReleasePublicKeys = [] () -> updroverkit::TrustedReleasePublicKeys {
                 throw MacInstallPreparationError(PreparationCode::helperMissing);
             };
         },
         prepareFailed("helperConfiguration", "helperMissing", "rebuildAndReinstallHost"), {}},
        {"release keys unreadable for another reason",
         [&](HandOffRig &t) {
             // An exception without a preparation code falls back to the general reason of this
             // phase, whereas the code thrown in the row above is passed on as the reason.
             t.system.trustedReleasePublicKeys = [] () -> updroverkit::TrustedReleasePublicKeys {
                 throw std::runtime_error("disk");
             };
         },
         prepareFailed("helperConfiguration", "helperConfigurationFailed", "rebuildAndReinstallHost"), {}},
        {"stage refused",
         [&](HandOffRig &t) {
             // The fixture's loader throws this after noting its arguments. The error's own text
             // does not appear in the reply.
             t.stageFailure = std::make_exception_ptr(updroverkit::macInstallRequestFailure("Signed release manifest is invalid."));
         },
         prepareFailed("stageVerification", "stageVerificationFailed", "verifyReleaseKeysAndRedownload"), {}},
        {"marker digest differs in one character",
         [&](HandOffRig &) {}, // see the arguments below
         prepareFailed("stageVerification", "stageBindingMismatch", "downloadUpdateAgain"), {}},
        {"helper endpoint unavailable",
         [&](HandOffRig &t) { t.helper->prepare = prepareFails(MacInstallClientError(ClientCode::endpointUnavailable)); },
         prepareFailed("installPreparation", "helperEndpointUnavailable", "verifyHostHelperSetup"), {}},
        {"helper refuses the stage",
         [&](HandOffRig &t) {
             // A refusal by the helper gets the general reason, unlike the rows on either side,
             // whose codes map to reasons of their own.
             t.helper->prepare = prepareFails(updroverkit::MacInstallHelperError(
                 updroverkit::MacInstallHelperError::provenanceMismatch.toString(), QStringLiteral("/stage")));
         },
         prepareFailed("installPreparation", "installPreparationFailed", "verifyHostHelperSetup"), {}},
        {"host metadata invalid",
         [&](HandOffRig &t) { t.helper->prepare = prepareFails(MacInstallPreparationError(PreparationCode::hostMetadataInvalid)); },
         prepareFailed("installPreparation", "hostMetadataInvalid", "rebuildAndReinstallHost"), {}},
        {"no room beside the application for the helper's copy",
         [&](HandOffRig &t) { t.system.availableBytes = [](const QString &) { return std::optional<std::int64_t>(4096); }; },
         prepareFailed("installPreparation", "installVolumeFull", "freeDiskSpace"), {}},
        {"the disk filled while the helper copied",
         [&](HandOffRig &t) {
             // Both functions below share this count and outlive the script, hence the shared
             // pointer. It starts at 2^40 bytes, so the check made before preparing finds enough
             // room.
             auto free = std::make_shared<std::int64_t>(std::int64_t(1) << 40);
             t.system.availableBytes = [free](const QString &) { return std::optional<std::int64_t>(*free); };
             t.helper->prepare = [free](const updroverkit::MacInstallRequest &,
                                        const QString &) -> std::shared_ptr<MacInstallReservation> {
                 *free = 0;
                 // The same error is answered with kRecoveryRequired in a later row that leaves
                 // the free space unscripted. Here the count is 0 by now, so the plugin has to ask
                 // for the space again after the failure to report the full volume.
                 throw MacInstallClientError(ClientCode::installRecoveryRequired);
             };
         },
         prepareFailed("installPreparation", "installVolumeFull", "freeDiskSpace"), {}},
        {"approval required while preparing",
         [&](HandOffRig &t) {
             t.helper->prepare = prepareFails(MacInstallClientError(ClientCode::privilegedHelperApprovalRequired));
         },
         kApprovalRequired, {}},
        {"prepare may have left a reservation",
         [&](HandOffRig &t) { t.helper->prepare = prepareFails(MacInstallClientError(ClientCode::installRecoveryRequired)); },
         kRecoveryRequired, {}},
        {"relaunch cannot be reserved",
         [&](HandOffRig &t) {
             // The fixture throws this before it records "restart prepared", so there is no
             // relaunch to cancel; only the helper's reservation, made earlier, is given up.
             t.restartFailure = std::make_exception_ptr(
                 platform::MacApplicationRestartError(platform::MacApplicationRestartError::Code::processCreationFailed));
         },
         prepareFailed("restartPreparation", "restartPreparationFailed", "verifyRestartBootstrap"), {"abandon"}},
        {"commit refused by the client",
         [&](HandOffRig &t) { t.helper->commit = commitFails(MacInstallClientError(ClientCode::installRecoveryRequired)); },
         kRecoveryRequired, {"restart prepared", "restart cancelled", "abandon"}},
        {"commit needs approval",
         [&](HandOffRig &t) {
             t.helper->commit = commitFails(MacInstallClientError(ClientCode::privilegedHelperApprovalRequired));
         },
         kApprovalRequired, {"restart prepared", "restart cancelled", "abandon"}},
        {"commit endpoint unavailable",
         [&](HandOffRig &t) { t.helper->commit = commitFails(MacInstallClientError(ClientCode::endpointUnavailable)); },
         prepareFailed("commitHandoff", "helperEndpointUnavailable", "verifyHostHelperSetup"),
         {"restart prepared", "restart cancelled", "abandon"}},
        {"commit accepted without a result",
         [&](HandOffRig &t) {
             // The accepted state is not enough by itself: the result code has to agree with it,
             // as it does in the fixture's commit.
             t.helper->commit = [](auto &&) { return commitStatus(State::commitAccepted, Result::none); };
         },
         prepareFailed("commitHandoff", "commitHandoffFailed", "inspectInstallRecovery"),
         {"restart prepared", "restart cancelled", "abandon"}},
        {"commit completed but rejected",
         [&](HandOffRig &t) {
             t.helper->commit = [](auto &&) { return commitStatus(State::completed, Result::rejected); };
         },
         prepareFailed("commitHandoff", "commitHandoffFailed", "inspectInstallRecovery"),
         {"restart prepared", "restart cancelled", "abandon"}},
        {"commit of another journal",
         [&](HandOffRig &t) {
             t.helper->commit = [](auto &&) {
                 // State and code are those of a good commit, but 64 e's differ from the 64 c's of
                 // the reservation's journal digest, so the status does not belong to this
                 // install.
                 return commitStatus(State::commitAccepted, Result::accepted, QString(64, u'e'));
             };
         },
         prepareFailed("commitHandoff", "commitHandoffFailed", "inspectInstallRecovery"),
         {"restart prepared", "restart cancelled", "abandon"}},
        {"commit from another endpoint",
         [&](HandOffRig &t) {
             t.helper->commit = [](auto &&) {
                 // Even a completed and succeeded status is refused when its endpoint digest, 64
                 // f's, is not the reservation's 64 d's.
                 return commitStatus(State::completed, Result::succeeded, kJournalDigest, QString(64, u'f'));
             };
         },
         prepareFailed("commitHandoff", "commitHandoffFailed", "inspectInstallRecovery"),
         {"restart prepared", "restart cancelled", "abandon"}},
        {"commit still prepared",
         [&](HandOffRig &t) {
             // The reverse of the row without a result: the code says accepted while the state has
             // not moved on from prepared.
             t.helper->commit = [](auto &&) { return commitStatus(State::prepared, Result::accepted); };
         },
         prepareFailed("commitHandoff", "commitHandoffFailed", "inspectInstallRecovery"),
         {"restart prepared", "restart cancelled", "abandon"}},
        {"commit accepted",
         [&](HandOffRig &) {},
         "ok null", {"restart prepared", "restart committed", "terminate"}},
        {"commit already completed",
         [&](HandOffRig &t) {
             t.helper->commit = [](const std::shared_ptr<MacInstallReservation> &reservation) {
                 // This script replaces the fixture's commit, so it must deactivate the
                 // reservation itself; the expected events hold no "abandon".
                 reservation->deactivate();
                 return commitStatus(State::completed, Result::succeeded);
             };
         },
         "ok null", {"restart prepared", "restart committed", "terminate"}},
        {"smoke host installs without relaunch",
         [&](HandOffRig &t) { t.suppressRelaunch = true; },
         "ok null", {"terminate"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row keeps scripts, journal and plugin apart. The script has to run
        // before install(), which builds the plugin.
        HandOffRig t;
        c.script(t);
        QCborMap arguments = installArguments();
        // A script cannot reach the arguments, so this row is picked by its name, and renaming it
        // would drop the change. 63 a's and a 0 keep the length of kMarkerDigest and differ in the
        // last character alone, which a comparison of prefixes would miss.
        if (QString(c.name).startsWith("marker digest")) {
            arguments.insert(QStringLiteral("stageProvenanceSha256"), QString(63, u'a') + u'0');
        }
        EXPECT_EQ(t.install(arguments), c.reply);
        // Termination follows the reply by a few turns of the event loop; without this wait the
        // successful rows would be compared before "terminate" is recorded.
        t.settle();
        EXPECT_EQ(t.journal->events, c.events);
    }
}

// The stage loads, but its marker says 64 b's while the request expects 64 zeros. The mismatch
// must stop the hand-off before the helper is contacted, hence the empty list of calls.
TEST_F(InstallHandOffTest, ArtifactDigestOtherThanTheMarkersIsABindingMismatch)
{
    QCborMap arguments = installArguments();
    arguments.insert(QStringLiteral("expectedArtifactSha256"), QString(64, u'0'));
    EXPECT_EQ(install(arguments), prepareFailed("stageVerification", "stageBindingMismatch", "downloadUpdateAgain"));
    EXPECT_TRUE(helper->calls.isEmpty());
}

TEST_F(InstallHandOffTest, StageRootIsTheBundlesParentOrTheStagingPathItself)
{
    const struct {
        QString stagingPath;
        QString stageRoot;
    } cases[] = {
        {"/stages/updrover_stage_1/Quorvane.app", "/stages/updrover_stage_1"},
        {"/stages/updrover_stage_1/Quorvane.APP", "/stages/updrover_stage_1"},
        {"/stages/updrover_stage_1/Quorvane.aPp/", "/stages/updrover_stage_1"},
        {"/stages/updrover_stage_1", "/stages/updrover_stage_1"},
        {"/stages/updrover_stage_1/installer.pkg", "/stages/updrover_stage_1/installer.pkg"},
        {"/stages/updrover_stage_1/Quorvane.app.zip", "/stages/updrover_stage_1/Quorvane.app.zip"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stagingPath.toStdString());
        QCborMap arguments = installArguments();
        arguments.insert(QStringLiteral("stagingPath"), c.stagingPath);
        install(arguments);
        EXPECT_EQ(loadedStage, (QStringList{c.stagingPath, c.stageRoot, "com.quorvane.app"}));
    }
}

TEST_F(InstallHandOffTest, TerminatesOnlyAfterTheAppHasTheReply)
{
    bool replied = false;
    bool repliedBeforeTermination = false;
    // Stores the value replied has at the moment of termination. Looking at replied after both
    // have happened could not tell their order. It is set before plugin(), which hands system to
    // the plugin.
    system.terminate = [&] {
        repliedBeforeTermination = replied;
        journal->events << QStringLiteral("terminate");
    };
    // This test invokes the channel directly instead of through call(), so it has to create and
    // register the plugin itself.
    plugin();
    auto caller = [&]() -> QCoro::Task<QCborValue> {
        QCborValue value = co_await channel.invokeMethod(QStringLiteral("installUpdate"), installArguments());
        replied = true;
        co_return value;
    };
    EXPECT_EQ(replyText(caller), "ok null");
    // replyText() returns as soon as the reply is in, with termination still to come, so the event
    // loop is turned until it has been recorded.
    ASSERT_TRUE(qv::test::pumpUntil([&] { return journal->events.contains("terminate"); }));
    EXPECT_TRUE(repliedBeforeTermination);
}

// The helper's exchanges, and polkit's question to an administrator before them, block:
// they run off the main thread, whose event loop goes on until the helper answers.
TEST_F(InstallHandOffTest, TheMainThreadTurnsWhileTheHelperPrepares)
{
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto preparedOn = std::make_shared<std::atomic<QThread *>>(nullptr);
    // Copied before the replacement below, so that the new function can still hand out the
    // fixture's normal reservation.
    const auto prepare = helper->prepare;
    helper->prepare = [=](const updroverkit::MacInstallRequest &request, const QString &id) {
        *preparedOn = QThread::currentThread();
        // Only the main thread's timer sets release. Were prepare to run on the main thread, the
        // timer could not fire and this loop would not end.
        while (!*release) {
            QThread::usleep(200);
        }
        return prepare(request, id);
    };
    int ticks = 0;
    QTimer timer;
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // Twenty timeouts show an event loop that keeps turning during the wait, not one that ran
        // once by chance.
        if (++ticks == 20) {
            *release = true;
        }
    });
    timer.start();
    EXPECT_EQ(install(), "ok null");
    EXPECT_GE(ticks, 20);
    EXPECT_NE(preparedOn->load(), QThread::currentThread());
    settle();
    EXPECT_EQ(journal->events, (QStringList{"restart prepared", "restart committed", "terminate"}));
}

// The hand-off over a stage on disk, verified by the real loader with the stage's own keys.
TEST_F(InstallHandOffTest, RealStageIsVerifiedAndItsRequestReachesTheHelper)
{
    updroverkit::test::InstallStage stage;
    stage.build();
    const updroverkit::TrustedReleasePublicKeys keys = stage.trustedKeys();
    system.trustedReleasePublicKeys = [keys] { return keys; };
    system.loadVerifiedStage = &updroverkit::MacVerifiedStage::loadAndVerify;
    QCborMap arguments = installArguments();
    arguments.insert(QStringLiteral("stagingPath"), stage.appPath());
    arguments.insert(QStringLiteral("stageProvenanceSha256"), stage.state.markerSHA256);
    arguments.insert(QStringLiteral("expectedArtifactSha256"), stage.artifactSHA256());
    EXPECT_EQ(install(arguments), "ok null");
    ASSERT_TRUE(helper->request.has_value());
    EXPECT_EQ(helper->request->stagingPath, stage.appPath());
    EXPECT_EQ(helper->request->stageRoot, stage.root);
    EXPECT_EQ(helper->request->expectedProvenanceSHA256, stage.state.markerSHA256);
    EXPECT_EQ(helper->request->expectedArtifactSHA256, stage.artifactSHA256());
    EXPECT_EQ(helper->request->provenanceEntries, stage.state.marker.entries);

    // A package identity the stage does not carry fails the verification itself.
    helper->request.reset();
    arguments.insert(QStringLiteral("expectedPackageId"), QStringLiteral("com.other.app"));
    // The loader itself rejects the foreign package, so the reason is stageVerificationFailed and
    // not the binding mismatch found after loading.
    EXPECT_EQ(install(arguments), prepareFailed("stageVerification", "stageVerificationFailed", "verifyReleaseKeysAndRedownload"));
    EXPECT_FALSE(helper->request.has_value());
}

} // namespace
} // namespace qv::updrover_macos::test

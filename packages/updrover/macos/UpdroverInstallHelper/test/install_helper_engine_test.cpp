#include "packages/updrover/macos/UpdroverInstallHelper/test/install_helper_fixture.h"
#include "packages/updrover/macos/UpdroverKit/helper_event_log.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::installhelper::test {
namespace {

using updroverkit::HelperProtocolMessages;
using updroverkit::InstallReservationResponseV1;
using updroverkit::InstallTransactionResultCode;
using updroverkit::InstallTransactionState;
using updroverkit::test::treeSnapshot;

QString installOutcome(const std::function<void()> &call) { return updroverkit::test::installOutcome(call); }

class InstallHelperEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.buildStage();
        fixture.startCaller();
        oldTree = treeSnapshot(fixture.targetPath());
    }

    // Prepares through the kit's own reader of the reply.
    InstallReservationResponseV1 prepare(InstallHelperEngine &helper)
    {
        const QByteArray reply = helper.handle("prepareInstall", fixture.request());
        return HelperProtocolMessages::parseReservation(reply, fixture.transactionID);
    }

    QString targetFile(const QString &relative) const
    {
        return QString::fromUtf8(sf::readFile(fixture.targetPath() + u'/' + relative));
    }

    InstallFixture fixture;
    QMap<QString, QString> oldTree;
};

TEST_F(InstallHelperEngineTest, CommitWaitsForTheCallerThenReplacesTheBundleAndTheJournalAnswersAfterARestart)
{
    auto helper = fixture.engine();
    const InstallReservationResponseV1 reservation = prepare(*helper);
    EXPECT_EQ(reservation.helperEndpointIdentitySHA256, helperIdentity);
    EXPECT_EQ(reservation.expiresAtUnixMilliseconds, fixture.clock + 10 * 60 * 1000);
    EXPECT_EQ(reservation.readyToken.size(), 43);
    // Nothing is touched before the commit; the new bundle waits in the helper's folder.
    EXPECT_EQ(treeSnapshot(fixture.targetPath()), oldTree);
    EXPECT_EQ(fixture.query(*helper).state, InstallTransactionState::prepared);

    // The commit is answered with the same reservation, before anything moves.
    const QByteArray commit = HelperProtocolMessages::commandData("commitAfterExit", reservation);
    EXPECT_EQ(HelperProtocolMessages::parseReservation(helper->handle("commitAfterExit", commit), fixture.transactionID),
              reservation);
    EXPECT_EQ(fixture.query(*helper).state, InstallTransactionState::commitAccepted);

    // The install runs while the caller still lives and goes on once it has ended.
    QString outcome;
    std::thread install([&] { outcome = helper->carryOutCommittedInstall(); });
    EXPECT_EQ(targetFile("Contents/Resources/version.txt"), "old\n");
    fixture.endCaller();
    install.join();
    EXPECT_EQ(outcome, "complete");
    EXPECT_EQ(targetFile("Contents/Resources/version.txt"), "new\n");
    EXPECT_EQ(targetFile("Contents/MacOS/quorvane"), "#!new executable\n");
    EXPECT_TRUE(QFileInfo(fixture.targetPath() + "/Contents/MacOS/quorvane").isExecutable());
    EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));

    // A helper started afresh (after the relaunch) answers from the journal.
    helper.reset();
    auto relaunched = fixture.engine();
    const updroverkit::InstallTransactionStatus status = fixture.query(*relaunched);
    EXPECT_EQ(status.state, InstallTransactionState::completed);
    EXPECT_EQ(status.resultCode, InstallTransactionResultCode::succeeded);
    EXPECT_EQ(status.responseDigestSHA256, reservation.journalSHA256);
    const updroverkit::InstallTransactionStatus recovered = fixture.recover(*relaunched);
    EXPECT_EQ(recovered.state, InstallTransactionState::completed);
    EXPECT_EQ(recovered.detail, "newTarget");
    const updroverkit::HelperRecoverySummary summary(relaunched->journal().events(fixture.transactionID));
    EXPECT_TRUE(summary.helperScheduled && summary.backupSucceeded && summary.installSucceeded
                && summary.cleanupSucceeded);
    EXPECT_FALSE(summary.rollbackAttempted);
}

TEST_F(InstallHelperEngineTest, AFailureDuringTheReplacementRestoresTheOldBundle)
{
    for (const InstallStep step : {InstallStep::afterBackup, InstallStep::afterActivation}) {
        SCOPED_TRACE(int(step));
        fixture.transactionID = updrover::shared::newUuidV4Text();
        auto helper = fixture.engine();
        helper->failAtForTesting(step);
        const InstallReservationResponseV1 reservation = prepare(*helper);
        helper->handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation));
        fixture.endCaller();
        EXPECT_EQ(helper->carryOutCommittedInstall(), "rolledBack");
        EXPECT_EQ(treeSnapshot(fixture.targetPath()), oldTree);
        EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
        EXPECT_EQ(fixture.query(*helper).state, InstallTransactionState::rolledBack);
        const updroverkit::HelperRecoverySummary summary(helper->journal().events(fixture.transactionID));
        EXPECT_TRUE(summary.rollbackAttempted && summary.backupRestored);
        EXPECT_FALSE(summary.installSucceeded);
        // The next round needs a running caller again.
        fixture.startCaller();
    }
}

TEST_F(InstallHelperEngineTest, ACallerThatDoesNotEndInTimeLeavesTheTargetAlone)
{
    InstallHelperSettings settings = fixture.settings();
    settings.callerExitTimeoutMilliseconds = 200;
    InstallHelperEngine helper(settings, InstallJournal(fixture.state.path() + "/journal"));
    const InstallReservationResponseV1 reservation = prepare(helper);
    helper.handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation));
    EXPECT_EQ(helper.carryOutCommittedInstall(), "rolledBack");
    EXPECT_EQ(treeSnapshot(fixture.targetPath()), oldTree);
    EXPECT_EQ(helper.journal().read(fixture.transactionID)->reason, "callerStillRunning");
}

TEST_F(InstallHelperEngineTest, CancellationRollsBackToTheOldTargetWithTheReservationsJournalDigest)
{
    auto helper = fixture.engine();
    const InstallReservationResponseV1 reservation = prepare(*helper);
    const QByteArray reply =
        helper->handle("cancelReservation", HelperProtocolMessages::commandData("cancelReservation", reservation));
    EXPECT_EQ(installOutcome([&] { HelperProtocolMessages::validateCancellation(reply, reservation); }), "ok");
    EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
    EXPECT_EQ(treeSnapshot(fixture.targetPath()), oldTree);
    // A commit after the cancellation installs nothing.
    helper->handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation));
    EXPECT_EQ(helper->carryOutCommittedInstall(), "");
    EXPECT_EQ(fixture.query(*helper).state, InstallTransactionState::rolledBack);
}

TEST_F(InstallHelperEngineTest, CommandsThatDoNotPresentTheReservationAreRefused)
{
    auto helper = fixture.engine();
    const InstallReservationResponseV1 reservation = prepare(*helper);
    struct Case {
        const char *name;
        std::function<void(InstallReservationResponseV1 &)> change;
    };
    const QList<Case> cases{
        {"another ready token", [](auto &r) { r.readyToken = QString(43, u'x'); }},
        {"another journal digest", [](auto &r) { r.journalSHA256 = sf::digestB; }},
        {"another helper identity", [](auto &r) { r.helperEndpointIdentitySHA256 = sf::digestA; }},
        {"another transaction", [](auto &r) { r.transactionID = updrover::shared::newUuidV4Text(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InstallReservationResponseV1 forged = reservation;
        c.change(forged);
        EXPECT_EQ(installOutcome([&] {
                      HelperProtocolMessages::parseReservation(
                          helper->handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", forged)),
                          forged.transactionID);
                  }),
                  "invalidReservationResponse");
    }
    EXPECT_EQ(fixture.query(*helper).state, InstallTransactionState::prepared);

    // An expired reservation ends rolled back instead of committing.
    fixture.clock = reservation.expiresAtUnixMilliseconds + 1;
    const updroverkit::InstallTransactionStatus expired = HelperProtocolMessages::parseTransactionStatus(
        helper->handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation)),
        fixture.transactionID, helperIdentity);
    EXPECT_EQ(expired.state, InstallTransactionState::rolledBack);
    EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
}

TEST_F(InstallHelperEngineTest, RecoveryAfterAHelperThatEndedBetweenTheMovesRestoresTheOldBundle)
{
    auto helper = fixture.engine();
    const InstallReservationResponseV1 reservation = prepare(*helper);
    helper->handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation));
    // What a helper leaves when it ends right after moving the old bundle aside.
    TransactionRecord record = *helper->journal().read(fixture.transactionID);
    record.state = "backupCreated";
    helper->journal().write(record);
    helper->journal().logEvent(fixture.transactionID, "backup success");
    ASSERT_TRUE(QDir().rename(fixture.targetPath(), record.backupPath));
    helper.reset();

    auto recovery = fixture.engine();
    // No helper holds the transaction any more: the old bundle is put back in place.
    const updroverkit::InstallTransactionStatus status = fixture.recover(*recovery);
    EXPECT_EQ(status.state, InstallTransactionState::rolledBack);
    EXPECT_EQ(status.detail, "oldTarget");
    EXPECT_EQ(treeSnapshot(fixture.targetPath()), oldTree);
    EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
}

TEST_F(InstallHelperEngineTest, RecoveryOfAReservationWhoseCallerWentAwayCancelsIt)
{
    auto helper = fixture.engine();
    prepare(*helper);
    EXPECT_EQ(fixture.recover(*helper).state, InstallTransactionState::prepared);
    fixture.endCaller();
    ASSERT_TRUE(fixture.caller->waitForFinished(5000));
    const updroverkit::InstallTransactionStatus status = fixture.recover(*helper);
    EXPECT_EQ(status.state, InstallTransactionState::rolledBack);
    EXPECT_EQ(helper->journal().read(fixture.transactionID)->reason, "callerExitedBeforeCommit");
    EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
}

// Requests the helper refuses: the reply is the transaction's final status, the journal
// keeps why, and nothing is left beside the target.
TEST_F(InstallHelperEngineTest, RefusedRequestsEndWithTheirResultCodes)
{
    struct Case {
        const char *name;
        std::function<QByteArray(InstallFixture &, InstallHelperSettings &)> request;
        InstallTransactionState state;
        const char *reason;
    };
    const auto edited = [](std::function<void(Json &)> edit) {
        return [edit](InstallFixture &f, InstallHelperSettings &) {
            Json json = Json::parse(f.request().toStdString());
            edit(json);
            return updroverkit::macInstallCanonicalJSON(json);
        };
    };
    const QList<Case> cases{
        {"an installer package", edited([](Json &j) {
             j["strategy"] = "verifiedInstallerHandoff";
             j["provider"] = "macosInstaller";
         }),
         InstallTransactionState::manualActionRequired, "installerPackageNotSupported"},
        {"another install policy", edited([](Json &j) { j["policyId"] = "com.other.policy"; }),
         InstallTransactionState::rolledBack, "policyMismatch"},
        {"a target other than the helper's own bundle",
         [](InstallFixture &f, InstallHelperSettings &s) {
             s.allowedTargetPath = f.apps.path();
             return f.request();
         },
         InstallTransactionState::rolledBack, "targetNotAllowed"},
        {"a target path that climbs out through ..", edited([](Json &j) {
             j["target"]["pathHint"] = j["target"]["pathHint"].get<std::string>() + "/Contents/..";
         }),
         InstallTransactionState::rolledBack, "targetInvalid"},
        {"a caller that does not run the target",
         [](InstallFixture &f, InstallHelperSettings &) { return f.request(std::int32_t(::getpid())); },
         InstallTransactionState::rolledBack, "callerInvalid"},
        {"a stage signed by a key the helper does not trust",
         [](InstallFixture &f, InstallHelperSettings &s) {
             s.trustedReleasePublicKeys = {{f.stage.keyId, updrover::test::TestSigningKey::generate().publicKey}};
             return f.request();
         },
         InstallTransactionState::rolledBack, "stageInvalid: Signed release manifest verification failed."},
        {"a stage changed after the request was written",
         [](InstallFixture &f, InstallHelperSettings &) {
             const QByteArray request = f.request();
             sf::writeFile(f.stage.appPath() + "/Contents/Resources/version.txt", "evil\n");
             return request;
         },
         InstallTransactionState::rolledBack, "stageInvalid: Staged update inventory changed."},
        {"a provenance digest other than the verified one",
         edited([](Json &j) { j["stage"]["provenanceSha256"] = sf::digestA.toStdString(); }),
         InstallTransactionState::rolledBack, "stageNotBound"},
        {"no trusted release keys",
         [](InstallFixture &f, InstallHelperSettings &s) {
             s.trustedReleasePublicKeys.clear();
             return f.request();
         },
         InstallTransactionState::rolledBack, "releaseKeysMissing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fixture.transactionID = updrover::shared::newUuidV4Text();
        InstallHelperSettings settings = fixture.settings();
        const QByteArray request = c.request(fixture, settings);
        InstallHelperEngine helper(settings, InstallJournal(fixture.state.path() + "/journal"));
        const QByteArray reply = helper.handle("prepareInstall", request);
        EXPECT_EQ(installOutcome([&] { HelperProtocolMessages::parseReservation(reply, fixture.transactionID); }),
                  "invalidReservationResponse");
        const updroverkit::InstallTransactionStatus status =
            HelperProtocolMessages::parseTransactionStatus(reply, fixture.transactionID, helperIdentity);
        EXPECT_EQ(status.state, c.state);
        if (*c.reason) {
            EXPECT_EQ(helper.journal().read(fixture.transactionID)->reason, c.reason);
        }
        EXPECT_EQ(fixture.query(helper).state, c.state);
        EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
        EXPECT_EQ(treeSnapshot(fixture.targetPath()), oldTree);
        // The stage is restored for the next case.
        sf::writeFile(fixture.stage.appPath() + "/Contents/Resources/version.txt", "new\n");
    }
}

TEST_F(InstallHelperEngineTest, AnArtifactWhoseContentIsNotTheVerifiedBundleIsRefused)
{
    // Signed and sealed, but the ZIP holds another executable than the stage shows.
    InstallFixture other;
    QList<std::pair<QByteArray, QByteArray>> zipped = other.newFiles;
    zipped[1].second = "#!something else\n";
    other.buildStage(zipped);
    other.startCaller();
    auto helper = other.engine();
    const updroverkit::InstallTransactionStatus status = HelperProtocolMessages::parseTransactionStatus(
        helper->handle("prepareInstall", other.request()), other.transactionID, helperIdentity);
    EXPECT_EQ(status.state, InstallTransactionState::rolledBack);
    EXPECT_EQ(helper->journal().read(other.transactionID)->reason, "artifactContentMismatch");
    EXPECT_FALSE(QFileInfo::exists(other.workPath()));
}

TEST_F(InstallHelperEngineTest, AnArtifactThatIsNoZipIsRefused)
{
    // Signed and sealed, but the artifact's bytes are no archive at all.
    InstallFixture other;
    other.buildStage(other.newFiles, QByteArray("this is not a zip archive\n"));
    other.startCaller();
    auto helper = other.engine();
    const updroverkit::InstallTransactionStatus status = HelperProtocolMessages::parseTransactionStatus(
        helper->handle("prepareInstall", other.request()), other.transactionID, helperIdentity);
    EXPECT_EQ(status.state, InstallTransactionState::rolledBack);
    EXPECT_TRUE(helper->journal().read(other.transactionID)->reason.startsWith("artifactUnpackFailed"));
    EXPECT_FALSE(QFileInfo::exists(other.workPath()));
}

TEST_F(InstallHelperEngineTest, DocumentsThatAreNoRequestAreRefusedWithoutAJournalEntry)
{
    auto helper = fixture.engine();
    const QByteArray request = fixture.request();
    QByteArray spaced = request;
    spaced.replace("\":", "\": ");
    for (const QByteArray &payload : {QByteArray(), QByteArray("{}"), QByteArray("[1]"), spaced}) {
        EXPECT_EQ(helper->handle("prepareInstall", payload),
                  R"({"error":"invalidRequest","protocolVersion":1})");
    }
    EXPECT_FALSE(helper->journal().read(fixture.transactionID).has_value());
    // A transaction is prepared once.
    prepare(*helper);
    EXPECT_EQ(helper->handle("prepareInstall", request), R"({"error":"duplicateTransaction","protocolVersion":1})");
    EXPECT_EQ(helper->handle("installEverything", request), R"({"error":"unknownOperation","protocolVersion":1})");
    // Status commands for another policy, or for an unknown transaction.
    EXPECT_EQ(helper->handle("queryTransaction",
                             HelperProtocolMessages::statusCommandData("queryTransaction", "com.other.policy",
                                                                       fixture.transactionID)),
              R"({"error":"invalidCommand","protocolVersion":1})");
    EXPECT_EQ(helper->handle("queryTransaction",
                             HelperProtocolMessages::statusCommandData("queryTransaction", policyID,
                                                                       updrover::shared::newUuidV4Text())),
              R"({"error":"unknownTransaction","protocolVersion":1})");
}

} // namespace
} // namespace qv::installhelper::test

/*
 * Drives the install helper engine in-process through a transaction on one bundle: prepare,
 * commit, wait for the caller to end, exchange, then query, recovery or cancellation. Tests send
 * documents to handle(), run carryOutCommittedInstall() once a commit is accepted, and compare the
 * reply with the tree at the target, the work folder and the journal record. The fixture supplies
 * the stage, target, caller process, clock and transaction ID. Engines made from it share one
 * journal folder, so a later engine sees what an earlier one wrote. An ID can be prepared once and
 * preparing needs a running caller, so loops take a new ID and start the caller again.
 */
#include "packages/updrover/macos/UpdroverInstallHelper/test/install_helper_fixture.h"
#include "packages/updrover/macos/UpdroverKit/helper_event_log.h"
#include "packages/updrover/macos/UpdroverKit/mac_privileged_helper.h"
#include "packages/updrover/shared/stage_inventory.h"
#include "packages/updrover/shared/uuid_v4.h"
#include "packages/updrover/shared/stage_provenance_core.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <thread>

namespace qv::installhelper::test {
namespace {

using updroverkit::HelperProtocolMessages;
using updroverkit::InstallReservationResponseV1;
using updroverkit::InstallTransactionResultCode;
using updroverkit::InstallTransactionState;
using updroverkit::test::treeSnapshot;

// Tests compare the text it gives back: "ok" when the call goes through, or a name such as
// "invalidReservationResponse" when the kit's parser refuses the document.
QString installOutcome(const std::function<void()> &call) { return updroverkit::test::installOutcome(call); }

// GoogleTest makes a new object for each test, so nothing carries over between tests. Within one
// test the stage, target, clock and caller persist, and a loop has to restore what a round
// changed.
class InstallHelperEngineTest : public ::testing::Test {
protected:
    // The snapshot comes last, so it shows the target after all setup and before any helper has
    // run.
    void SetUp() override
    {
        fixture.buildStage();
        fixture.startCaller();
        oldTree = treeSnapshot(fixture.targetPath());
    }

    // Prepares through the kit's own reader of the reply.
    InstallReservationResponseV1 prepare(InstallHelperEngine &helper)
    {
        // The request carries the fixture's current transaction ID and the parser checks the reply
        // against the same one, so a new ID must be set before this call. A refusal does not parse
        // as a reservation, so a test that expects one calls handle() itself.
        const QByteArray reply = helper.handle("prepareInstall", fixture.request());
        return HelperProtocolMessages::parseReservation(reply, fixture.transactionID);
    }

    // Reads the file at the target path at the moment of the call, so after an exchange the same
    // relative path gives the new bundle's content.
    QString targetFile(const QString &relative) const
    {
        return QString::fromUtf8(sf::readFile(fixture.targetPath() + u'/' + relative));
    }

    InstallFixture fixture;
    // Compared as a whole map, so an entry that was added, went missing or changed breaks the
    // equality. A test that edits the target on purpose needs a snapshot of its own.
    QMap<QString, QString> oldTree;
};

// The full successful path in one run: reservation, accepted commit, wait, exchange, cleanup, and
// a second engine that has only the journal to go by.
TEST_F(InstallHelperEngineTest, CommitWaitsForTheCallerThenReplacesTheBundleAndTheJournalAnswersAfterARestart)
{
    auto helper = fixture.engine();
    const InstallReservationResponseV1 reservation = prepare(*helper);
    EXPECT_EQ(reservation.helperEndpointIdentitySHA256, helperIdentity);
    // The expiry counts from the fixture's clock, not the system's: 10 * 60 * 1000 is 600,000
    // milliseconds, ten minutes after the clock's value at preparation.
    EXPECT_EQ(reservation.expiresAtUnixMilliseconds, fixture.clock + 10 * 60 * 1000);
    EXPECT_EQ(reservation.readyToken.size(), 43);
    // Nothing is touched before the commit; the new bundle waits in the helper's folder.
    EXPECT_EQ(treeSnapshot(fixture.targetPath()), oldTree);
    // Querying changes nothing, so it can be used between the steps to see how far the transaction
    // has come.
    EXPECT_EQ(fixture.query(*helper).state, InstallTransactionState::prepared);

    // The commit is answered with the same reservation, before anything moves.
    const QByteArray commit = HelperProtocolMessages::commandData("commitAfterExit", reservation);
    // The whole reservation is compared, token and expiry included: the commit must not issue a
    // new one, as the client goes on using the one it holds.
    EXPECT_EQ(HelperProtocolMessages::parseReservation(helper->handle("commitAfterExit", commit), fixture.transactionID),
              reservation);
    // handle() only records the commit; the replacement itself waits for
    // carryOutCommittedInstall().
    EXPECT_EQ(fixture.query(*helper).state, InstallTransactionState::commitAccepted);

    // The install runs while the caller still lives and goes on once it has ended.
    QString outcome;
    // The call blocks until the caller has ended, and this thread is the one that ends it, so the
    // install needs a thread of its own. It writes outcome, which may be read only after join().
    std::thread install([&] { outcome = helper->carryOutCommittedInstall(); });
    EXPECT_EQ(targetFile("Contents/Resources/version.txt"), "old\n");
    // This releases the waiting install. Without it the thread would run on to the caller timeout
    // and roll back.
    fixture.endCaller();
    install.join();
    EXPECT_EQ(outcome, "complete");
    EXPECT_EQ(targetFile("Contents/Resources/version.txt"), "new\n");
    EXPECT_EQ(targetFile("Contents/MacOS/quorvane"), "#!new executable\n");
    // The executable permission has to survive the packing and unpacking as well as the content
    // does, or the new bundle could not be started.
    EXPECT_TRUE(QFileInfo(fixture.targetPath() + "/Contents/MacOS/quorvane").isExecutable());
    // A completed install removes its work folder, and with it the old bundle that the exchange
    // put there.
    EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));

    // A helper started afresh (after the relaunch) answers from the journal.
    helper.reset();
    // The first engine is destroyed before this one is made, so its answers can rest only on what
    // was written to disk.
    auto relaunched = fixture.engine();
    const updroverkit::InstallTransactionStatus status = fixture.query(*relaunched);
    EXPECT_EQ(status.state, InstallTransactionState::completed);
    EXPECT_EQ(status.resultCode, InstallTransactionResultCode::succeeded);
    // The digest in the final status equals the one handed out at preparation, which lets a client
    // tie the outcome to its own reservation after a relaunch.
    EXPECT_EQ(status.responseDigestSHA256, reservation.journalSHA256);
    // Recovery of a finished transaction repeats its outcome and does not run the install again.
    const updroverkit::InstallTransactionStatus recovered = fixture.recover(*relaunched);
    EXPECT_EQ(recovered.state, InstallTransactionState::completed);
    EXPECT_EQ(recovered.detail, "newTarget");
    const updroverkit::HelperRecoverySummary summary(relaunched->journal().events(fixture.transactionID));
    // The summary is worked out from the journal's events, so each step must have been logged as
    // it happened, not just the final state.
    EXPECT_TRUE(summary.helperScheduled && summary.backupSucceeded && summary.installSucceeded
                && summary.cleanupSucceeded);
    EXPECT_FALSE(summary.rollbackAttempted);
}

// Covers both sides of the exchange: in the first round the swap itself fails and the old bundle
// never moves; in the second the new bundle already stands at the target and has to be swapped out
// again.
TEST_F(InstallHelperEngineTest, AFailureDuringTheReplacementLeavesTheOldBundle)
{
    for (const InstallStep step : {InstallStep::exchangeFails, InstallStep::afterExchange}) {
        SCOPED_TRACE(int(step));
        // The rounds share one journal, which refuses an ID it has already seen.
        fixture.transactionID = updrover::shared::newUuidV4Text();
        auto helper = fixture.engine();
        // The failure point is set on this engine alone and before the install runs; the next
        // round's engine starts without it.
        helper->failAtForTesting(step);
        const InstallReservationResponseV1 reservation = prepare(*helper);
        helper->handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation));
        fixture.endCaller();
        EXPECT_EQ(helper->carryOutCommittedInstall(), "rolledBack");
        // Equality with the whole old tree shows that no file of the new bundle stayed behind,
        // which a look at the version file alone would not.
        EXPECT_EQ(treeSnapshot(fixture.targetPath()), oldTree);
        EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
        EXPECT_EQ(fixture.query(*helper).state, InstallTransactionState::rolledBack);
        // The final state is rolledBack in both rounds, so only the events tell whether a backup
        // was really put back.
        const updroverkit::HelperRecoverySummary summary(helper->journal().events(fixture.transactionID));
        // Only an exchange that happened is exchanged back.
        EXPECT_EQ(summary.rollbackAttempted && summary.backupRestored, step == InstallStep::afterExchange);
        // Even after a successful exchange the install must not be logged as succeeded once it has
        // been undone.
        EXPECT_FALSE(summary.installSucceeded);
        // The next round needs a running caller again.
        fixture.startCaller();
    }
}

// Two transactions of the same release prepared at once (two users' updates of one
// bundle): the first installs it, and the second finds it in place and completes too,
// leaving no work folder.
TEST_F(InstallHelperEngineTest, ASecondInstallOfTheReleaseAlreadyInPlaceCompletes)
{
    QStringList transactions;
    std::vector<std::unique_ptr<InstallHelperEngine>> helpers;
    // Both transactions are prepared and committed while the old release is still in place. After
    // the first install, a new prepare of the same release would be refused as not newer.
    for (int index = 0; index < 2; ++index) {
        fixture.transactionID = updrover::shared::newUuidV4Text();
        // The ID is kept because the fixture holds just one at a time and the second round
        // overwrites it.
        transactions.append(fixture.transactionID);
        helpers.push_back(fixture.engine());
        const InstallReservationResponseV1 reservation = prepare(*helpers.back());
        helpers.back()->handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation));
    }
    // Both commits wait for the same caller process, so one exit releases both.
    fixture.endCaller();
    for (int index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        // The installs run one after the other here. The second, index 1, meets a target that is
        // already the new release and still has to end as "complete", not as a changed or unknown
        // target.
        EXPECT_EQ(helpers[index]->carryOutCommittedInstall(), "complete");
        // The fixture's work path follows its current ID, so the ID is set back before the folder
        // of this transaction is looked for.
        fixture.transactionID = transactions[index];
        EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
    }
    EXPECT_EQ(targetFile("Contents/Resources/version.txt"), "new\n");
}

// Two users' daemons install the same bundle at the same moment: while another helper
// holds the bundle neither reads nor touches it, and once it is free one installs the
// release and the other finds it in place. One that waits past its bound leaves the old
// bundle alone.
TEST_F(InstallHelperEngineTest, InstallsOfOneBundleAtOnceTakeTurns)
{
    // A separate journal object on the engines' folder: it stands for the other helper when it
    // takes the lock, and reads the records the engines write.
    const InstallJournal journal(fixture.state.path() + "/journal");
    // Declared outside the block below because the lock taken there stays held through the first
    // part of the two-helper case. The optional lets it be released at a chosen point.
    std::optional<InstallJournal::Lock> another;
    {
        InstallHelperSettings settings = fixture.settings();
        // A short bound keeps the test quick: the lock is never released during this wait, so the
        // install gives up after about 200 milliseconds.
        settings.targetLockWaitMilliseconds = 200;
        InstallHelperEngine late(settings, InstallJournal(fixture.state.path() + "/journal"));
        const InstallReservationResponseV1 reservation = prepare(late);
        late.handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation));
        // A wait of 0 gets the lock at once or not at all. It is taken before the install runs, so
        // the late helper cannot get there first.
        another = journal.lockTarget(fixture.targetPath(), 0);
        ASSERT_TRUE(another->held());
        fixture.endCaller();
        // The caller has ended, so the lock is the one thing this install waits for, and the
        // reason in the record tells the two kinds of waiting apart.
        EXPECT_EQ(late.carryOutCommittedInstall(), "rolledBack");
        EXPECT_EQ(late.journal().read(fixture.transactionID)->reason, "targetBusy");
        EXPECT_EQ(treeSnapshot(fixture.targetPath()), oldTree);
        EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
        // The two transactions below need a live caller to be prepared.
        fixture.startCaller();
    }

    QStringList transactions;
    std::vector<std::unique_ptr<InstallHelperEngine>> helpers;
    for (int index = 0; index < 2; ++index) {
        fixture.transactionID = updrover::shared::newUuidV4Text();
        transactions.append(fixture.transactionID);
        // These engines use the fixture's own bound for the lock. It has to be longer than the 300
        // milliseconds they are kept waiting below, or they would roll back as the late one did.
        helpers.push_back(fixture.engine());
        const InstallReservationResponseV1 reservation = prepare(*helpers.back());
        helpers.back()->handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation));
    }
    fixture.endCaller();
    // Sized before the threads start, so each writes an element of its own and the vector never
    // reallocates under them.
    std::vector<QString> outcomes(2);
    std::vector<std::thread> installs;
    for (int index = 0; index < 2; ++index) {
        // The index is captured by value because the loop variable changes while the thread runs;
        // the vectors are captured by reference and outlive the threads through the joins below.
        installs.emplace_back([&, index] { outcomes[size_t(index)] = helpers[size_t(index)]->carryOutCommittedInstall(); });
    }
    // True as soon as either transaction has left commitAccepted, so one helper that moves on
    // despite the lock is enough to fail the check.
    const auto settled = [&] {
        return journal.read(transactions[0])->state != u"commitAccepted" || journal.read(transactions[1])->state != u"commitAccepted";
    };
    // The wait is expected to run out: for the full 300 milliseconds both records must stay at
    // commitAccepted although the caller has already ended.
    EXPECT_FALSE(qv::test::pumpUntil(settled, 300ms));
    EXPECT_EQ(treeSnapshot(fixture.targetPath()), oldTree);
    // Destroying the lock object frees the bundle. It must come before the joins, as the threads
    // are waiting for it.
    another.reset();
    for (std::thread &install : installs) {
        install.join();
    }
    // Which helper goes first is left open; the one that comes second finds the release in place
    // and completes too.
    EXPECT_EQ(outcomes, (std::vector<QString>{"complete", "complete"}));
    EXPECT_EQ(targetFile("Contents/Resources/version.txt"), "new\n");
}

// The commit installs only the tree verified when it was prepared: any file of the
// prepared bundle changed, added or removed afterwards, not only its executable, makes it
// refuse and leave the old bundle.
TEST_F(InstallHelperEngineTest, APreparedBundleChangedAfterPreparationIsNotInstalled)
{
    // Each change gets the path of the prepared bundle and alters one thing in it. None touches
    // the executable, so a check of the executable alone would let all three through.
    const QList<std::pair<const char *, std::function<void(const QString &)>>> changes{
        {"a resource rewritten", [](const QString &b) { sf::writeFile(b + "/Contents/Resources/version.txt", "evil\n"); }},
        {"a file added", [](const QString &b) { sf::writeFile(b + "/Contents/Resources/extra.txt", "x"); }},
        {"a file removed", [](const QString &b) { QFile::remove(b + "/Contents/Resources/version.txt"); }},
    };
    for (const auto &[name, change] : changes) {
        SCOPED_TRACE(name);
        fixture.transactionID = updrover::shared::newUuidV4Text();
        // A new engine and a new preparation for each round, so every change starts from a freshly
        // unpacked bundle.
        auto helper = fixture.engine();
        const InstallReservationResponseV1 reservation = prepare(*helper);
        helper->handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation));
        // The path comes from the journal record, so the test does not depend on how the helper
        // lays out its work folder. The change is made after the commit was accepted and before
        // the install runs, so the check has to take place in the install itself.
        change(helper->journal().read(fixture.transactionID)->newBundlePath);
        fixture.endCaller();
        EXPECT_EQ(helper->carryOutCommittedInstall(), "rolledBack");
        // The reason is checked as well, because a timeout or a busy target would also end in
        // "rolledBack".
        EXPECT_EQ(helper->journal().read(fixture.transactionID)->reason, "bundleChanged");
        EXPECT_EQ(treeSnapshot(fixture.targetPath()), oldTree);
        EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
        fixture.startCaller();
    }
}

// The caller is never ended here, so the install has to give up by itself.
TEST_F(InstallHelperEngineTest, ACallerThatDoesNotEndInTimeLeavesTheTargetAlone)
{
    InstallHelperSettings settings = fixture.settings();
    // With a bound of 200 milliseconds the install returns soon enough to be called on the test's
    // own thread.
    settings.callerExitTimeoutMilliseconds = 200;
    InstallHelperEngine helper(settings, InstallJournal(fixture.state.path() + "/journal"));
    const InstallReservationResponseV1 reservation = prepare(helper);
    helper.handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation));
    EXPECT_EQ(helper.carryOutCommittedInstall(), "rolledBack");
    EXPECT_EQ(treeSnapshot(fixture.targetPath()), oldTree);
    // The reason sets this apart from "targetBusy", the other wait that can run out.
    EXPECT_EQ(helper.journal().read(fixture.transactionID)->reason, "callerStillRunning");
}

// A cancellation is final: it removes the prepared bundle, and a later commit with the same, once
// valid, reservation cannot revive it.
TEST_F(InstallHelperEngineTest, CancellationRollsBackToTheOldTargetWithTheReservationsJournalDigest)
{
    auto helper = fixture.engine();
    const InstallReservationResponseV1 reservation = prepare(*helper);
    const QByteArray reply =
        helper->handle("cancelReservation", HelperProtocolMessages::commandData("cancelReservation", reservation));
    // The reply is checked against the reservation by the kit's own validator, so the helper's
    // form and the client's expectation are tested together.
    EXPECT_EQ(installOutcome([&] { HelperProtocolMessages::validateCancellation(reply, reservation); }), "ok");
    EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
    EXPECT_EQ(treeSnapshot(fixture.targetPath()), oldTree);
    // A commit after the cancellation installs nothing.
    helper->handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation));
    EXPECT_EQ(helper->carryOutCommittedInstall(), "");
    // The late commit must leave the state as the cancellation set it; a change to commitAccepted
    // here would let a cancelled install run later.
    EXPECT_EQ(fixture.query(*helper).state, InstallTransactionState::rolledBack);
}

// A commit has to match the reservation in each of its identifying fields, and it has to come in
// time.
TEST_F(InstallHelperEngineTest, CommandsThatDoNotPresentTheReservationAreRefused)
{
    auto helper = fixture.engine();
    const InstallReservationResponseV1 reservation = prepare(*helper);
    // The change edits a copy of the real reservation, so a case differs from a valid command in
    // one field only.
    struct Case {
        const char *name;
        std::function<void(InstallReservationResponseV1 &)> change;
    };
    // If one of these fields went unchecked, its case would get a reservation back and the loop
    // would name it.
    const QList<Case> cases{
        {"another ready token", [](auto &r) { r.readyToken = QString(43, u'x'); }},
        {"another journal digest", [](auto &r) { r.journalSHA256 = sf::digestB; }},
        {"another helper identity", [](auto &r) { r.helperEndpointIdentitySHA256 = sf::digestA; }},
        {"another transaction", [](auto &r) { r.transactionID = updrover::shared::newUuidV4Text(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Copied anew each round, so one case's change does not reach the next.
        InstallReservationResponseV1 forged = reservation;
        c.change(forged);
        // The reply is parsed with the forged ID, not the fixture's. Otherwise the case with
        // another transaction could fail in the parser merely because the IDs differ, and would
        // say nothing about the helper.
        EXPECT_EQ(installOutcome([&] {
                      HelperProtocolMessages::parseReservation(
                          helper->handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", forged)),
                          forged.transactionID);
                  }),
                  "invalidReservationResponse");
    }
    // A refused command costs the reservation nothing: after all the attempts the rightful holder
    // could still commit.
    EXPECT_EQ(fixture.query(*helper).state, InstallTransactionState::prepared);

    // An expired reservation ends rolled back instead of committing.
    fixture.clock = reservation.expiresAtUnixMilliseconds + 1;
    // The clock now stands one millisecond past the expiry. The same command that would have
    // returned the reservation returns a transaction status instead, so the reply is read with the
    // other parser.
    const updroverkit::InstallTransactionStatus expired = HelperProtocolMessages::parseTransactionStatus(
        helper->handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation)),
        fixture.transactionID, helperIdentity);
    EXPECT_EQ(expired.state, InstallTransactionState::rolledBack);
    // The expiry is noticed when the command arrives and is settled on the spot, folder included,
    // without a separate recovery.
    EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
}

// What a helper leaves when it ends around the exchange: recovery decides from the whole
// tree at the target, so a new bundle whose executable equals the old one's still counts
// as not installed when the rest of the old bundle stands there.
TEST_F(InstallHelperEngineTest, RecoveryDecidesFromTheWholeInstalledTree)
{
    // Entry 1 of the new files is the executable. Giving it the old one's bytes leaves the rest of
    // the bundle as the only way to tell the two releases apart.
    fixture.newFiles[1].second = sf::readFile(fixture.targetPath() + "/Contents/MacOS/quorvane");
    // SetUp has already built a stage with the other executable; its provenance file is removed
    // before the stage is built again.
    QFile::remove(fixture.stage.root + "/.updrover_stage_provenance.json");
    fixture.buildStage();
    // A case says what the ended helper left on disk and what recovery must make of it: the state,
    // the detail and the content of the version file at the target.
    struct Case {
        const char *name;
        std::function<void(const TransactionRecord &)> leave;
        InstallTransactionState state;
        const char *detail;
        const char *version;
    };
    // RENAME_EXCHANGE swaps the two paths in one step, so both must exist and at no moment is the
    // target missing. Afterwards the old bundle lies at newBundlePath. ASSERT_EQ needs a function
    // that returns void, as this lambda does.
    const auto exchange = [](const TransactionRecord &r) {
        ASSERT_EQ(::renameat2(AT_FDCWD, QFile::encodeName(r.newBundlePath).constData(), AT_FDCWD,
                              QFile::encodeName(r.targetPath).constData(), RENAME_EXCHANGE),
                  0);
    };
    // The record is the same in all three cases; only the tree at the target differs. It equals
    // the old tree, the new tree or neither, and with neither the helper must not choose.
    const QList<Case> cases{
        {"before the exchange", [](const TransactionRecord &) {}, InstallTransactionState::rolledBack, "oldTarget",
         "old\n"},
        {"after the exchange", exchange, InstallTransactionState::completed, "newTarget", "new\n"},
        {"a target changed by someone else",
         [](const TransactionRecord &r) { sf::writeFile(r.targetPath + "/Contents/Resources/extra", "x"); },
         InstallTransactionState::manualActionRequired, "none", "old\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fixture.transactionID = updrover::shared::newUuidV4Text();
        auto helper = fixture.engine();
        const InstallReservationResponseV1 reservation = prepare(*helper);
        // The commit is accepted but carryOutCommittedInstall() is not called: the lines below
        // write the record that a helper ending in the middle of it would leave.
        helper->handle("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation));
        TransactionRecord record = *helper->journal().read(fixture.transactionID);
        // This state covers the time just before and just after the exchange, so the record alone
        // cannot say whether the swap took place.
        record.state = "backupCreated";
        // The digest of the old tree is what recovery compares the target with. It has to be taken
        // before leave() runs, or the exchanged or altered tree would be recorded as the old one.
        record.oldTreeSHA256 = updrover::shared::canonicalJsonSha256(updrover::shared::stageProvenanceEntriesJson(
            updrover::shared::StageInventoryWalk(fixture.targetPath()).run()));
        helper->journal().write(record);
        c.leave(record);
        // The engine goes away before recovery starts, so nothing it holds in memory can help the
        // next one.
        helper.reset();

        auto recovery = fixture.engine();
        const updroverkit::InstallTransactionStatus status = fixture.recover(*recovery);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.detail, c.detail);
        // The content is checked apart from the reported detail: the answer and the tree must
        // agree.
        EXPECT_EQ(targetFile("Contents/Resources/version.txt"), c.version);
        // A settled transaction leaves no folder; an unknown target keeps everything.
        EXPECT_EQ(QFileInfo::exists(fixture.workPath()), c.state == InstallTransactionState::manualActionRequired);
        // Only the third case creates this file; in the others there is nothing to remove and the
        // call has no effect.
        QFile::remove(fixture.targetPath() + "/Contents/Resources/extra");
        // The exchange really happened in this case. The executables are equal, so rewriting the
        // property list and the version file is enough to get the old bundle back.
        if (c.state == InstallTransactionState::completed) {
            // Back to the old version for the next case.
            sf::writeFile(fixture.targetPath() + "/Contents/Info.plist", InstallFixture::info("2.0.0", "200"));
            sf::writeFile(fixture.targetPath() + "/Contents/Resources/version.txt", "old\n");
            // A caller has to run the target bundle, and the running one was started from the
            // bundle that was swapped out, so a new one is started from the restored target.
            fixture.startCaller();
        }
    }
}

// Records that name a work folder other than the helper's own are never acted on.
TEST_F(InstallHelperEngineTest, AJournalNamingAForeignWorkFolderIsRefusedAndNothingIsRemoved)
{
    auto helper = fixture.engine();
    // A real preparation gives a record that is right in every field, so the foreign folder and
    // the state set below are all that differs.
    prepare(*helper);
    // The folder lies beside the target and holds a file the helper did not create, so its removal
    // would show at once.
    const QString foreign = fixture.apps.path() + "/Documents";
    sf::writeFile(foreign + "/letter.txt", "keep me\n");
    TransactionRecord record = *helper->journal().read(fixture.transactionID);
    record.workPath = foreign;
    // An unfinished preparation is a state whose recovery would normally clear the work folder,
    // which is where a wrong path would do harm.
    record.state = "preparing";
    helper->journal().write(record);
    fixture.endCaller();
    // Recovery treats a reservation differently while its caller runs, so the process must really
    // be gone and not just told to end.
    ASSERT_TRUE(fixture.caller->waitForFinished(5000));

    const updroverkit::InstallTransactionStatus status = fixture.recover(*helper);
    // The helper hands the decision to a person instead of reporting a rollback: it can settle
    // neither the folder it was pointed to nor the transaction.
    EXPECT_EQ(status.state, InstallTransactionState::manualActionRequired);
    EXPECT_EQ(sf::readFile(foreign + "/letter.txt"), "keep me\n");
    EXPECT_EQ(treeSnapshot(fixture.targetPath()), oldTree);
}

// A transaction the helper never journaled was never touched: the query and the recovery
// say so in the form the kit settles on, and recovery removes a work folder of it.
TEST_F(InstallHelperEngineTest, AnUnjournaledTransactionIsReportedAsNothingToRecover)
{
    auto helper = fixture.engine();
    // Stands for an unpacking that broke off before anything was journaled.
    sf::writeFile(fixture.workPath() + "/unpacked/partial", "x");
    const updroverkit::InstallTransactionStatus queried = fixture.query(*helper);
    EXPECT_EQ(queried.state, InstallTransactionState::completed);
    EXPECT_EQ(queried.responseDigestSHA256, QString(64, u'0'));
    // A query only reports. The leftover folder must still be there after it; clearing it is left
    // to recovery.
    EXPECT_TRUE(QFileInfo::exists(fixture.workPath()));
    const updroverkit::InstallTransactionStatus recovered = fixture.recover(*helper);
    EXPECT_EQ(recovered.state, InstallTransactionState::completed);
    // The detail tells this case from a real install, whose state is "completed" as well.
    EXPECT_EQ(recovered.detail, "orphanStateCleared");
    EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
    EXPECT_EQ(treeSnapshot(fixture.targetPath()), oldTree);
    // Clearing the leftovers must not create a record, or a transaction that never began would
    // look like one that did.
    EXPECT_FALSE(helper->journal().read(fixture.transactionID).has_value());
}

// The same recovery command gives two answers, depending on whether the caller still runs.
TEST_F(InstallHelperEngineTest, RecoveryOfAReservationWhoseCallerWentAwayCancelsIt)
{
    auto helper = fixture.engine();
    prepare(*helper);
    // While the caller lives it may still commit, so recovery leaves the reservation as it is.
    EXPECT_EQ(fixture.recover(*helper).state, InstallTransactionState::prepared);
    fixture.endCaller();
    // Waits until the process has ended; otherwise the next recovery might still find it running
    // and answer "prepared" again.
    ASSERT_TRUE(fixture.caller->waitForFinished(5000));
    const updroverkit::InstallTransactionStatus status = fixture.recover(*helper);
    EXPECT_EQ(status.state, InstallTransactionState::rolledBack);
    // The reason shows that the caller's exit, not an expiry or a cancellation, ended the
    // reservation.
    EXPECT_EQ(helper->journal().read(fixture.transactionID)->reason, "callerExitedBeforeCommit");
    EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
}

// The caller whose hand-off failed asks for recovery while it still runs: it gives its
// reservation up, and the prepared install is rolled back at once. Anyone else asking
// while the caller runs leaves the reservation to its caller.
TEST_F(InstallHelperEngineTest, TheCallerGivesItsReservationUpWhileItRuns)
{
    auto helper = fixture.engine();
    prepare(*helper);
    ASSERT_TRUE(QFileInfo::exists(fixture.workPath()));
    // An origin is a process ID together with the identity of that process's start. The test's own
    // process serves as another one that is alive and known to the system.
    const RequestOrigin other{std::int32_t(::getpid()), processStartIdentity(::getpid())};
    EXPECT_EQ(fixture.recover(*helper, other).state, InstallTransactionState::prepared);
    EXPECT_TRUE(QFileInfo::exists(fixture.workPath()));
    // A process that merely reuses the caller's identifier is not the caller.
    const RequestOrigin impostor{fixture.callerOrigin().processID, QStringLiteral("another start")};
    EXPECT_EQ(fixture.recover(*helper, impostor).state, InstallTransactionState::prepared);

    // Same command, same running caller: only the origin differs from the two attempts above, so
    // it alone decides.
    const updroverkit::InstallTransactionStatus status = fixture.recover(*helper, fixture.callerOrigin());
    EXPECT_EQ(status.state, InstallTransactionState::rolledBack);
    // The result code is about the request, not the install: giving the reservation up worked, so
    // a rolled back transaction is reported as succeeded.
    EXPECT_EQ(status.resultCode, InstallTransactionResultCode::succeeded);
    EXPECT_EQ(helper->journal().read(fixture.transactionID)->reason, "callerGaveUp");
    EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
    EXPECT_EQ(treeSnapshot(fixture.targetPath()), oldTree);
}

// Root's journal leaves what it finished readable beside its record: the transaction,
// its state, its verified outcome and journal digest, no more; this user's helper answers
// from it without reading anything else. Unfinished transactions leave nothing.
TEST_F(InstallHelperEngineTest, RootsFinishedTransactionsLeaveTheirOutcomeReadable)
{
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("install-helper"));
    // The second argument turns on the readable outcome files that root's journal keeps; a folder
    // of its own keeps them apart from the fixture's journal.
    const InstallJournal journal(folder, true);
    TransactionRecord record;
    record.transactionID = fixture.transactionID;
    record.state = QStringLiteral("prepared");
    record.journalSHA256 = QString(64, u'a');
    // A marker that occurs nowhere else: if it turns up in the outcome file, the file holds more
    // than it may.
    record.workPath = QStringLiteral("/secret/work");
    journal.write(record);
    // The last argument is the user the file must belong to. The test does not run as root, so it
    // passes its own ID.
    EXPECT_FALSE(updroverkit::rootTransactionOutcome(fixture.transactionID, folder, ::geteuid()));
    record.state = QStringLiteral("complete");
    // The same transaction is written a second time, now finished. The change of state is what
    // makes the outcome appear.
    record.verifiedOutcome = QStringLiteral("newTarget");
    journal.write(record);
    const QString outcomeFile = folder + u'/' + fixture.transactionID + QStringLiteral(".outcome");
    // Not for everyone: the requester alone is given it (the privileged test shows who).
    EXPECT_EQ(QFileInfo(outcomeFile).permissions() & (QFile::ReadOther | QFile::WriteOther), 0);
    EXPECT_FALSE(sf::readFile(outcomeFile).contains("secret"));
    // Read with the kit's own function, so the form the journal writes and the form the kit
    // expects are tested together.
    const std::optional<updroverkit::RootTransactionOutcome> outcome =
        updroverkit::rootTransactionOutcome(fixture.transactionID, folder, ::geteuid());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->state, "complete");
    EXPECT_EQ(outcome->verifiedOutcome, "newTarget");
    EXPECT_EQ(outcome->journalSHA256, QString(64, u'a'));
    // A well-formed ID without a file gives no outcome, the same answer as for an unfinished
    // transaction.
    EXPECT_FALSE(updroverkit::rootTransactionOutcome(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"), folder, ::geteuid()));

    // This user's helper answers both questions from it.
    auto helper = fixture.engine();
    // Filled from the outcome's values alone. If answering needed any other field of the record,
    // the status below could not be right.
    TransactionRecord finished;
    finished.transactionID = fixture.transactionID;
    finished.state = outcome->state;
    finished.verifiedOutcome = outcome->verifiedOutcome;
    finished.journalSHA256 = outcome->journalSHA256;
    // The finished record is handed in directly; the fixture's own journal has no entry for this
    // transaction.
    const updroverkit::InstallTransactionStatus queried = updroverkit::HelperProtocolMessages::parseTransactionStatus(
        helper->answerSettled("queryTransaction", fixture.statusCommand("queryTransaction"), finished),
        fixture.transactionID, helperIdentity);
    EXPECT_EQ(queried.state, InstallTransactionState::completed);
    EXPECT_EQ(queried.resultCode, InstallTransactionResultCode::succeeded);
    EXPECT_EQ(queried.responseDigestSHA256, QString(64, u'a'));
    // A finished transaction can be asked about but not prepared, so this operation gets an error
    // document instead of a status.
    EXPECT_TRUE(helper->answerSettled("prepareInstall", fixture.request(), finished).contains("\"error\""));

    // Not as root left it: writable by others, or someone else's.
    ASSERT_EQ(::chmod(QFile::encodeName(outcomeFile).constData(), 0666), 0);
    EXPECT_FALSE(updroverkit::rootTransactionOutcome(fixture.transactionID, folder, ::geteuid()));
    // The write permission for others is taken away again before the owner is tested: the file
    // belongs to geteuid(), and the call expects geteuid() + 1.
    ASSERT_EQ(::chmod(QFile::encodeName(outcomeFile).constData(), 0644), 0);
    EXPECT_FALSE(updroverkit::rootTransactionOutcome(fixture.transactionID, folder, ::geteuid() + 1));
}

// Requests the helper refuses: the reply is the transaction's final status, the journal
// keeps why, and nothing is left beside the target.
TEST_F(InstallHelperEngineTest, RefusedRequestsEndWithTheirResultCodes)
{
    // A case returns the request's bytes and may also change the fixture or the helper's settings,
    // so a refusal can come from the document, the disk or the configuration.
    struct Case {
        const char *name;
        std::function<QByteArray(InstallFixture &, InstallHelperSettings &)> request;
        InstallTransactionState state;
        const char *reason;
    };
    // Starts from a valid request and changes one thing. The result is written in canonical form
    // again because a document in another form is refused as "invalidRequest" before the edited
    // field is looked at, and leaves no journal entry to check.
    const auto edited = [](std::function<void(Json &)> edit) {
        return [edit](InstallFixture &f, InstallHelperSettings &) {
            Json json = Json::parse(f.request().toStdString());
            edit(json);
            return updroverkit::macInstallCanonicalJSON(json);
        };
    };
    // The stage (2.1.0, build 210) over an installed bundle of `version` and `build`.
    const auto installed = [](const char *version, const char *build) {
        // Captures by value, as the returned function runs long after this call has ended. The
        // installed version is rewritten before the request is made, so the request is written
        // against that bundle.
        return [=](InstallFixture &f, InstallHelperSettings &) {
            sf::writeFile(f.targetPath() + "/Contents/Info.plist", InstallFixture::info(version, build));
            return f.request();
        };
    };
    // Version and build both have to be in order: over 2.0.0 with build 211 the stage's 2.1.0 is
    // the newer version, but its build 210 is lower, so it is refused like an older release.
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
             // The folder that contains the bundle is allowed here, not the bundle itself:
             // permission for a parent folder does not extend to what lies in it.
             s.allowedTargetPath = f.apps.path();
             return f.request();
         },
         InstallTransactionState::rolledBack, "targetNotAllowed"},
        {"a target path that climbs out through ..", edited([](Json &j) {
             // The path leads back to the same bundle once the ".." is followed, so this is
             // refused for its form and not for where it ends.
             j["target"]["pathHint"] = j["target"]["pathHint"].get<std::string>() + "/Contents/..";
         }),
         InstallTransactionState::rolledBack, "targetInvalid"},
        {"a caller that does not run the target",
         [](InstallFixture &f, InstallHelperSettings &) { return f.request(std::int32_t(::getpid())); },
         InstallTransactionState::rolledBack, "callerInvalid"},
        {"a stage signed by a key the helper does not trust",
         [](InstallFixture &f, InstallHelperSettings &s) {
             // The key ID is the right one and only the key behind it differs, so the helper does
             // find a key and the signature check itself has to fail.
             s.trustedReleasePublicKeys = {{f.stage.keyId, updrover::test::TestSigningKey::generate().publicKey}};
             return f.request();
         },
         InstallTransactionState::rolledBack, "stageInvalid: Signed release manifest verification failed."},
        {"an artifact changed after the request was written",
         [](InstallFixture &f, InstallHelperSettings &) {
             // The request is made first, so it describes the original artifact; the file is
             // replaced afterwards.
             const QByteArray request = f.request();
             sf::writeFile(f.stage.root + "/.updrover_artifact.zip", "evil\n");
             return request;
         },
         InstallTransactionState::rolledBack, "artifactChanged"},

        {"a provenance digest other than the verified one",
         edited([](Json &j) { j["stage"]["provenanceSha256"] = sf::digestA.toStdString(); }),
         InstallTransactionState::rolledBack, "stageNotBound"},
        {"an older release than the installed one", installed("3.0.0", "300"), InstallTransactionState::rolledBack,
         "releaseNotNewer"},
        {"the installed release again", installed("2.1.0", "210"), InstallTransactionState::rolledBack,
         "releaseNotNewer"},
        {"a newer version with a lower build", installed("2.0.0", "211"), InstallTransactionState::rolledBack,
         "releaseNotNewer"},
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
        // Taken anew for each case because a case may change them; the engine is made after the
        // request for the same reason.
        InstallHelperSettings settings = fixture.settings();
        const QByteArray request = c.request(fixture, settings);
        // Taken after the request was built, since some cases rewrite the installed property list
        // and the tree then no longer equals oldTree.
        const QMap<QString, QString> before = treeSnapshot(fixture.targetPath());
        InstallHelperEngine helper(settings, InstallJournal(fixture.state.path() + "/journal"));
        const QByteArray reply = helper.handle("prepareInstall", request);
        // The reply must not pass for a reservation, or a client would go on to commit. The same
        // bytes are then read as a status.
        EXPECT_EQ(installOutcome([&] { HelperProtocolMessages::parseReservation(reply, fixture.transactionID); }),
                  "invalidReservationResponse");
        const updroverkit::InstallTransactionStatus status =
            HelperProtocolMessages::parseTransactionStatus(reply, fixture.transactionID, helperIdentity);
        EXPECT_EQ(status.state, c.state);
        if (*c.reason) {
            // Several cases end in the same state, so the reason is what shows that the intended
            // check refused the request and not an earlier one.
            EXPECT_EQ(helper.journal().read(fixture.transactionID)->reason, c.reason);
        }
        // The refusal is journaled, so asking later gives the same final state as the first reply.
        EXPECT_EQ(fixture.query(helper).state, c.state);
        EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
        EXPECT_EQ(treeSnapshot(fixture.targetPath()), before);
        // The stage and the installed version are restored for the next case.
        sf::writeFile(fixture.stage.root + "/.updrover_artifact.zip", fixture.stage.artifact);
        sf::writeFile(fixture.stage.appPath() + "/Contents/Resources/version.txt", "new\n");
        // Undoes the cases that installed another version; the request of the next case is again
        // an update from 2.0.0.
        sf::writeFile(fixture.targetPath() + "/Contents/Info.plist", InstallFixture::info("2.0.0", "200"));
    }
}

// The signature, the digests and the stage folder agree with each other here; the mismatch shows
// only when the unpacked content is compared with them.
TEST_F(InstallHelperEngineTest, AnArtifactWhoseContentIsNotTheVerifiedBundleIsRefused)
{
    // Signed and sealed, but the ZIP holds another executable than the stage shows.
    InstallFixture other;
    // A copy of the new files with another executable. It goes into the archive alone, while the
    // stage keeps showing the original.
    QList<std::pair<QByteArray, QByteArray>> zipped = other.newFiles;
    zipped[1].second = "#!something else\n";
    other.buildStage(zipped);
    other.startCaller();
    auto helper = other.engine();
    const updroverkit::InstallTransactionStatus status = HelperProtocolMessages::parseTransactionStatus(
        helper->handle("prepareInstall", other.request()), other.transactionID, helperIdentity);
    EXPECT_EQ(status.state, InstallTransactionState::rolledBack);
    // The request is refused while it is being prepared, so the foreign executable never becomes a
    // prepared bundle that could be committed.
    EXPECT_EQ(helper->journal().read(other.transactionID)->reason, "stageInvalid: Staged update inventory changed.");
    EXPECT_FALSE(QFileInfo::exists(other.workPath()));
}

// The artifact passes the checks on its bytes, as they are the ones that were sealed, and fails
// when it is unpacked.
TEST_F(InstallHelperEngineTest, AnArtifactThatIsNoZipIsRefused)
{
    // Signed and sealed, but the artifact's bytes are no archive at all.
    InstallFixture other;
    // The second argument replaces the archive's bytes; the files shown in the stage stay as they
    // are.
    other.buildStage(other.newFiles, QByteArray("this is not a zip archive\n"));
    other.startCaller();
    auto helper = other.engine();
    const updroverkit::InstallTransactionStatus status = HelperProtocolMessages::parseTransactionStatus(
        helper->handle("prepareInstall", other.request()), other.transactionID, helperIdentity);
    EXPECT_EQ(status.state, InstallTransactionState::rolledBack);
    // Only the start of the reason is compared; the text after it is left open.
    EXPECT_TRUE(helper->journal().read(other.transactionID)->reason.startsWith("artifactUnpackFailed"));
    EXPECT_FALSE(QFileInfo::exists(other.workPath()));
}

// A document nested far deeper than any command (170,000 levels in under a megabyte)
// is refused while it is read, by every operation: nothing walks it recursively, and
// nothing is journaled.
TEST_F(InstallHelperEngineTest, DeeplyNestedDocumentsAreRefusedBeforeAnyWalkOverThem)
{
    // One level of the object form takes five bytes to open and one to close, so it has 6 *
    // 170,000 + 1 = 1,020,001 bytes. The list form has 340,000.
    constexpr int depth = 170'000;
    const QByteArray objects = QByteArray("{\"a\":").repeated(depth) + "1" + QByteArray("}").repeated(depth);
    const QByteArray lists = QByteArray("[").repeated(depth) + QByteArray("]").repeated(depth);
    struct Case {
        const char *operation;
        const char *refusal;
    };
    // Preparation names its refusal differently from the other commands, so each operation carries
    // the code it must answer with.
    const Case cases[] = {
        {"prepareInstall", "invalidRequest"},      {"commitAfterExit", "invalidCommand"},
        {"cancelReservation", "invalidCommand"},   {"queryTransaction", "invalidCommand"},
        {"recoverPendingInstall", "invalidCommand"}, {"terminateForRecoverySmoke", "invalidCommand"},
    };
    auto helper = fixture.engine();
    for (const Case &c : cases) {
        for (const QByteArray &payload : {objects, lists}) {
            // The first bytes of the payload are enough to tell objects from lists in a failure
            // message.
            SCOPED_TRACE(std::string(c.operation) + " " + payload.left(12).toStdString());
            // The exact reply is compared. It is an error document and not a status, because
            // nothing in the payload was accepted as a transaction.
            EXPECT_EQ(helper->handle(c.operation, payload),
                      QByteArray(R"({"error":")") + c.refusal + R"(","protocolVersion":1})");
        }
    }
    // Hidden files are listed as well, so a temporary file left behind would be found too.
    EXPECT_TRUE(QDir(helper->journal().directory()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// A journal at its bound makes room from its oldest settled transactions; one full of
// unsettled transactions refuses the request and keeps nothing of it.
TEST_F(InstallHelperEngineTest, AFullJournalMakesRoomFromItsOldestSettledTransactionsOrRefuses)
{
    // The two rounds differ only in the state of the records that fill the journal: the first
    // state is settled and may give way, the second is not.
    for (const QString state : {"rolledBack", "prepared"}) {
        SCOPED_TRACE(state.toStdString());
        QTemporaryDir folder;
        // Each round fills a folder of its own, so the records of the first do not count in the
        // second.
        const InstallJournal journal(folder.filePath("journal"));
        QStringList filled;
        // Fills the journal exactly to its bound, so the next transaction is the first one too
        // many.
        for (int index = 0; index < maximumJournaledTransactions; ++index) {
            TransactionRecord record;
            record.transactionID = updrover::shared::newUuidV4Text();
            record.state = state;
            journal.write(record);
            filled.append(record.transactionID);
        }
        InstallHelperSettings settings = fixture.settings();
        InstallHelperEngine helper(settings, journal);
        fixture.transactionID = updrover::shared::newUuidV4Text();
        const QByteArray reply = helper.handle("prepareInstall", fixture.request());
        // The bound holds in both rounds, whether the request was accepted or refused.
        EXPECT_LE(journal.transactions().size(), maximumJournaledTransactions);
        if (state == u"rolledBack") {
            EXPECT_TRUE(reply.contains("readyToken")) << reply.toStdString();
            // One settled transaction made room (by its record's age; the clock's
            // granularity may give several the same).
            const auto kept = std::count_if(filled.cbegin(), filled.cend(),
                                            [&](const QString &id) { return journal.read(id).has_value(); });
            // Exactly one old record is gone and the new transaction has its place. Removing more
            // would forget outcomes that someone might still ask for.
            EXPECT_EQ(kept, maximumJournaledTransactions - 1);
            // The reservation is not used any further, so it is given up before the folder goes
            // away.
            helper.abandonPreparedTransaction();
        } else {
            EXPECT_EQ(reply, R"({"error":"journalFull","protocolVersion":1})");
            // The pattern matches every file whose name starts with the refused ID, so files
            // beside the record count as well.
            EXPECT_TRUE(QDir(journal.directory()).entryList({fixture.transactionID + "*"}, QDir::Files).isEmpty());
        }
    }
}

// Root's daemon answers for its requester's transactions alone: another user's, whose
// identifier anyone may see beside the bundle, is refused by every command.
TEST_F(InstallHelperEngineTest, AnotherUsersTransactionIsRefusedByRootsDaemon)
{
    auto owner = fixture.engine();
    prepare(*owner);
    TransactionRecord record = *owner->journal().read(fixture.transactionID);
    // Only the user changes; the record otherwise stays a valid reservation with its work folder,
    // so a refusal points to the user.
    record.requesterUserID = std::int64_t(::geteuid()) + 1;
    owner->journal().write(record);

    InstallHelperSettings settings = fixture.settings();
    // Names the user this engine works for. The record now belongs to the next user ID, so the two
    // do not match.
    settings.stageOwner = ::geteuid();
    // Both engines use the same journal, so the other one does find the record and has to refuse
    // it for its owner, not because it is unknown.
    InstallHelperEngine other(settings, owner->journal());
    // Put together by hand, with the digest and the expiry from the record, because the commit and
    // cancel commands are built from a reservation.
    updroverkit::InstallReservationResponseV1 reservation;
    reservation.transactionID = fixture.transactionID;
    reservation.journalSHA256 = record.journalSHA256;
    reservation.helperEndpointIdentitySHA256 = helperIdentity;
    reservation.readyToken = QString(43, u't');
    reservation.expiresAtUnixMilliseconds = record.expiresAtUnixMilliseconds;
    const std::pair<const char *, QByteArray> commands[] = {
        {"queryTransaction", fixture.statusCommand("queryTransaction")},
        {"recoverPendingInstall", fixture.statusCommand("recoverPendingInstall")},
        {"commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation)},
        {"cancelReservation", HelperProtocolMessages::commandData("cancelReservation", reservation)},
    };
    for (const auto &[operation, command] : commands) {
        SCOPED_TRACE(operation);
        // The origin is the very process that made the reservation. Even that does not help when
        // the transaction belongs to another user.
        EXPECT_TRUE(other.handle(operation, command, fixture.callerOrigin()).startsWith(R"({"error":")"));
    }
    // These two clear up without being asked by a command. They too must pass over another user's
    // transaction, so the record and the folder are looked at after both.
    other.abandonUncommitted(fixture.transactionID);
    other.settleAbandonedTransactions();
    EXPECT_EQ(owner->journal().read(fixture.transactionID)->state, "prepared");
    EXPECT_TRUE(QFileInfo::exists(fixture.workPath()));
}

// What cannot be read as a request is answered with an error document alone: without an accepted
// request there is no transaction to journal.
TEST_F(InstallHelperEngineTest, DocumentsThatAreNoRequestAreRefusedWithoutAJournalEntry)
{
    auto helper = fixture.engine();
    const QByteArray request = fixture.request();
    QByteArray spaced = request;
    // Puts a space after each key, as in {"a": 1} for {"a":1}. The meaning is the same but the
    // bytes are no longer canonical, and the helper accepts the canonical form only.
    spaced.replace("\":", "\": ");
    for (const QByteArray &payload : {QByteArray(), QByteArray("{}"), QByteArray("[1]"), spaced}) {
        EXPECT_EQ(helper->handle("prepareInstall", payload),
                  R"({"error":"invalidRequest","protocolVersion":1})");
    }
    // The spaced document did contain this ID, so the check shows that it was refused before
    // anything was recorded under it.
    EXPECT_FALSE(helper->journal().read(fixture.transactionID).has_value());
    // A transaction is prepared once.
    prepare(*helper);
    // The same bytes would have been accepted a moment ago; only the entry made by prepare() turns
    // them into a duplicate.
    EXPECT_EQ(helper->handle("prepareInstall", request), R"({"error":"duplicateTransaction","protocolVersion":1})");
    // The operation's name is checked even with a valid request as payload.
    EXPECT_EQ(helper->handle("installEverything", request), R"({"error":"unknownOperation","protocolVersion":1})");
    // Status commands for another policy.
    EXPECT_EQ(helper->handle("queryTransaction",
                             HelperProtocolMessages::statusCommandData("queryTransaction", "com.other.policy",
                                                                       fixture.transactionID)),
              R"({"error":"invalidCommand","protocolVersion":1})");
}

} // namespace
} // namespace qv::installhelper::test

/*
 * Runs the install-helper transport over fakes and compares the order of its effects with expected
 * event lists. The fake launcher, installer and exchange, together with the two pause callbacks,
 * write to one shared timeline. A test scripts the replies, calls the transport, and takes the
 * timeline, which also empties it for the next step. A request reaches the helper in one of two
 * ways: through a one-shot child that is sent frames and read from, or through a registered daemon
 * behind the exchange. The tests fix which way is chosen, how registration and polling repeat, and
 * which replies are refused.
 */
#include "packages/updrover/macos/UpdroverKit/packaged_mac_install_helper_transport.h"
#include "packages/updrover/macos/UpdroverKit/test/helper/helper_test_fakes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace qv::updroverkit::test {
namespace {

using Policy = MacPrivilegedEndpointPolicy;

// A transport over the fakes; every pause lands in the timeline.
class TransportFixture : public ::testing::Test {
protected:
    // Builds a new transport on each call over the same fakes, so scripted replies and logged
    // events carry over from one transport to the next. The privilege rule is replaced by a
    // constant, which lets a test choose the route without preparing folders or a realistic
    // request.
    std::shared_ptr<PackagedMacInstallHelperTransport> transport(bool privileged = false, bool forced = false,
                                                                 std::optional<QString> policy = QStringLiteral("com.quorvane.install-policy"))
    {
        // The 3 goes with the 2 s pause between registrations and the 150 with the 0.1 s pause
        // between health polls. Both pauses just log, so a case that uses up its 150 polls does
        // not wait 15 s.
        return std::make_shared<PackagedMacInstallHelperTransport>(
            QUrl::fromLocalFile("/Applications/Quorvane.app/Contents/Helpers/UpdroverInstallHelper"), policy, launcher,
            authenticator, installer, exchange, [privileged](const QByteArray &) { return privileged; }, forced, 3,
            [this] { timeline->append(QStringLiteral("pause 2s")); }, 150,
            [this] { timeline->append(QStringLiteral("pause 0.1s")); });
    }

    // The events are copied before the list is cleared, because the fakes hold the same list
    // through a shared pointer. Clearing it in place keeps them writing where the next call will
    // look.
    QStringList take()
    {
        const QStringList events = *timeline;
        timeline->clear();
        return events;
    }

    // Has to stay the first member: the launcher, installer and exchange below receive this
    // pointer in their own initialisers, and members are initialised in order of declaration.
    Timeline timeline = std::make_shared<QStringList>();
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>(timeline);
    // Gets no timeline, so identity checks do not show up in the expected routes.
    std::shared_ptr<FakeAuthenticator> authenticator = std::make_shared<FakeAuthenticator>();
    std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>(timeline);
    std::shared_ptr<FakeExchange> exchange = std::make_shared<FakeExchange>(timeline);
};

TEST(PackagedTransportPrivilegeRule, WhichRequestsNeedTheDaemon)
{
    QTemporaryDir writable;
    QTemporaryDir locked;
    ::chmod(QFile::encodeName(locked.path()).constData(), 0500);
    // Root may write to a folder whatever its mode bits say, so the case with the locked folder is
    // added just when the write check really fails.
    const bool canTestLocked = ::access(QFile::encodeName(locked.path()).constData(), W_OK) != 0;
    // The extra text goes in front of the target member and so has to end with a comma. The three
    // values are filled in by one call, so a percent sign inside a path is not taken for a
    // placeholder.
    const auto request = [](const QString &targetClass, const QString &pathHint, const QString &extra = {}) {
        return QStringLiteral(R"({%1"target":{"class":"%2","pathHint":"%3"}})").arg(extra, targetClass, pathHint).toUtf8();
    };
    const QString inWritable = writable.path() + "/Quorvane.app";
    const QString inLocked = locked.path() + "/Quorvane.app";
    const QString pkg = QStringLiteral(R"("provider":"macosInstaller","strategy":"verifiedInstallerHandoff",)");
    struct Case {
        const char *name;
        QByteArray request;
        bool privileged;
    };
    // Malformed requests have to give a plain false instead of an error. In the row whose class is
    // a number the path lies in the locked folder, so the false does not come from a writable
    // parent.
    QList<Case> cases{
        {"application bundle, writable parent", request("applicationBundle", inWritable), false},
        {"path hint not absolute", request("applicationBundle", "Applications/Quorvane.app"), false},
        {"system package, writable parent", request("systemPackage", inWritable), true},
        {"protected application", request("protectedApplication", inWritable), true},
        {"installer hand-off", request("applicationBundle", inWritable, pkg), true},
        {"installer hand-off without a target", R"({"provider":"macosInstaller","strategy":"verifiedInstallerHandoff"})", false},
        {"empty target", R"({"target":{}})", false},
        {"class not text", QStringLiteral(R"({"target":{"class":1,"pathHint":"%1"}})").arg(inLocked).toUtf8(), false},
        {"not JSON", "not json", false},
        {"a list", "[]", false},
    };
    // Compared with the first row just the parent folder differs. The bundle itself exists in
    // neither folder, so the answer depends on whether the parent can be written to.
    if (canTestLocked) {
        cases.append({"application bundle, parent not writable", request("applicationBundle", inLocked), true});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PackagedMacInstallHelperTransport::defaultPrivilegeRequired(c.request), c.privileged);
    }
    ::chmod(QFile::encodeName(locked.path()).constData(), 0700);
}

// Where a query or a recovery goes, in order of the conditions that decide it.
TEST_F(TransportFixture, QueryAndRecoveryRouting)
{
    // A row sets the conditions that compete for the route; the route lists the events expected
    // from the query or recovery alone, without those of an earlier prepare.
    struct Case {
        const char *name;
        bool recovery;
        Policy policy;
        bool forced;
        bool preparedByDaemon;
        bool oneShotAnswers;
        QStringList route;
    };
    // Neither daemon route holds an install event: the existing route starts with a health check,
    // the refreshing one with a validation that succeeds and so needs no registration.
    const QStringList daemonExisting{"send health", "exchange queryTransaction"};
    const QStringList daemonRefresh{"validate", "exchange queryTransaction"};
    const QStringList oneShot{"launch --one-shot-recovery", "write", "read", "closeInput"};
    // The list is taken by value because replaceInStrings edits in place; the query rows still
    // need the original names.
    const auto recover = [](QStringList route) {
        return route.replaceInStrings("queryTransaction", "recoverPendingInstall");
    };
    // The early rows switch on several conditions at once to show which one wins: existing only
    // beats forced, and forced beats a daemon that prepared the install. After such a prepare a
    // query uses the running daemon while a recovery validates it first. When the one-shot child
    // fails, its four events come first and the daemon's two follow, six in all.
    const QList<Case> cases{
        {"query, existing only", false, Policy::existingOnly, true, true, true, daemonExisting},
        {"recovery, existing only", true, Policy::existingOnly, true, true, true, recover(daemonExisting)},
        {"query, forced", false, Policy::refresh, true, true, true, daemonRefresh},
        {"recovery, forced", true, Policy::refresh, true, true, true, recover(daemonRefresh)},
        {"query, prepared by the daemon", false, Policy::refresh, false, true, true, daemonExisting},
        {"recovery, prepared by the daemon", true, Policy::refresh, false, true, true, recover(daemonRefresh)},
        {"query, one-shot answers", false, Policy::refresh, false, false, true, oneShot},
        {"recovery, one-shot answers", true, Policy::refresh, false, false, true, oneShot},
        {"query, one-shot fails", false, Policy::refresh, false, false, false, oneShot + daemonExisting},
        {"recovery, one-shot fails", true, Policy::refresh, false, false, false, oneShot + recover(daemonRefresh)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        exchange->replies.clear();
        exchange->replies["queryTransaction"] = {FakeExchange::answer(statusReply())};
        exchange->replies["recoverPendingInstall"] = {FakeExchange::answer(recoveryReply())};
        exchange->replies["prepareInstall"] = {FakeExchange::answer(reservationReply())};
        // The prepare and the later query have to use the same transport, since it is the
        // transport that remembers that the daemon made the reservation. The constant true sends
        // that prepare to the daemon.
        const auto subject = transport(true, c.forced);
        if (c.preparedByDaemon) {
            subject->prepareInstall("{}", transactionID);
        }
        // Rows that go to the daemon leave their child unused, so old children are dropped before
        // this row's child is added.
        launcher->sessions.clear();
        // The reply "{ }" arrives but is not accepted as a status, so the row tests the move to
        // the daemon after a bad answer, not after a failed launch.
        launcher->add({c.oneShotAnswers ? (c.recovery ? recoveryReply() : statusReply()) : QByteArray("{ }")});
        // Throws away the events of the prepare, so that the comparison below sees just the query
        // or recovery.
        take();
        const auto outcome = c.recovery ? subject->recoverPendingInstall(transactionID, c.policy)
                                        : subject->queryTransaction(transactionID, c.policy);
        EXPECT_EQ(outcomeName(outcome), "success");
        EXPECT_EQ(take(), c.route);
        if (outcome.isSuccess()) {
            EXPECT_EQ(outcome.value().state, InstallTransactionState::completed);
            EXPECT_EQ(outcome.value().helperEndpointIdentitySHA256, identityA);
        }
    }
}

TEST_F(TransportFixture, RecoveryWithoutAPolicyIdentifierSkipsTheChild)
{
    const auto subject = transport(false, false, std::nullopt);
    // This child would give a good answer, so the missing launch event shows that the child was
    // not tried at all, not that it was tried and failed.
    launcher->add({recoveryReply()});
    EXPECT_EQ(outcomeName(subject->recoverPendingInstall(transactionID, Policy::refresh)), "invalidResponse");
    EXPECT_FALSE(take().contains("launch --one-shot-recovery"));
}

// Registration is tried three times, 2 s apart, and only after an unavailable endpoint;
// a registered daemon is then polled up to 150 times, 0.1 s apart.
TEST_F(TransportFixture, RegistrationRetriesAndTheActivationPoll)
{
    const auto repeat = [](int times, const QStringList &events) {
        QStringList all;
        for (int i = 0; i < times; ++i) {
            all += events;
        }
        return all;
    };
    // Failures and health answers are used up in order, one per try. Once the failures run out the
    // next registration succeeds, and once the health answers run out the daemon counts as
    // unavailable.
    struct Case {
        const char *name;
        MacInstallOperationOutcome<QString> validation;
        std::deque<ClientCode> installFailures;
        std::deque<FakeExchange::Health> health;
        QString outcome;
        QStringList route;
    };
    const auto unavailable = MacInstallOperationOutcome<QString>::endpointUnavailable();
    // Pauses fall between tries, not after the last one: three registrations have two pauses, and
    // one health check plus 149 repeats makes 150 checks with 149 pauses. An identity that differs
    // from the helper's leads to a registration when validation reports it, but ends the call when
    // the newly registered daemon states it.
    const QList<Case> cases{
        {"three failed registrations",
         unavailable,
         {ClientCode::endpointUnavailable, ClientCode::endpointUnavailable, ClientCode::endpointUnavailable},
         {},
         "endpointUnavailable",
         {"validate", "install", "pause 2s", "install", "pause 2s", "install"}},
        {"approval needed at once",
         unavailable,
         {ClientCode::privilegedHelperApprovalRequired},
         {},
         "privilegedHelperApprovalRequired",
         {"validate", "install"}},
        {"another failure is no retry", unavailable, {ClientCode::invalidReservationResponse}, {}, "invalidResponse",
         {"validate", "install"}},
        {"second registration, daemon answers on the third poll",
         unavailable,
         {ClientCode::endpointUnavailable},
         {FakeExchange::Health::endpointUnavailable(), FakeExchange::Health::endpointUnavailable(), FakeExchange::healthy()},
         "success",
         QStringList{"validate", "install", "pause 2s", "install", "send health", "pause 0.1s", "send health", "pause 0.1s",
                     "send health"}},
        {"registered daemon never answers",
         unavailable,
         {},
         {},
         "endpointUnavailable",
         QStringList{"validate", "install", "send health"} + repeat(149, {"pause 0.1s", "send health"})},
        {"daemon with another identity is registered anew",
         MacInstallOperationOutcome<QString>::success(identityB),
         {},
         {FakeExchange::healthy()},
         "success",
         {"validate", "install", "send health"}},
        {"registered daemon answers with another identity",
         unavailable,
         {},
         {FakeExchange::healthy(identityB)},
         "invalidResponse",
         {"validate", "install", "send health"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        exchange->validation = c.validation;
        installer->failures = c.installFailures;
        exchange->health = c.health;
        take();
        // A new transport for each row keeps one row's outcome from affecting the next; the fakes
        // are shared and are therefore scripted again above.
        EXPECT_EQ(outcomeName(transport()->privilegedEndpointForSmoke(Policy::refresh)), c.outcome);
        EXPECT_EQ(take(), c.route);
    }
}

// Shows how far each policy goes when no daemon answers: refreshing a mismatch stops after the
// validation, with neither a registration nor a poll, because there is no other identity to
// replace.
TEST_F(TransportFixture, EndpointPoliciesWithoutAnAnsweringDaemon)
{
    exchange->validation = MacInstallOperationOutcome<QString>::endpointUnavailable();
    exchange->health = {};
    EXPECT_EQ(outcomeName(transport()->privilegedEndpointForSmoke(Policy::refreshMismatched)), "endpointUnavailable");
    EXPECT_EQ(take(), QStringList{"validate"});

    // Existing only never registers: 150 polls with 149 pauses between them.
    EXPECT_EQ(outcomeName(transport()->queryTransaction(transactionID, Policy::existingOnly)), "endpointUnavailable");
    const QStringList route = take();
    EXPECT_EQ(route.count("send health"), 150);
    EXPECT_EQ(route.count("pause 0.1s"), 149);
    EXPECT_FALSE(route.contains("install"));

    // The helper file itself now fails authentication, which is reported as an invalid response
    // even though the policy would allow a registration.
    authenticator->failFile = true;
    EXPECT_EQ(outcomeName(transport()->privilegedEndpointForSmoke(Policy::refresh)), "invalidResponse");
}

// A status nobody could give names why each way failed: the helper's own answer, then
// root's daemon's, with the last thing the daemon's socket said.
TEST_F(TransportFixture, AStatusNobodyCouldGiveSaysWhyEachWayFailed)
{
    // The same text is given to the validation and to one scripted poll, and it still has to be in
    // the reason after 150 tries.
    const QString socket = QStringLiteral("nobody listens at /run/quorvane-install-helper/x.47110.sock");
    exchange->validation = MacInstallOperationOutcome<QString>::endpointUnavailable(socket);
    exchange->health = {FakeExchange::Health::endpointUnavailable(socket)};
    // The child's unusable reply comes first and supplies the first half of the reason; the daemon
    // is asked afterwards and supplies the second half.
    launcher->add({QByteArray("{ }")});
    const auto outcome = transport(true)->queryTransaction(transactionID, Policy::refresh);
    EXPECT_EQ(outcomeName(outcome), "endpointUnavailable");
    for (const QString &part : {QStringLiteral("the helper could not tell ("), QStringLiteral("root's daemon: no daemon answered in 150 tries"),
                                socket}) {
        EXPECT_TRUE(outcome.reason().contains(part)) << outcome.reason().toStdString();
    }
    try {
        failInstallClient(outcome);
    } catch (const MacInstallClientError &error) {
        EXPECT_EQ(error.code(), MacInstallClientError::Code::endpointUnavailable);
        // The exception text is the code's name, a colon and the outcome's reason word for word,
        // so the explanation is not lost when an outcome becomes an exception.
        EXPECT_EQ(QString::fromUtf8(error.what()), "MacInstallClientError.endpointUnavailable: " + outcome.reason());
    }
}

TEST_F(TransportFixture, ADaemonReadIsRetriedWhileTheDaemonComesBack)
{
    // The first exchange fails after a good health check. The transport then pauses, checks health
    // again and repeats the query, which takes the second reply.
    exchange->replies["queryTransaction"] = {FakeExchange::Reply::endpointUnavailable(),
                                             FakeExchange::answer(statusReply())};
    EXPECT_EQ(outcomeName(transport()->queryTransaction(transactionID, Policy::existingOnly)), "success");
    // The extra parentheses are needed because the preprocessor would split the braced list at its
    // commas and pass too many arguments to the macro.
    EXPECT_EQ(take(), (QStringList{"send health", "exchange queryTransaction", "pause 0.1s", "send health",
                                   "exchange queryTransaction"}));

    // A daemon that states another identity in its reply is not trusted.
    exchange->replies["queryTransaction"] = {FakeExchange::answer(statusReply(), identityB)};
    EXPECT_EQ(outcomeName(transport()->queryTransaction(transactionID, Policy::existingOnly)), "invalidResponse");
}

// One child serves the whole life of a reservation: its first reply answers the prepare and its
// second the commit.
TEST_F(TransportFixture, OneShotPrepareCommitAndCancel)
{
    const auto subject = transport();
    const auto child = launcher->add({reservationReply(), reservationReply()});
    const InstallReservationResponseV1 reservation = subject->prepareInstall("{\"request\":1}", transactionID);
    EXPECT_EQ(reservation.readyToken, readyToken);
    // There is no closeInput yet. The child has to stay open between the two calls, because the
    // commit is written to the same process that made the reservation.
    EXPECT_EQ(take(), (QStringList{"launch --one-shot-service", "write", "read"}));
    EXPECT_EQ(child->written, QByteArrayList{"{\"request\":1}"});

    const InstallTransactionStatus status = subject->commitAfterExit(transactionID, readyToken);
    // The child answers the commit by repeating the reservation; the transport itself turns that
    // into the commitAccepted status.
    EXPECT_EQ(status, (InstallTransactionStatus{transactionID, InstallTransactionState::commitAccepted,
                                                InstallTransactionResultCode::accepted, "", journalDigest, identityA}));
    EXPECT_EQ(take(), (QStringList{"write", "read", "closeInput"}));
    // Frame 0 was the caller's request, passed on byte for byte. Frame 1 is built by the transport
    // and names the helper identity it is meant for.
    EXPECT_TRUE(child->written[1].startsWith(R"({"helperEndpointIdentitySha256":)"));
    EXPECT_TRUE(child->written[1].contains(R"("operation":"commitAfterExit")"));
    // The first commit used up the reservation, so the same identifier and token are refused the
    // second time.
    EXPECT_EQ(clientOutcome([&] { subject->commitAfterExit(transactionID, readyToken); }), "inactiveReservation");

    launcher->add({reservationReply(otherTransactionID), cancellationReply(otherTransactionID)});
    subject->prepareInstall("{}", otherTransactionID);
    EXPECT_EQ(subject->cancelReservation(otherTransactionID, readyToken).state, InstallTransactionState::cancelled);
}

TEST_F(TransportFixture, OneShotFailuresCloseTheChildsInput)
{
    // A reply is either bytes to hand back or a code with which the read fails. The number of
    // written frames tells whether the request had already left when the failure was noticed.
    struct Case {
        const char *name;
        std::function<void()> arrange;
        std::deque<std::variant<QByteArray, ClientCode>> replies;
        QString outcome;
        int framesWritten;
    };
    // The running child is checked before anything is written, so a wrong or unknown identity
    // leaves 0 frames; faults in the reply show up after 1 frame. The added space in ": 1," leaves
    // the JSON values unchanged, yet the reply is refused because its bytes are not the canonical
    // form.
    const QList<Case> cases{
        {"running child has another identity", [&] { authenticator->running = identityB; }, {reservationReply()},
         "invalidReservationResponse", 0},
        {"running child cannot be authenticated", [&] { authenticator->failRunning = true; }, {reservationReply()},
         "endpointUnavailable", 0},
        {"reservation states another identity", [] {}, {reservationReply(transactionID, identityB)},
         "invalidReservationResponse", 1},
        {"reply not canonical", [] {}, {reservationReply().replace(":1,", ": 1,")}, "invalidReservationResponse", 1},
        {"reservation for another transaction", [] {}, {reservationReply(otherTransactionID)}, "invalidReservationResponse", 1},
        {"child does not answer in time", [] {}, {ClientCode::endpointUnavailable}, "endpointUnavailable", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The authenticator is shared by the rows, so the changes made by an earlier row are
        // undone before this row makes its own.
        authenticator->running = identityA;
        authenticator->failRunning = false;
        c.arrange();
        const auto child = launcher->add(c.replies);
        EXPECT_EQ(clientOutcome([&] { transport()->prepareInstall("{}", transactionID); }), c.outcome);
        EXPECT_TRUE(child->inputClosed);
        EXPECT_EQ(child->written.size(), c.framesWritten);
    }
    // No child has been added for this call, so the launch itself fails, which the caller sees as
    // an unavailable endpoint.
    EXPECT_EQ(clientOutcome([&] { transport()->prepareInstall("{}", transactionID); }), "endpointUnavailable");
}

TEST_F(TransportFixture, ReservationsAreTakenOnceAndMustMatch)
{
    const auto subject = transport();
    const auto first = launcher->add({reservationReply(), reservationReply()});
    subject->prepareInstall("{}", transactionID);

    // A second prepare for the open identifier is refused even with a valid reservation;
    // the first stays committable.
    const auto second = launcher->add({reservationReply()});
    EXPECT_EQ(clientOutcome([&] { subject->prepareInstall("{}", transactionID); }), "invalidReservationResponse");
    // The child started for the refused prepare is closed, while the first child stays open and
    // can still answer the commit below.
    EXPECT_TRUE(second->inputClosed);
    EXPECT_EQ(subject->commitAfterExit(transactionID, readyToken).state, InstallTransactionState::commitAccepted);

    // A wrong token ends the reservation on this side.
    launcher->add({reservationReply(otherTransactionID)});
    subject->prepareInstall("{}", otherTransactionID);
    EXPECT_EQ(clientOutcome([&] { subject->commitAfterExit(otherTransactionID, QString(43, u'X')); }), "inactiveReservation");
    // The right token comes too late: the call with the wrong one has already removed the
    // reservation, so guesses cannot be repeated.
    EXPECT_EQ(clientOutcome([&] { subject->commitAfterExit(otherTransactionID, readyToken); }), "inactiveReservation");

    // A commit reply must repeat the reservation exactly.
    const auto third = launcher->add({reservationReply(), reservationReply(transactionID, identityA, 1900000000001)});
    // The identifier can be used again because the successful commit above ended its earlier
    // reservation.
    subject->prepareInstall("{}", transactionID);
    EXPECT_EQ(clientOutcome([&] { subject->commitAfterExit(transactionID, readyToken); }), "invalidReservationResponse");
    EXPECT_TRUE(third->inputClosed);
}

// Covers the same life of a reservation as the one-shot test, but through the daemon: each step is
// an exchange, and no child is launched.
TEST_F(TransportFixture, PrivilegedPrepareCommitAndCancel)
{
    const auto subject = transport(true);
    exchange->replies["prepareInstall"] = {FakeExchange::answer(reservationReply())};
    exchange->replies["commitAfterExit"] = {FakeExchange::answer(reservationReply())};
    subject->prepareInstall("{}", transactionID);
    EXPECT_EQ(take(), (QStringList{"validate", "exchange prepareInstall"}));
    EXPECT_EQ(subject->commitAfterExit(transactionID, readyToken).state, InstallTransactionState::commitAccepted);

    // A reservation the daemon made is found by the daemon after a query, without registering.
    take();
    exchange->replies["queryTransaction"] = {FakeExchange::answer(statusReply())};
    EXPECT_EQ(outcomeName(subject->queryTransaction(transactionID, Policy::refresh)), "success");
    EXPECT_FALSE(take().contains("install"));

    struct Case {
        const char *name;
        FakeExchange::Reply prepare;
        QString outcome;
    };
    // An identity is stated in two places, by the daemon's reply and by the reservation inside it.
    // The last two rows change one of them at a time, and either mismatch is enough for a refusal.
    const QList<Case> cases{
        {"daemon unreachable", FakeExchange::Reply::endpointUnavailable(), "endpointUnavailable"},
        {"daemon needs approval", FakeExchange::Reply::privilegedHelperApprovalRequired(), "privilegedHelperApprovalRequired"},
        {"reply from another identity", FakeExchange::answer(reservationReply(), identityB), "invalidReservationResponse"},
        {"reservation of another identity", FakeExchange::answer(reservationReply(transactionID, identityB)),
         "invalidReservationResponse"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        exchange->replies["prepareInstall"] = {c.prepare};
        // The failures happen in transports of their own, so the identifier is still free when the
        // subject prepares with it below.
        EXPECT_EQ(clientOutcome([&] { transport(true)->prepareInstall("{}", otherTransactionID); }), c.outcome);
    }

    exchange->replies["prepareInstall"] = {FakeExchange::answer(reservationReply(otherTransactionID))};
    exchange->replies["cancelReservation"] = {FakeExchange::answer(cancellationReply(otherTransactionID))};
    subject->prepareInstall("{}", otherTransactionID);
    EXPECT_EQ(subject->cancelReservation(otherTransactionID, readyToken).state, InstallTransactionState::cancelled);
}

TEST_F(TransportFixture, TheEndpointMustBeAnExecutableGenuineHelper)
{
    QTemporaryDir dir;
    const QString helper = dir.path() + "/UpdroverInstallHelper";
    // Uses a path in a temporary folder because these checks look at the file on disk. The
    // remaining constructor arguments keep their defaults, as validating the endpoint does not
    // involve retries.
    const auto at = [&](bool privileged = false) {
        return std::make_shared<PackagedMacInstallHelperTransport>(QUrl::fromLocalFile(helper), std::nullopt, launcher,
                                                                   authenticator, installer, exchange,
                                                                   [privileged](const QByteArray &) { return privileged; });
    };
    EXPECT_EQ(clientOutcome([&] { at()->validateEndpoint(); }), "endpointUnavailable");
    // An empty file is enough, since the fake authenticator and not the content decides whether
    // the helper is genuine. The steps then add one condition at a time: missing, present,
    // executable, rejected by the authenticator.
    QFile file(helper);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(clientOutcome([&] { at()->validateEndpoint(); }), "endpointUnavailable");
    file.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_EQ(clientOutcome([&] { at()->validateEndpoint(); }), "ok");
    authenticator->failFile = true;
    EXPECT_EQ(clientOutcome([&] { at()->validateEndpoint(); }), "endpointUnavailable");
}

} // namespace
} // namespace qv::updroverkit::test

/*
 * Drives the install client through a scripted transport and checks which answers it accepts, how
 * it names each failure and which calls it sends. The fixture builds a stage, and helper() makes a
 * new client around the transport the fixture holds at that moment, so a test scripts the
 * transport first and then calls. Whatever passes from one step to the next therefore lives in the
 * reservation object or in the transport, not in a client. The transport logs calls in order, so a
 * test can also prove that nothing was sent. The staging checks are static and need no transport.
 */
#include "packages/updrover/macos/UpdroverKit/mac_install_helper.h"
#include "packages/updrover/macos/UpdroverKit/test/helper/helper_test_fakes.h"
#include "packages/updrover/macos/UpdroverKit/test/install_kit_fixture.h"

#include <gtest/gtest.h>

namespace qv::updroverkit::test {
namespace {

// The initialiser is positional, so it has to follow the field order of MacInstallRequestEvidence.
// Two neighbouring strings swapped by mistake would still compile.
MacInstallRequestEvidence fixedEvidence()
{
    return {"com.quorvane.install-policy", "com.quorvane.app", "macos:1700000000:123456", QString(64, u'e'),
            R"(identifier "com.quorvane.app")", "applicationBundle", "Contents/MacOS/quorvane", "2.0.0", 200,
            QString(64, u'c'), QString(64, u'e'), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"};
}

// Ignores the target, so the request evidence is the same in every test and does not depend on an
// installed application.
class FixedEvidence final : public MacInstallRequestEvidenceBuilding {
public:
    MacInstallRequestEvidence build(const MacInstallTarget &) const override { return fixedEvidence(); }
};

// The transport as the client sees it: scripted answers, every call recorded.
class ScriptedTransport final : public MacInstallHelperTransport {
public:
    void validateEndpoint() override { calls.append("validateEndpoint"); }
    InstallReservationResponseV1 prepareInstall(const QByteArray &request, const QString &) override
    {
        // Both the call and the request are recorded before the scripted error is thrown. Tests
        // can then tell a client that refused by itself from one whose transport failed.
        calls.append("prepareInstall");
        requests.append(request);
        if (prepareError) {
            throw MacInstallClientError(*prepareError);
        }
        return reservation;
    }
    InstallTransactionStatus commitAfterExit(const QString &, const QString &token) override
    {
        // Only the token goes into the log entry, not the transaction ID, so tests count commits
        // and cancellations by token.
        calls.append("commitAfterExit " + token);
        return commitStatus;
    }
    InstallTransactionStatus cancelReservation(const QString &, const QString &token) override
    {
        calls.append("cancelReservation " + token);
        // The failure comes after the call is logged, which is how ReservationLifecycle can count
        // a cancellation that did not succeed.
        if (cancelFails) {
            throw MacInstallClientError(ClientCode::endpointUnavailable);
        }
        return cancelStatus;
    }
    MacInstallOperationOutcome<InstallTransactionStatus> queryTransaction(const QString &id, MacPrivilegedEndpointPolicy) override
    {
        calls.append("queryTransaction " + id);
        return statusOutcome;
    }
    MacInstallOperationOutcome<InstallTransactionStatus> recoverPendingInstall(const QString &id,
                                                                                MacPrivilegedEndpointPolicy) override
    {
        calls.append("recoverPendingInstall " + id);
        return statusOutcome;
    }
    // The three smoke operations leave no entry in the log, so an empty log says nothing about
    // them.
    InstallTransactionStatus terminateForRecoverySmoke(const QString &) override { return {}; }
    MacInstallOperationOutcome<QString> privilegedEndpointForSmoke(MacPrivilegedEndpointPolicy) override
    {
        return MacInstallOperationOutcome<QString>::endpointUnavailable();
    }
    MacInstallOperationOutcome<InstallTransactionStatus> privilegedStatusForSmoke(const QString &, bool) override
    {
        return statusOutcome;
    }

    // This default is the answer the client accepts in full. Each refusal case changes one field
    // of it, so a change here can make every case fail for the wrong reason.
    InstallReservationResponseV1 reservation{1, transactionID, readyToken, journalDigest, identityA, 1900000000000};
    std::optional<ClientCode> prepareError;
    InstallTransactionStatus commitStatus{transactionID, InstallTransactionState::commitAccepted,
                                          InstallTransactionResultCode::accepted, "", journalDigest, identityA};
    InstallTransactionStatus cancelStatus{transactionID, InstallTransactionState::cancelled,
                                          InstallTransactionResultCode::succeeded, "", journalDigest, identityA};
    bool cancelFails = false;
    // Built from commitStatus, which must stay declared above it because members are initialised
    // in declaration order.
    MacInstallOperationOutcome<InstallTransactionStatus> statusOutcome =
        MacInstallOperationOutcome<InstallTransactionStatus>::success(commitStatus);
    QStringList calls;
    QByteArrayList requests;
};

class InstallHelperFixture : public ::testing::Test {
protected:
    // The stage has to exist on disk before request() verifies it.
    void SetUp() override { stage.build(); }

    // Reads the transport member on each call, so a test that replaces the transport gets a client
    // for the new one from its next helper() call.
    MacInstallHelper helper()
    {
        return MacInstallHelper([] { return MacInstallTarget{4242, QUrl::fromLocalFile("/Applications/Quorvane.app")}; },
                                std::make_shared<FixedEvidence>(), transport);
    }
    // Verifies the stage again and returns a separate request each time, so a test can spoil one
    // field without affecting the next request.
    MacInstallRequest request() const { return MacInstallRequest(stage.verify()); }

    InstallStage stage{"zip"};
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
};

// Preparing and querying take only a lowercase version 4 UUID, while recovery also takes one of
// another version. The version is the first digit of the third group: 4f60 in transactionID, 1f60
// in lowerV1.
TEST_F(InstallHelperFixture, TransactionIdentifiers)
{
    const QString upperV4 = transactionID.toUpper();
    const QString lowerV1 = QStringLiteral("6f1c2a3b-4d5e-1f60-8a7b-9c0d1e2f3a4b");
    EXPECT_EQ(clientOutcome([&] { helper().prepareInstall(request(), upperV4); }), "invalidTransactionID");
    EXPECT_EQ(clientOutcome([&] { helper().prepareInstall(request(), lowerV1); }), "invalidTransactionID");
    EXPECT_EQ(clientOutcome([&] { helper().prepareInstall(request(), transactionID + " "); }), "invalidTransactionID");
    EXPECT_EQ(clientOutcome([&] { helper().queryTransaction(upperV4); }), "invalidTransactionID");
    // The log is empty even of validateEndpoint, so the identifier is checked before the transport
    // is touched at all.
    EXPECT_TRUE(transport->calls.isEmpty());
    // The scripted status names lowerV1, the identifier asked for, because the default one names
    // transactionID.
    transport->statusOutcome = MacInstallOperationOutcome<InstallTransactionStatus>::success(
        {lowerV1, InstallTransactionState::completed, InstallTransactionResultCode::succeeded, "", journalDigest, identityA});
    EXPECT_EQ(helper().recoverPendingInstall(lowerV1).state, InstallTransactionState::completed);
    EXPECT_EQ(transport->calls, QStringList{"recoverPendingInstall " + lowerV1});
}

// Covers the static checks on a request before it is handed over. They report a
// MacInstallHelperError, not the client error codes used by the other tests.
TEST_F(InstallHelperFixture, StagingPathsAndOwnership)
{
    // Turns the outcome into text, "ok" when nothing was thrown. An exception of another type is
    // not caught here and fails the test.
    const auto message = [](const std::function<void()> &call) -> QString {
        try {
            call();
        } catch (const MacInstallHelperError &error) {
            return error.message();
        }
        return QStringLiteral("ok");
    };
    const QString real = stage.dir.path() + "/real";
    QDir().mkpath(real);
    // The link leads to a directory that passes by its own path, so the refusal can only be about
    // the link itself.
    QFile::link(real, stage.dir.path() + "/link");
    QFile(stage.dir.path() + "/file").open(QIODevice::WriteOnly);
    EXPECT_EQ(message([] { MacInstallHelper::validateStagingPath(std::nullopt); }), "ok");
    EXPECT_EQ(message([&] { MacInstallHelper::validateStagingPath(real); }), "ok");
    EXPECT_EQ(message([&] { MacInstallHelper::validateStagingPath(stage.dir.path() + "/link"); }),
              MacInstallHelperError::notRealAppDirectory);
    // A plain file gives the same message as a path that does not exist.
    EXPECT_EQ(message([&] { MacInstallHelper::validateStagingPath(stage.dir.path() + "/file"); }),
              MacInstallHelperError::directoryMissing);
    EXPECT_EQ(message([&] { MacInstallHelper::validateStagingPath(stage.dir.path() + "/missing"); }),
              MacInstallHelperError::directoryMissing);

    EXPECT_EQ(message([&] { MacInstallHelper::validateCompleteHandoff(request()); }), "ok");
    // The staging path may be the stage root itself, as well as the path the verified request
    // carries.
    MacInstallRequest atRoot = request();
    atRoot.stagingPath = atRoot.stageRoot;
    EXPECT_EQ(message([&] { MacInstallHelper::validateCompleteHandoff(atRoot); }), "ok");
    // Being somewhere below the stage root is not enough: a directory inside the application
    // bundle is refused.
    MacInstallRequest deeper = request();
    deeper.stagingPath = stage.appPath() + "/Contents";
    EXPECT_EQ(message([&] { MacInstallHelper::validateCompleteHandoff(deeper); }), MacInstallHelperError::notOwnedByStageRoot);
    // A digest in capitals counts as provenance not given, while the well-formed digest of zeros
    // below counts as provenance that does not match. The two messages must stay apart.
    MacInstallRequest unbound = request();
    unbound.expectedArtifactSHA256 = unbound.expectedArtifactSHA256.toUpper();
    EXPECT_EQ(message([&] { MacInstallHelper::validateCompleteHandoff(unbound); }), MacInstallHelperError::provenanceRequired);
    MacInstallRequest otherArtifact = request();
    otherArtifact.expectedArtifactSHA256 = QString(64, u'0');
    EXPECT_EQ(message([&] { MacInstallHelper::validateCompleteHandoff(otherArtifact); }),
              MacInstallHelperError::provenanceMismatch);
    // With one entry removed, the rest are still correct, so the check has to notice a missing
    // entry and not just compare those present.
    MacInstallRequest fewerEntries = request();
    fewerEntries.provenanceEntries.removeLast();
    EXPECT_EQ(message([&] { MacInstallHelper::validateCompleteHandoff(fewerEntries); }),
              MacInstallHelperError::provenanceMismatch);
    EXPECT_TRUE(transport->calls.isEmpty());
}

TEST_F(InstallHelperFixture, ReservationResponsesTheClientRefuses)
{
    struct Case {
        const char *name;
        std::function<void(ScriptedTransport &)> change;
        QString outcome;
    };
    // Each case breaks one thing. The é and U+0664 tokens have the right length and are a letter
    // and a digit to Unicode, so only a check limited to ASCII refuses them; 42 letters plus a
    // slash also make 43. An unreachable helper becomes installRecoveryRequired, but a missing
    // approval keeps its own code.
    const QList<Case> cases{
        {"valid", [](ScriptedTransport &) {}, "ok"},
        {"43-character token of other letters", [](ScriptedTransport &t) { t.reservation.readyToken = QString(43, u'é'); },
         "installRecoveryRequired"},
        {"43-character token of other digits",
         [](ScriptedTransport &t) { t.reservation.readyToken = QString(43, QChar(0x0664)); }, "installRecoveryRequired"},
        {"42-character token", [](ScriptedTransport &t) { t.reservation.readyToken = QString(42, u'T'); },
         "installRecoveryRequired"},
        {"token with a slash", [](ScriptedTransport &t) { t.reservation.readyToken = QString(42, u'T') + "/"; },
         "installRecoveryRequired"},
        {"expiry 0", [](ScriptedTransport &t) { t.reservation.expiresAtUnixMilliseconds = 0; }, "installRecoveryRequired"},
        {"another transaction", [](ScriptedTransport &t) { t.reservation.transactionID = otherTransactionID; },
         "installRecoveryRequired"},
        {"journal digest in capitals", [](ScriptedTransport &t) { t.reservation.journalSHA256 = QString(64, u'C'); },
         "installRecoveryRequired"},
        {"protocol version 2", [](ScriptedTransport &t) { t.reservation.protocolVersion = 2; }, "installRecoveryRequired"},
        {"helper unreachable", [](ScriptedTransport &t) { t.prepareError = ClientCode::endpointUnavailable; },
         "installRecoveryRequired"},
        {"daemon needs approval", [](ScriptedTransport &t) { t.prepareError = ClientCode::privilegedHelperApprovalRequired; },
         "privilegedHelperApprovalRequired"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new transport for each case drops the changed answer and the log of the case before.
        transport = std::make_shared<ScriptedTransport>();
        c.change(*transport);
        // The returned reservation is discarded inside the lambda and so destroyed at once. In the
        // valid case that adds cancelReservation as the third call after validateEndpoint and
        // prepareInstall.
        EXPECT_EQ(clientOutcome([&] { helper().prepareInstall(request(), transactionID); }), c.outcome);
        EXPECT_EQ(transport->calls.mid(0, 2), (QStringList{"validateEndpoint", "prepareInstall"}));
        // Only a reservation object cancels by itself; a refused response leaves recovery
        // to the caller.
        EXPECT_EQ(transport->calls.size(), c.outcome == "ok" ? 3 : 2);
    }
    // This looks at the transport of the last case. Its prepare threw, but the request had been
    // recorded by then.
    EXPECT_TRUE(transport->requests[0].contains(R"("transactionId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b")"));
}

// Follows one reservation through being dropped, committed and cancelled. It stays active until
// the helper's answer is accepted, and only an active one cancels when destroyed.
TEST_F(InstallHelperFixture, ReservationLifecycle)
{
    const QString cancel = "cancelReservation " + readyToken;
    const QString commit = "commitAfterExit " + readyToken;
    // Dropped while active: cancelled once on the helper's side, a failure ignored.
    transport->cancelFails = true;
    helper().prepareInstall(request(), transactionID).reset();
    EXPECT_EQ(transport->calls.count(cancel), 1);

    // Committed: dropping it sends nothing more.
    transport->calls.clear();
    auto reservation = helper().prepareInstall(request(), transactionID);
    EXPECT_EQ(helper().commitAfterExit(*reservation).state, InstallTransactionState::commitAccepted);
    EXPECT_FALSE(reservation->isActive());
    // The reservation remembers that it was committed, so a second commit is refused although it
    // goes through a new client.
    EXPECT_EQ(clientOutcome([&] { helper().commitAfterExit(*reservation); }), "inactiveReservation");
    reservation.reset();
    EXPECT_EQ(transport->calls.count(cancel), 0);

    // A commit that comes back "prepared" is a failure that leaves the reservation active.
    transport->calls.clear();
    transport->commitStatus.state = InstallTransactionState::prepared;
    reservation = helper().prepareInstall(request(), transactionID);
    EXPECT_EQ(clientOutcome([&] { helper().commitAfterExit(*reservation); }), "installRecoveryRequired");
    EXPECT_TRUE(reservation->isActive());
    // State and digest change together here. The reservation is still active after this second
    // refusal, which the cancellations below depend on.
    transport->commitStatus.state = InstallTransactionState::completed;
    transport->commitStatus.responseDigestSHA256 = QString(64, u'd');
    EXPECT_EQ(clientOutcome([&] { helper().commitAfterExit(*reservation); }), "installRecoveryRequired");

    // A cancellation must end in the cancelled state.
    transport->cancelFails = false;
    transport->cancelStatus.state = InstallTransactionState::completed;
    // A refused answer does not use up the reservation, so the same object can be cancelled again
    // once the scripted state is right.
    EXPECT_EQ(clientOutcome([&] { helper().cancelReservation(*reservation); }), "invalidReservationResponse");
    EXPECT_TRUE(reservation->isActive());
    transport->cancelStatus.state = InstallTransactionState::cancelled;
    EXPECT_EQ(helper().cancelReservation(*reservation).state, InstallTransactionState::cancelled);
    EXPECT_EQ(clientOutcome([&] { helper().cancelReservation(*reservation); }), "inactiveReservation");
    // Counted just before the object is destroyed, so the comparison below shows that destroying a
    // cancelled reservation adds no call.
    const qsizetype cancels = transport->calls.count(cancel);
    reservation.reset();
    EXPECT_EQ(transport->calls.count(cancel), cancels);
    // The log was last cleared before the "prepared" step, so the two are the refused commits and
    // the earlier accepted one is not among them.
    EXPECT_EQ(transport->calls.count(commit), 2);
}

// A query passes transport failures on under their own codes, so an unreachable helper stays
// endpointUnavailable here where a prepare reports installRecoveryRequired. A successful outcome
// is still checked against the identifier asked for.
TEST_F(InstallHelperFixture, QueryOutcomes)
{
    using Outcome = MacInstallOperationOutcome<InstallTransactionStatus>;
    // Both spoiled statuses start from the accepted one and differ in one field, so that field
    // alone explains the refusal.
    InstallTransactionStatus other = transport->commitStatus;
    other.transactionID = otherTransactionID;
    InstallTransactionStatus noDigest = transport->commitStatus;
    noDigest.responseDigestSHA256.clear();
    const QList<std::tuple<const char *, Outcome, QString>> cases{
        {"success", Outcome::success(transport->commitStatus), "ok"},
        {"unreachable", Outcome::endpointUnavailable(), "endpointUnavailable"},
        {"approval", Outcome::privilegedHelperApprovalRequired(), "privilegedHelperApprovalRequired"},
        {"invalid", Outcome::invalidResponse(), "invalidReservationResponse"},
        {"status of another transaction", Outcome::success(other), "invalidReservationResponse"},
        {"status without a digest", Outcome::success(noDigest), "invalidReservationResponse"},
    };
    for (const auto &[name, outcome, expected] : cases) {
        SCOPED_TRACE(name);
        transport->statusOutcome = outcome;
        EXPECT_EQ(clientOutcome([&] { helper().queryTransaction(transactionID); }), expected);
    }
}

} // namespace
} // namespace qv::updroverkit::test

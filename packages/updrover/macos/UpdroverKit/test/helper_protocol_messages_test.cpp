#include "packages/updrover/macos/UpdroverKit/helper_protocol_messages.h"
#include "packages/updrover/macos/UpdroverKit/test/install_kit_fixture.h"

#include <gtest/gtest.h>

namespace qv::updroverkit {
namespace {

using namespace test;

const QString transaction = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const QString journal = QString(64, u'a');
const QString endpoint = QString(64, u'b');
const QString token = QString(43, u'T');

const InstallReservationResponseV1 reservation{1, transaction, token, journal, endpoint, 1700000000000};

QByteArray reservationReply(const QString &inner)
{
    return ("{" + inner + "}").toUtf8();
}

// A reservation reply in canonical form, with `replace` applied to its text.
QByteArray validReservation() {
    return reservationReply(
        "\"expiresAtUnixMilliseconds\":1700000000000,\"helperEndpointIdentitySha256\":\"" + endpoint +
        "\",\"journalSha256\":\"" + journal + "\",\"protocolVersion\":1,\"readyToken\":\"" + token +
        "\",\"transactionId\":\"" + transaction + "\"");
}

QString parseOutcome(const QByteArray &reply)
{
    return installOutcome([&] { HelperProtocolMessages::parseReservation(reply, transaction); });
}

TEST(HelperProtocolCommandsTest, commandBytes)
{
    EXPECT_EQ(HelperProtocolMessages::commandData("commitAfterExit", reservation),
              "{\"helperEndpointIdentitySha256\":\"" + endpoint.toLatin1() + "\",\"journalSha256\":\"" + journal.toLatin1()
                  + "\",\"operation\":\"commitAfterExit\",\"protocolVersion\":1,\"readyToken\":\"" + token.toLatin1()
                  + "\",\"transactionId\":\"" + transaction.toLatin1() + "\"}");
    EXPECT_TRUE(HelperProtocolMessages::commandData("cancelReservation", reservation).startsWith("{\"helperEndpointIdentitySha256\":"));
    EXPECT_EQ(HelperProtocolMessages::statusCommandData("queryTransaction", "com.quorvane/policy", transaction),
              "{\"operation\":\"queryTransaction\",\"policyId\":\"com.quorvane/policy\",\"protocolVersion\":1,"
              "\"transactionId\":\"" + transaction.toLatin1() + "\"}");
}

TEST(HelperProtocolRepliesTest, reservationReplies)
{
    EXPECT_EQ(HelperProtocolMessages::parseReservation(validReservation(), transaction), reservation);

    struct Case {
        const char *name;
        QByteArray reply;
        QString expected;
    };
    const auto edited = [](const QString &from, const QString &to) {
        return QByteArray(validReservation()).replace(from.toUtf8(), to.toUtf8());
    };
    const QList<Case> cases{
        {"a space after a colon", edited("\"protocolVersion\":1", "\"protocolVersion\": 1"), "invalidReservationResponse"},
        {"a trailing line break", validReservation() + "\n", "invalidReservationResponse"},
        {"keys in another order",
         edited("\"expiresAtUnixMilliseconds\":1700000000000,\"helperEndpointIdentitySha256\":\"" + endpoint + "\"",
                "\"helperEndpointIdentitySha256\":\"" + endpoint + "\",\"expiresAtUnixMilliseconds\":1700000000000"),
         "invalidReservationResponse"},
        {"a character written as an escape", edited(transaction, transaction.left(35) + "\\u0062"),
         "invalidReservationResponse"},
        {"protocolVersion true", edited("\"protocolVersion\":1", "\"protocolVersion\":true"), "invalidReservationResponse"},
        {"protocolVersion 1.0", edited("\"protocolVersion\":1", "\"protocolVersion\":1.0"), "invalidReservationResponse"},
        {"protocolVersion 2", edited("\"protocolVersion\":1", "\"protocolVersion\":2"), "invalidReservationResponse"},
        {"an additional key",
         edited("\"journalSha256\"", "\"detail\":\"\",\"journalSha256\""), "invalidReservationResponse"},
        {"no expiry", edited("\"expiresAtUnixMilliseconds\":1700000000000,", ""), "invalidReservationResponse"},
        {"expiry 0", edited("1700000000000", "0"), "invalidReservationResponse"},
        {"expiry 1", edited("1700000000000", "1"), "ok"},
        {"expiry written as 1.7e12", edited("1700000000000", "1.7e12"), "invalidReservationResponse"},
        {"expiry beyond 64 bits", edited("1700000000000", "9223372036854775808"), "invalidReservationResponse"},
        {"another transaction", edited(transaction, "0a1b2c3d-4e5f-4061-9273-8495a6b7c8d9"), "invalidReservationResponse"},
        {"the transaction in capitals", edited(transaction, transaction.toUpper()), "invalidReservationResponse"},
        {"a ready token of 42", edited(token, QString(42, u'T')), "invalidReservationResponse"},
        {"a ready token of 43 with - and _", edited(token, QString(41, u'T') + "-_"), "ok"},
        {"a ready token of 128", edited(token, QString(128, u'7')), "ok"},
        {"a ready token of 129", edited(token, QString(129, u'7')), "invalidReservationResponse"},
        {"a ready token with non-ASCII letters", edited(token, QString(42, u'T') + QChar(0x00E9)),
         "invalidReservationResponse"},
        {"a ready token with a dot", edited(token, QString(42, u'T') + "."), "invalidReservationResponse"},
        {"a journal digest of 63", edited(journal, QString(63, u'a')), "invalidReservationResponse"},
        {"a journal digest with a capital", edited(journal, "A" + QString(63, u'a')), "invalidReservationResponse"},
        {"a journal digest in Arabic-Indic digits", edited(journal, QString(64, QChar(0x0663))), "invalidReservationResponse"},
        {"an endpoint digest in full-width digits", edited(endpoint, QString(64, QChar(0xFF11))), "invalidReservationResponse"},
        {"not JSON", "{\"expiresAtUnixMilliseconds\":", "invalidReservationResponse"},
        {"a list", "[]", "invalidReservationResponse"},
        {"empty", "", "invalidReservationResponse"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(parseOutcome(c.reply), c.expected) << c.name;
    }
}

QByteArray cancellation(const QString &result, const QString &outcome, const QString &digest = journal)
{
    return ("{\"journalSha256\":\"" + digest + "\",\"protocolVersion\":1,\"resultCode\":\"" + result +
            "\",\"transactionId\":\"" + transaction + "\",\"verifiedOutcome\":\"" + outcome + "\"}")
        .toUtf8();
}

TEST(HelperProtocolRepliesTest, cancellationReplies)
{
    const auto outcome = [](const QByteArray &reply) {
        return installOutcome([&] { HelperProtocolMessages::validateCancellation(reply, reservation); });
    };
    EXPECT_EQ(outcome(cancellation("rolledBack", "oldTarget")), "ok");
    EXPECT_EQ(outcome(cancellation("complete", "oldTarget")), "invalidReservationResponse");
    EXPECT_EQ(outcome(cancellation("rolledBack", "newTarget")), "invalidReservationResponse");
    EXPECT_EQ(outcome(cancellation("rolledBack", "oldTarget", QString(64, u'c'))), "invalidReservationResponse")
        << "a valid digest that is not the reservation's";
    InstallReservationResponseV1 other = reservation;
    other.transactionID = "0a1b2c3d-4e5f-4061-9273-8495a6b7c8d9";
    EXPECT_EQ(installOutcome([&] { HelperProtocolMessages::validateCancellation(cancellation("rolledBack", "oldTarget"), other); }),
              "invalidReservationResponse");
}

TEST(HelperProtocolRepliesTest, statusReplies)
{
    using State = InstallTransactionState;
    using Code = InstallTransactionResultCode;
    struct Case {
        const char *state;
        const char *result;
        std::optional<std::pair<State, Code>> expected;
    };
    const QList<Case> cases{
        {"complete", "complete", std::pair{State::completed, Code::succeeded}},
        {"rolledBack", "rolledBack", std::pair{State::rolledBack, Code::succeeded}},
        {"manualActionRequired", "manualActionRequired", std::pair{State::manualActionRequired, Code::recoveryRequired}},
        {"preparing", "recoveryRequired", std::pair{State::prepared, Code::recoveryRequired}},
        {"prepared", "recoveryRequired", std::pair{State::prepared, Code::recoveryRequired}},
        {"recoveryRequired", "recoveryRequired", std::pair{State::prepared, Code::recoveryRequired}},
        {"commitAccepted", "recoveryRequired", std::pair{State::commitAccepted, Code::recoveryRequired}},
        {"backupCreated", "recoveryRequired", std::pair{State::commitAccepted, Code::recoveryRequired}},
        {"targetActivated", "recoveryRequired", std::pair{State::commitAccepted, Code::recoveryRequired}},
        {"managerStarted", "recoveryRequired", std::pair{State::commitAccepted, Code::recoveryRequired}},
        {"verificationPending", "recoveryRequired", std::pair{State::commitAccepted, Code::recoveryRequired}},
        {"complete", "recoveryRequired", std::nullopt},
        {"complete", "rolledBack", std::nullopt},
        {"rolledBack", "complete", std::nullopt},
        {"prepared", "complete", std::nullopt},
        {"prepared", "manualActionRequired", std::nullopt},
        {"manualActionRequired", "recoveryRequired", std::nullopt},
        {"cancelled", "complete", std::nullopt},
        {"expired", "recoveryRequired", std::nullopt},
        {"Complete", "complete", std::nullopt},
    };
    for (const Case &c : cases) {
        const QByteArray reply = QStringLiteral(
                                     "{\"journalSha256\":\"%1\",\"protocolVersion\":1,\"resultCode\":\"%2\",\"state\":\"%3\","
                                     "\"transactionId\":\"%4\"}")
                                     .arg(journal, c.result, c.state, transaction)
                                     .toUtf8();
        std::optional<InstallTransactionStatus> status;
        const QString outcome = installOutcome(
            [&] { status = HelperProtocolMessages::parseTransactionStatus(reply, transaction, endpoint); });
        if (!c.expected) {
            EXPECT_EQ(outcome, "invalidReservationResponse") << c.state << " " << c.result;
            continue;
        }
        ASSERT_EQ(outcome, "ok") << c.state << " " << c.result;
        EXPECT_EQ(*status, (InstallTransactionStatus{transaction, c.expected->first, c.expected->second, "", journal, endpoint}))
            << c.state << " " << c.result;
    }
    const QByteArray withDetail = QStringLiteral("{\"detail\":\"\",\"journalSha256\":\"%1\",\"protocolVersion\":1,"
                                                 "\"resultCode\":\"complete\",\"state\":\"complete\",\"transactionId\":\"%2\"}")
                                      .arg(journal, transaction)
                                      .toUtf8();
    EXPECT_EQ(installOutcome([&] { HelperProtocolMessages::parseTransactionStatus(withDetail, transaction, endpoint); }),
              "invalidReservationResponse");
}

TEST(HelperProtocolRepliesTest, recoveryReplies)
{
    using State = InstallTransactionState;
    using Code = InstallTransactionResultCode;
    struct Case {
        const char *result;
        const char *outcome;
        std::optional<std::pair<State, Code>> expected;
    };
    const QList<Case> cases{
        {"complete", "newTarget", std::pair{State::completed, Code::succeeded}},
        {"complete", "none", std::pair{State::completed, Code::succeeded}},
        {"complete", "orphanStateCleared", std::pair{State::completed, Code::succeeded}},
        {"rolledBack", "oldTarget", std::pair{State::rolledBack, Code::succeeded}},
        {"recoveryRequired", "none", std::pair{State::prepared, Code::recoveryRequired}},
        {"manualActionRequired", "none", std::pair{State::manualActionRequired, Code::recoveryRequired}},
        {"complete", "oldTarget", std::nullopt},
        {"rolledBack", "none", std::nullopt},
        {"recoveryRequired", "oldTarget", std::nullopt},
        {"manualActionRequired", "newTarget", std::nullopt},
        {"cancelled", "none", std::nullopt},
    };
    for (const Case &c : cases) {
        std::optional<InstallTransactionStatus> status;
        const QString outcome = installOutcome([&] {
            status = HelperProtocolMessages::parseRecoveryResult(cancellation(c.result, c.outcome), transaction, endpoint);
        });
        if (!c.expected) {
            EXPECT_EQ(outcome, "invalidReservationResponse") << c.result << " " << c.outcome;
            continue;
        }
        ASSERT_EQ(outcome, "ok") << c.result << " " << c.outcome;
        EXPECT_EQ(*status,
                  (InstallTransactionStatus{transaction, c.expected->first, c.expected->second, c.outcome, journal, endpoint}))
            << c.result << " " << c.outcome;
    }
    EXPECT_EQ(installOutcome([&] {
                  HelperProtocolMessages::parseRecoveryResult(cancellation("complete", "none", QString(64, u'G')), transaction,
                                                              endpoint);
              }),
              "invalidReservationResponse");
}

} // namespace
} // namespace qv::updroverkit

#include "helper_protocol_messages.h"

#include "packages/updrover/macos/UpdroverKit/handoff_text_rules.h"
#include "packages/updrover/macos/UpdroverKit/mac_verified_stage.h"
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/json_document.h"
#include "runtime/core/json.h"

#include <QSet>


namespace qv::updroverkit {

namespace shared = updrover::shared;

namespace {

// A reply is one frame of the helper's protocol at most.
constexpr qint64 maximumReplyBytes = qint64(1) << 20;

[[noreturn]] void refuse() { throw MacInstallClientError(MacInstallClientError::Code::invalidReservationResponse); }

std::string text(const QString &value) { return shared::jsonStringFromUtf16(value); }

QByteArray canonical(const Json &object)
{
    try {
        return shared::canonicalJsonBytes(object);
    } catch (const shared::CanonicalJsonError &) {
        refuse();
    }
}

// The common checks: JSON, an object, canonical bytes, exactly the form's keys, protocol
// version 1 and the expected transaction.
Json checkedReply(const QByteArray &reply, std::initializer_list<const char *> keys, const QString &transactionID)
{
    Json object;
    try {
        object = shared::readJsonDocument(reply, {maximumReplyBytes, 8});
    } catch (const shared::JsonDocumentError &) {
        refuse();
    }
    if (!object.is_object() || canonical(object) != reply) {
        refuse();
    }
    QSet<QString> expected;
    for (const char *key : keys) {
        expected.insert(QString::fromLatin1(key));
    }
    QSet<QString> present;
    for (const auto &[key, value] : object.items()) {
        present.insert(QString::fromStdString(key));
    }
    if (present != expected) {
        refuse();
    }
    if (HelperProtocolMessages::exactInteger(&object["protocolVersion"]) != HelperProtocolMessages::protocolVersion) {
        refuse();
    }
    const Json &transaction = object["transactionId"];
    if (!transaction.is_string() || QString::fromStdString(transaction.get<std::string>()) != transactionID) {
        refuse();
    }
    return object;
}

std::optional<QString> stringMember(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(found->get<std::string>());
}

QString digestMember(const Json &object, const char *key)
{
    const std::optional<QString> digest = stringMember(object, key);
    if (!digest || !isValidDigest(*digest)) {
        refuse();
    }
    return *digest;
}

const QSet<QString> &inProgressStateWords()
{
    static const QSet<QString> words{"preparing",       "prepared",        "recoveryRequired", "commitAccepted",
                                     "backupCreated",   "targetActivated", "managerStarted",   "verificationPending"};
    return words;
}

} // namespace

QByteArray HelperProtocolMessages::commandData(const QString &operation, const InstallReservationResponseV1 &reservation)
{
    Json command = Json::object();
    command["helperEndpointIdentitySha256"] = text(reservation.helperEndpointIdentitySHA256);
    command["journalSha256"] = text(reservation.journalSHA256);
    command["operation"] = text(operation);
    command["protocolVersion"] = protocolVersion;
    command["readyToken"] = text(reservation.readyToken);
    command["transactionId"] = text(reservation.transactionID);
    return canonical(command);
}

QByteArray HelperProtocolMessages::statusCommandData(const QString &operation, const QString &policyID,
                                                     const QString &transactionID)
{
    Json command = Json::object();
    command["operation"] = text(operation);
    command["policyId"] = text(policyID);
    command["protocolVersion"] = protocolVersion;
    command["transactionId"] = text(transactionID);
    return canonical(command);
}

InstallReservationResponseV1 HelperProtocolMessages::parseReservation(const QByteArray &reply, const QString &transactionID)
{
    const Json object =
        checkedReply(reply,
                     {"expiresAtUnixMilliseconds", "helperEndpointIdentitySha256", "journalSha256", "protocolVersion",
                      "readyToken", "transactionId"},
                     transactionID);
    const std::optional<QString> readyToken = stringMember(object, "readyToken");
    if (!readyToken || !isValidReadyToken(*readyToken)) {
        refuse();
    }
    const QString journal = digestMember(object, "journalSha256");
    const QString endpoint = digestMember(object, "helperEndpointIdentitySha256");
    const std::optional<std::int64_t> expires = exactInteger(&object["expiresAtUnixMilliseconds"]);
    if (!expires || *expires < 1) {
        refuse();
    }
    return {protocolVersion, transactionID, *readyToken, journal, endpoint, *expires};
}

void HelperProtocolMessages::validateCancellation(const QByteArray &reply, const InstallReservationResponseV1 &reservation)
{
    const Json object = checkedReply(
        reply, {"journalSha256", "protocolVersion", "resultCode", "transactionId", "verifiedOutcome"},
        reservation.transactionID);
    if (stringMember(object, "resultCode") != u"rolledBack" || stringMember(object, "verifiedOutcome") != u"oldTarget"
        || stringMember(object, "journalSha256") != reservation.journalSHA256) {
        refuse();
    }
}

InstallTransactionStatus HelperProtocolMessages::parseTransactionStatus(const QByteArray &reply,
                                                                        const QString &transactionID,
                                                                        const QString &endpointIdentitySHA256)
{
    const Json object = checkedReply(
        reply, {"journalSha256", "protocolVersion", "resultCode", "state", "transactionId"}, transactionID);
    const std::optional<QString> stateWord = stringMember(object, "state");
    const std::optional<QString> resultWord = stringMember(object, "resultCode");
    const auto state = stateWord ? transactionState(*stateWord) : std::nullopt;
    const auto result = resultWord ? transactionResultCode(*resultWord) : std::nullopt;
    if (!state || !result || !validStatusCombination(*stateWord, *resultWord)) {
        refuse();
    }
    return {transactionID, *state, *result, QString(), digestMember(object, "journalSha256"), endpointIdentitySHA256};
}

InstallTransactionStatus HelperProtocolMessages::parseRecoveryResult(const QByteArray &reply,
                                                                     const QString &transactionID,
                                                                     const QString &endpointIdentitySHA256)
{
    const Json object = checkedReply(
        reply, {"journalSha256", "protocolVersion", "resultCode", "transactionId", "verifiedOutcome"}, transactionID);
    const std::optional<QString> resultWord = stringMember(object, "resultCode");
    const std::optional<QString> outcome = stringMember(object, "verifiedOutcome");
    const auto status = resultWord && outcome ? recoveryStatus(*resultWord, *outcome) : std::nullopt;
    if (!status) {
        refuse();
    }
    return {transactionID, status->first, status->second, *outcome, digestMember(object, "journalSha256"),
            endpointIdentitySHA256};
}

std::optional<InstallTransactionState> HelperProtocolMessages::transactionState(QStringView word)
{
    using State = InstallTransactionState;
    if (word == u"preparing" || word == u"prepared" || word == u"recoveryRequired") {
        return State::prepared;
    }
    if (word == u"commitAccepted" || word == u"backupCreated" || word == u"targetActivated" || word == u"managerStarted"
        || word == u"verificationPending") {
        return State::commitAccepted;
    }
    if (word == u"complete") {
        return State::completed;
    }
    if (word == u"rolledBack") {
        return State::rolledBack;
    }
    if (word == u"manualActionRequired") {
        return State::manualActionRequired;
    }
    return std::nullopt;
}

std::optional<InstallTransactionResultCode> HelperProtocolMessages::transactionResultCode(QStringView word)
{
    if (word == u"complete" || word == u"rolledBack") {
        return InstallTransactionResultCode::succeeded;
    }
    if (word == u"recoveryRequired" || word == u"manualActionRequired") {
        return InstallTransactionResultCode::recoveryRequired;
    }
    return std::nullopt;
}

bool HelperProtocolMessages::validStatusCombination(QStringView state, QStringView result)
{
    if (state == result) {
        return state == u"complete" || state == u"rolledBack" || state == u"manualActionRequired"
            || state == u"recoveryRequired";
    }
    return result == u"recoveryRequired" && inProgressStateWords().contains(state.toString());
}

std::optional<std::pair<InstallTransactionState, InstallTransactionResultCode>>
HelperProtocolMessages::recoveryStatus(QStringView result, QStringView outcome)
{
    using State = InstallTransactionState;
    using Code = InstallTransactionResultCode;
    if (result == u"complete" && (outcome == u"newTarget" || outcome == u"none" || outcome == u"orphanStateCleared")) {
        return std::pair{State::completed, Code::succeeded};
    }
    if (result == u"rolledBack" && outcome == u"oldTarget") {
        return std::pair{State::rolledBack, Code::succeeded};
    }
    if (result == u"recoveryRequired" && outcome == u"none") {
        return std::pair{State::prepared, Code::recoveryRequired};
    }
    if (result == u"manualActionRequired" && outcome == u"none") {
        return std::pair{State::manualActionRequired, Code::recoveryRequired};
    }
    return std::nullopt;
}

std::optional<std::int64_t> HelperProtocolMessages::exactInteger(const Json *value) { return exactInt64(value); }

} // namespace qv::updroverkit

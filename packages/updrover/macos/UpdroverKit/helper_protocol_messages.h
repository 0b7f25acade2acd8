#pragma once

#include "packages/updrover/macos/UpdroverKit/helper_protocol_records.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_transaction.h"

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <utility>

namespace qv {
using Json = nlohmann::ordered_json;
} // namespace qv

namespace qv::updroverkit {

// The commands the helper transport sends to the install helper and the replies it
// accepts from it, byte for byte: one JSON object in canonical form (keys sorted at every
// level, no white space, "/" never escaped, integers in plain decimal). A reply is
// trusted only when writing it again gives exactly its bytes, its keys are exactly the
// expected ones and its integers are exact. No I/O, no state.
//
// Every refused reply is MacInstallClientError invalidReservationResponse, with no
// partial result.
class HelperProtocolMessages {
public:
    HelperProtocolMessages() = delete;

    static constexpr std::int64_t protocolVersion = 1;

    // The commit ("commitAfterExit") or cancellation ("cancelReservation") of a
    // reservation: its endpoint identity, journal digest, ready token and transaction.
    static QByteArray commandData(const QString &operation, const InstallReservationResponseV1 &reservation);

    // The status command ("queryTransaction", "recoverPendingInstall",
    // "terminateForRecoverySmoke") for a transaction under an install policy.
    static QByteArray statusCommandData(const QString &operation, const QString &policyID, const QString &transactionID);

    // The reply to "prepareInstall" and "commitAfterExit": a reservation for the
    // transaction.
    static InstallReservationResponseV1 parseReservation(const QByteArray &reply, const QString &transactionID);

    // The reply to "cancelReservation": rolled back to the old target, with the
    // reservation's own journal digest.
    static void validateCancellation(const QByteArray &reply, const InstallReservationResponseV1 &reservation);

    // The reply to "queryTransaction" and "terminateForRecoverySmoke". The status names
    // the endpoint identity the caller established for the helper that answered.
    static InstallTransactionStatus parseTransactionStatus(const QByteArray &reply, const QString &transactionID,
                                                           const QString &endpointIdentitySHA256);

    // The reply to "recoverPendingInstall"; the outcome word becomes the detail.
    static InstallTransactionStatus parseRecoveryResult(const QByteArray &reply, const QString &transactionID,
                                                        const QString &endpointIdentitySHA256);

    // The helper's state and result words; none for any other word.
    static std::optional<InstallTransactionState> transactionState(QStringView word);
    static std::optional<InstallTransactionResultCode> transactionResultCode(QStringView word);
    // Whether a status reply may pair these two words.
    static bool validStatusCombination(QStringView state, QStringView result);
    // What a recovery's result and outcome words mean; none for any other pair.
    static std::optional<std::pair<InstallTransactionState, InstallTransactionResultCode>>
    recoveryStatus(QStringView result, QStringView outcome);

    // A JSON number that is neither a boolean nor written as a real number and fits a
    // signed 64-bit integer; none for anything else, an absent value included.
    static std::optional<std::int64_t> exactInteger(const Json *value);
};

} // namespace qv::updroverkit

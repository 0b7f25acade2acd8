#include "helper_protocol_records.h"

#include "packages/updrover/macos/UpdroverKit/handoff_text_rules.h"
#include "packages/updrover/shared/digest.h"

#include <QUuid>

namespace qv::updroverkit {

namespace {

bool isAsciiAlphanumeric(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
}

const char *policyErrorName(HelperPolicyError::Code code)
{
    switch (code) {
    case HelperPolicyError::Code::digestMismatch: return "digestMismatch";
    case HelperPolicyError::Code::invalidJSON: return "invalidJSON";
    case HelperPolicyError::Code::invalidPolicy: return "invalidPolicy";
    case HelperPolicyError::Code::nonCanonicalJSON: return "nonCanonicalJSON";
    case HelperPolicyError::Code::unknownOrMissingField: return "unknownOrMissingField";
    }
    return "unknown";
}

const char *reservationErrorName(InstallReservationError::Code code)
{
    switch (code) {
    case InstallReservationError::Code::invalidResponse: return "invalidResponse";
    case InstallReservationError::Code::invalidState: return "invalidState";
    case InstallReservationError::Code::expired: return "expired";
    }
    return "unknown";
}

} // namespace

bool HelperProtocolValidation::isTransactionID(QStringView text)
{
    if (text.size() != 36 || text.toString().toLower() != text) {
        return false;
    }
    const QUuid uuid = QUuid::fromString(text);
    // The nil UUID is a UUID; Qt also answers nil for text it cannot read.
    if (uuid.isNull()) {
        return text == u"00000000-0000-0000-0000-000000000000";
    }
    return uuid.toString(QUuid::WithoutBraces).toLower() == text;
}

bool HelperProtocolValidation::isDottedIdentifier(QStringView text)
{
    if (text.size() == 1) {
        return isAsciiAlphanumeric(text.front());
    }
    if (text.size() < 3 || text.size() > 128 || !isAsciiAlphanumeric(text.front()) || !isAsciiAlphanumeric(text.back())) {
        return false;
    }
    for (const QChar c : text.sliced(1, text.size() - 2)) {
        if (!isAsciiAlphanumeric(c) && c != u'.' && c != u'_' && c != u'-') {
            return false;
        }
    }
    return true;
}

QString HelperSHA256::hex(QByteArrayView bytes)
{
    return updrover::shared::sha256DigestText(bytes);
}

bool helperTextEqual(const QString &a, const QString &b)
{
    return a == b || a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

HelperPolicyError::HelperPolicyError(Code code) : Error(policyErrorName(code)), _code(code) {}

InstallReservationError::InstallReservationError(Code code) : Error(reservationErrorName(code)), _code(code) {}

InstallReservation::InstallReservation(InstallReservationResponseV1 response) : _response(std::move(response))
{
    // Digests and tokens are ASCII only: other Unicode digits and letters would pass a
    // "letter or number" test yet never equal anything this side computes.
    if (_response.protocolVersion != 1 || !HelperProtocolValidation::isTransactionID(_response.transactionID)
        || !isValidReadyToken(_response.readyToken) || !isValidDigest(_response.journalSHA256)
        || !isValidDigest(_response.helperEndpointIdentitySHA256) || _response.expiresAtUnixMilliseconds < 1) {
        throw InstallReservationError(InstallReservationError::Code::invalidResponse);
    }
}

InstallReservation::State InstallReservation::state() const
{
    const std::lock_guard guard(_lock);
    return _state;
}

void InstallReservation::requestCommit(std::int64_t nowUnixMilliseconds)
{
    const std::lock_guard guard(_lock);
    if (_state != State::prepared) {
        throw InstallReservationError(InstallReservationError::Code::invalidState);
    }
    if (_response.expiresAtUnixMilliseconds >= nowUnixMilliseconds) {
        _state = State::commitRequested;
        return;
    }
    _state = State::expired;
    throw InstallReservationError(InstallReservationError::Code::expired);
}

void InstallReservation::requestCancellation()
{
    const std::lock_guard guard(_lock);
    if (_state != State::prepared) {
        throw InstallReservationError(InstallReservationError::Code::invalidState);
    }
    _state = State::cancelled;
}

void InstallReservation::callerExitedBeforeCommit() { requestCancellation(); }

} // namespace qv::updroverkit

#include "mac_install_transaction.h"

namespace qv::updroverkit {

namespace shared = updrover::shared;

namespace {

template <typename Enum>
std::optional<Enum> fromRaw(std::int64_t rawValue)
{
    if (rawValue < 0 || rawValue >= std::int64_t(shared::EnumNames<Enum>::names.size())) {
        return std::nullopt;
    }
    return static_cast<Enum>(rawValue);
}

} // namespace

std::optional<InstallTransactionState> installTransactionStateFromRaw(std::int64_t rawValue)
{
    return fromRaw<InstallTransactionState>(rawValue);
}

std::optional<InstallTransactionResultCode> installTransactionResultCodeFromRaw(std::int64_t rawValue)
{
    return fromRaw<InstallTransactionResultCode>(rawValue);
}

MacInstallReservation::MacInstallReservation(QString transactionID, QString readyToken, QString responseDigestSHA256,
                                             QString helperEndpointIdentitySHA256,
                                             std::int64_t expiresAtUnixMilliseconds, std::function<void()> abandon)
    : _transactionID(std::move(transactionID)), _readyToken(std::move(readyToken)),
      _responseDigestSHA256(std::move(responseDigestSHA256)),
      _helperEndpointIdentitySHA256(std::move(helperEndpointIdentitySHA256)),
      _expiresAtUnixMilliseconds(expiresAtUnixMilliseconds), _abandon(std::move(abandon))
{
}

MacInstallReservation::~MacInstallReservation()
{
    // The flag is read and cleared under the lock; the callback runs outside it, once.
    if (!deactivate() || !_abandon) {
        return;
    }
    try {
        _abandon();
    } catch (...) {
        // The helper lets an unclaimed reservation expire by itself; a failed
        // cancellation changes nothing the owner could act on.
    }
}

std::shared_ptr<MacInstallReservation> MacInstallReservation::fromResponse(const InstallReservationResponseV1 &response,
                                                                           std::function<void()> abandon)
{
    return std::make_shared<MacInstallReservation>(response.transactionID, response.readyToken, response.journalSHA256,
                                                   response.helperEndpointIdentitySHA256,
                                                   response.expiresAtUnixMilliseconds, std::move(abandon));
}

bool MacInstallReservation::isActive() const
{
    const std::lock_guard guard(_lock);
    return _active;
}

bool MacInstallReservation::deactivate()
{
    const std::lock_guard guard(_lock);
    return std::exchange(_active, false);
}

MacInstallClientError::MacInstallClientError(Code code, QString reason)
    : Error((QStringLiteral("MacInstallClientError.%1").arg(shared::enumName(code))
             + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason))
                .toStdString()),
      _code(code), _reason(std::move(reason))
{
}

void failInstallClient(MacInstallClientError::Code code, QString reason) { throw MacInstallClientError(code, std::move(reason)); }

MacInstallHelperError::MacInstallHelperError(QString message, QString path)
    : Error(message.toStdString()), _message(std::move(message)), _path(std::move(path))
{
}

} // namespace qv::updroverkit

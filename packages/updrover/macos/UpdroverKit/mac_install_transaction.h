#pragma once

#include "packages/updrover/macos/UpdroverKit/helper_protocol_records.h"
#include "packages/updrover/shared/enum_text.h"
#include "runtime/core/error.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv::updroverkit {

// The state of an install transaction as the kit reports it; raw values 0 to 7 in this
// order, written on the channel as the case name.
enum class InstallTransactionState {
    unknown,
    prepared,
    commitAccepted,
    completed,
    cancelled,
    expired,
    rolledBack,
    manualActionRequired,
};

// The result code attached to a status; raw values 0 to 7, written as the case name.
enum class InstallTransactionResultCode {
    none,
    accepted,
    succeeded,
    rejected,
    endpointUnavailable,
    authenticationFailed,
    invalidResponse,
    recoveryRequired,
};

} // namespace qv::updroverkit

template <>
struct qv::updrover::shared::EnumNames<qv::updroverkit::InstallTransactionState> {
    static constexpr std::string_view typeName = "InstallTransactionState";
    static constexpr std::array<std::string_view, 8> names{"unknown",   "prepared", "commitAccepted", "completed",
                                                           "cancelled", "expired",  "rolledBack",     "manualActionRequired"};
};

template <>
struct qv::updrover::shared::EnumNames<qv::updroverkit::InstallTransactionResultCode> {
    static constexpr std::string_view typeName = "InstallTransactionResultCode";
    static constexpr std::array<std::string_view, 8> names{"none",
                                                           "accepted",
                                                           "succeeded",
                                                           "rejected",
                                                           "endpointUnavailable",
                                                           "authenticationFailed",
                                                           "invalidResponse",
                                                           "recoveryRequired"};
};

namespace qv::updroverkit {

// The case with this raw value; none for any other integer.
std::optional<InstallTransactionState> installTransactionStateFromRaw(std::int64_t rawValue);
std::optional<InstallTransactionResultCode> installTransactionResultCodeFromRaw(std::int64_t rawValue);

// What every helper operation reports about a transaction. The texts may be empty;
// whether a status is acceptable is for the helper client to decide.
struct InstallTransactionStatus {
    QString transactionID;
    InstallTransactionState state = InstallTransactionState::unknown;
    InstallTransactionResultCode resultCode = InstallTransactionResultCode::none;
    QString detail;
    QString responseDigestSHA256;
    QString helperEndpointIdentitySHA256;

    friend bool operator==(const InstallTransactionStatus &, const InstallTransactionStatus &) = default;
};

// A prepared install the helper holds for this application, until it is committed or
// cancelled. Shared by whoever prepared it; never copied. When the last holder drops it
// while it is still active, `abandon` runs once (the helper client makes that cancel the
// reservation on the helper's side), so a reservation is never left dangling; a committed
// or cancelled one is dropped silently.
class MacInstallReservation {
public:
    MacInstallReservation(QString transactionID, QString readyToken, QString responseDigestSHA256,
                          QString helperEndpointIdentitySHA256, std::int64_t expiresAtUnixMilliseconds,
                          std::function<void()> abandon);
    ~MacInstallReservation();
    MacInstallReservation(const MacInstallReservation &) = delete;
    MacInstallReservation &operator=(const MacInstallReservation &) = delete;

    // A reservation from a checked response: its transaction, token and endpoint identity,
    // its journal digest as the response digest, and its expiry.
    static std::shared_ptr<MacInstallReservation> fromResponse(const InstallReservationResponseV1 &response,
                                                               std::function<void()> abandon);

    const QString &transactionID() const { return _transactionID; }
    const QString &readyToken() const { return _readyToken; }
    const QString &responseDigestSHA256() const { return _responseDigestSHA256; }
    const QString &helperEndpointIdentitySHA256() const { return _helperEndpointIdentitySHA256; }
    // The expiry the helper announced. The kit never compares it with the clock: the
    // helper enforces it.
    std::int64_t expiresAtUnixMilliseconds() const { return _expiresAtUnixMilliseconds; }

    bool isActive() const;
    // After a successful commit or cancellation. True when it was active until now; once
    // inactive a reservation never becomes active again.
    bool deactivate();

private:
    const QString _transactionID;
    const QString _readyToken;
    const QString _responseDigestSHA256;
    const QString _helperEndpointIdentitySHA256;
    const std::int64_t _expiresAtUnixMilliseconds;
    mutable std::mutex _lock;
    bool _active = true;
    std::function<void()> _abandon;
};

// The result of a helper or daemon operation that reports its expected failures as a
// value: success with its value, or why it failed (its case, and the words of the step
// that failed, for the logs: which socket nobody listened on, what pkexec ended with).
template <typename Value>
class MacInstallOperationOutcome {
public:
    enum class Case { success, endpointUnavailable, privilegedHelperApprovalRequired, invalidResponse };

    static MacInstallOperationOutcome success(Value value) { return MacInstallOperationOutcome(Case::success, std::move(value)); }
    static MacInstallOperationOutcome endpointUnavailable(QString reason = {})
    {
        return MacInstallOperationOutcome(Case::endpointUnavailable, std::nullopt, std::move(reason));
    }
    static MacInstallOperationOutcome privilegedHelperApprovalRequired(QString reason = {})
    {
        return MacInstallOperationOutcome(Case::privilegedHelperApprovalRequired, std::nullopt, std::move(reason));
    }
    static MacInstallOperationOutcome invalidResponse(QString reason = {})
    {
        return MacInstallOperationOutcome(Case::invalidResponse, std::nullopt, std::move(reason));
    }
    // The same failure (case and reason) as an outcome of another operation.
    template <typename Other>
    static MacInstallOperationOutcome failureOf(const MacInstallOperationOutcome<Other> &failed)
    {
        using OtherCase = typename MacInstallOperationOutcome<Other>::Case;
        switch (failed.kind()) {
        case OtherCase::endpointUnavailable:
            return endpointUnavailable(failed.reason());
        case OtherCase::privilegedHelperApprovalRequired:
            return privilegedHelperApprovalRequired(failed.reason());
        default:
            return invalidResponse(failed.reason());
        }
    }

    Case kind() const { return _case; }
    bool isSuccess() const { return _case == Case::success; }
    // Only for a success.
    const Value &value() const { return *_value; }
    // Why a failure failed; may be empty.
    const QString &reason() const { return _reason; }

    // Equal in case and value: the reason is for people.
    friend bool operator==(const MacInstallOperationOutcome &a, const MacInstallOperationOutcome &b)
    {
        return a._case == b._case && a._value == b._value;
    }

private:
    explicit MacInstallOperationOutcome(Case kind, std::optional<Value> value = std::nullopt, QString reason = {})
        : _case(kind), _value(std::move(value)), _reason(std::move(reason))
    {
    }

    Case _case;
    std::optional<Value> _value;
    QString _reason;
};

// The application an install replaces: its process and its bundle.
struct MacInstallTarget {
    std::int32_t processIdentifier = 0;
    QUrl bundleURL;

    friend bool operator==(const MacInstallTarget &, const MacInstallTarget &) = default;
};

// The helper client's failures. The update channel's native end says what each means to
// the user; the reason, when there is one, says for the logs which step failed and why
// (and is part of what()).
class MacInstallClientError : public Error {
public:
    enum class Code {
        endpointUnavailable,
        privilegedHelperApprovalRequired,
        installRecoveryRequired,
        invalidTransactionID,
        invalidReservationResponse,
        inactiveReservation,
    };

    explicit MacInstallClientError(Code code, QString reason = {});
    Code code() const { return _code; }
    const QString &reason() const { return _reason; }
    friend bool operator==(const MacInstallClientError &a, const MacInstallClientError &b) { return a._code == b._code; }

private:
    Code _code;
    QString _reason;
};

// Throws the helper client's failure <code>: how the client's code gives up.
[[noreturn]] void failInstallClient(MacInstallClientError::Code code, QString reason = {});

// Throws the client's failure for a failed outcome: its reason kept, an unavailable
// endpoint and a missing approval as they are, anything else an invalid response.
template <typename Value>
[[noreturn]] void failInstallClient(const MacInstallOperationOutcome<Value> &failed)
{
    using Case = typename MacInstallOperationOutcome<Value>::Case;
    switch (failed.kind()) {
    case Case::endpointUnavailable:
        failInstallClient(MacInstallClientError::Code::endpointUnavailable, failed.reason());
    case Case::privilegedHelperApprovalRequired:
        failInstallClient(MacInstallClientError::Code::privilegedHelperApprovalRequired, failed.reason());
    default:
        failInstallClient(MacInstallClientError::Code::invalidReservationResponse, failed.reason());
    }
}

// A staged update the helper client refused to schedule, with the staging path it
// looked at. The message is the description.
class MacInstallHelperError : public Error {
public:
    MacInstallHelperError(QString message, QString path);

    const QString &message() const { return _message; }
    const QString &path() const { return _path; }

    static constexpr QStringView provenanceRequired = u"Verified stage provenance is required before scheduling.";
    static constexpr QStringView notOwnedByStageRoot = u"Staged update is not owned by its verified stage root.";
    static constexpr QStringView provenanceMismatch = u"Verified stage provenance does not match the helper request.";
    static constexpr QStringView directoryMissing = u"Staged macOS update directory does not exist.";
    static constexpr QStringView notRealAppDirectory = u"Staged macOS update must be a real .app directory, not a symlink.";

private:
    QString _message;
    QString _path;
};

// What a self-check of the helper found: a status, or why there is none.
class MacInstallSmokeTransactionOutcome {
public:
    enum class Case { status, endpointUnavailable, privilegedHelperApprovalRequired, invalidResponse };

    static MacInstallSmokeTransactionOutcome ofStatus(InstallTransactionStatus status)
    {
        return MacInstallSmokeTransactionOutcome(Case::status, std::move(status));
    }
    static MacInstallSmokeTransactionOutcome of(Case kind) { return MacInstallSmokeTransactionOutcome(kind); }

    Case kind() const { return _case; }
    // Only for the case status.
    const InstallTransactionStatus &status() const { return *_status; }

    friend bool operator==(const MacInstallSmokeTransactionOutcome &, const MacInstallSmokeTransactionOutcome &) = default;

private:
    explicit MacInstallSmokeTransactionOutcome(Case kind, std::optional<InstallTransactionStatus> status = std::nullopt)
        : _case(kind), _status(std::move(status))
    {
    }

    Case _case;
    std::optional<InstallTransactionStatus> _status;
};

} // namespace qv::updroverkit

template <>
struct qv::updrover::shared::EnumNames<qv::updroverkit::MacInstallClientError::Code> {
    static constexpr std::string_view typeName = "MacInstallClientError";
    static constexpr std::array<std::string_view, 6> names{"endpointUnavailable",        "privilegedHelperApprovalRequired",
                                                           "installRecoveryRequired",    "invalidTransactionID",
                                                           "invalidReservationResponse", "inactiveReservation"};
};

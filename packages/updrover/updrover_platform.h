#pragma once

#include "packages/updrover/shared/enum_text.h"
#include "packages/updrover/src/core/desktop_version_info.h"

#include <qcoro/qcorotask.h>

#include <QCborValue>
#include <QLatin1StringView>
#include <QMap>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qv {
class BinaryMessenger;
class MethodChannel;
} // namespace qv

namespace qv::updrover {

// The channel between the updater and its native counterpart.
inline constexpr QLatin1StringView updroverChannelName{"updrover"};

// Where an install transaction stands; on the channel as its index or its bare name.
enum class NativeInstallTransactionState {
    unknown,
    prepared,
    commitAccepted,
    completed,
    cancelled,
    expired,
    rolledBack,
    manualActionRequired,
};

// The outcome of the install helper's last operation on a transaction.
enum class NativeInstallTransactionResultCode {
    none,
    accepted,
    succeeded,
    rejected,
    endpointUnavailable,
    authenticationFailed,
    invalidResponse,
    recoveryRequired,
    relaunchFailure,
};

} // namespace qv::updrover

template <>
struct qv::updrover::shared::EnumNames<qv::updrover::NativeInstallTransactionState> {
    static constexpr std::string_view typeName = "NativeInstallTransactionState";
    static constexpr std::array<std::string_view, 8> names{"unknown",   "prepared", "commitAccepted", "completed",
                                                           "cancelled", "expired",  "rolledBack",     "manualActionRequired"};
};

template <>
struct qv::updrover::shared::EnumNames<qv::updrover::NativeInstallTransactionResultCode> {
    static constexpr std::string_view typeName = "NativeInstallTransactionResultCode";
    static constexpr std::array<std::string_view, 9> names{"none",
                                                           "accepted",
                                                           "succeeded",
                                                           "rejected",
                                                           "endpointUnavailable",
                                                           "authenticationFailed",
                                                           "invalidResponse",
                                                           "recoveryRequired",
                                                           "relaunchFailure"};
};

namespace qv::updrover {

// What the native side reports about one install transaction.
struct NativeInstallTransactionStatus {
    // Never empty.
    QString transactionId;
    NativeInstallTransactionState state = NativeInstallTransactionState::unknown;
    NativeInstallTransactionResultCode resultCode = NativeInstallTransactionResultCode::none;
    // The texts below are empty when the native side gave none.
    QString detail;
    QString responseDigestSha256;
    QString helperEndpointIdentitySha256;

    // Reads a status map as the native side sends it: "state" and "resultCode" by index
    // or by name. UpdateFormatError "Native helper status is missing transactionId.",
    // "... has an invalid state." or "... has an invalid result code.".
    static NativeInstallTransactionStatus fromChannel(const QCborValue &value);

    friend bool operator==(const NativeInstallTransactionStatus &, const NativeInstallTransactionStatus &) = default;
};

// Asks the native side how an install transaction stands, or has it recovered.
class NativeInstallRecovery {
public:
    virtual ~NativeInstallRecovery() = default;
    virtual QCoro::Task<NativeInstallTransactionStatus> queryInstallTransaction(QString transactionId) = 0;
    virtual QCoro::Task<NativeInstallTransactionStatus> recoverPendingInstallTransaction(QString transactionId) = 0;
};

// The recovery capability over two functions.
class QueryAndRecoverNativeInstallRecovery final : public NativeInstallRecovery {
public:
    using Call = std::function<QCoro::Task<NativeInstallTransactionStatus>(QString transactionId)>;

    QueryAndRecoverNativeInstallRecovery(Call query, Call recover)
        : _query(std::move(query)), _recover(std::move(recover))
    {
    }

    QCoro::Task<NativeInstallTransactionStatus> queryInstallTransaction(QString transactionId) override;
    QCoro::Task<NativeInstallTransactionStatus> recoverPendingInstallTransaction(QString transactionId) override;

private:
    Call _query;
    Call _recover;
};

// What the native installer is asked to install: the verified stage and the transaction
// the recovery marker names. Only the stage path, the package, the two digests and the
// transaction travel; the rest stays with the app's records.
struct VerifiedNativeInstallRequest {
    QString stagingPath;
    QString expectedPackageId;
    QString updateVersion;
    std::optional<std::int64_t> updateBuildNumber;
    QString platform;
    QString channel;
    QString expectedArtifactSha256;
    QString stageProvenanceSha256;
    QString transactionId;

    friend bool operator==(const VerifiedNativeInstallRequest &, const VerifiedNativeInstallRequest &) = default;
};

// The updater's native counterpart. Platform errors (PlatformException with code,
// message and details) pass on unchanged: the callers interpret them.
class UpdroverPlatform : public std::enable_shared_from_this<UpdroverPlatform> {
public:
    virtual ~UpdroverPlatform() = default;

    // The bundle's build version.
    virtual QCoro::Task<std::optional<QString>> getCurrentVersion() = 0;
    // "version" and "buildNumber", each absent when the bundle has none.
    virtual QCoro::Task<std::optional<QMap<QString, std::optional<QString>>>> getCurrentVersionInfo() = 0;
    // The running application's executable; none when its bundle has none.
    virtual QCoro::Task<std::optional<QString>> getExecutablePath() = 0;
    // Who can install an update of the running application: "user" (this user's helper),
    // "administrator" (root's helper once an administrator authorises it) or "none"; no
    // value when no bundle is known. The native end decides; a side that cannot ask it
    // judges by the executable's folder alone (the user's route or none).
    virtual QCoro::Task<std::optional<QString>> getInstallRoute();
    // Any reply is ignored; the native side terminates the application once it has
    // accepted the hand-off.
    virtual QCoro::Task<void> installVerifiedUpdate(VerifiedNativeInstallRequest request) = 0;
    // UpdateArgumentError "transactionId" "must not be empty" before anything is sent;
    // UpdateStateError "Native helper returned no transaction status." for no reply;
    // UpdateFormatError "Native helper changed the transaction binding." for a status of
    // another transaction, and the status map's own refusals.
    virtual QCoro::Task<NativeInstallTransactionStatus> queryInstallTransaction(QString transactionId) = 0;
    virtual QCoro::Task<NativeInstallTransactionStatus> recoverPendingInstallTransaction(QString transactionId) = 0;
    virtual QCoro::Task<void> openMacOSBackgroundItemsSettings() = 0;

    // The recovery capability over this platform's two transaction calls. It keeps the
    // platform alive while it is held.
    std::shared_ptr<NativeInstallRecovery> nativeInstallRecovery();
};

// The platform over the method channel "updrover" of the app's messenger.
class MethodChannelUpdrover final : public UpdroverPlatform {
public:
    // Shared, so the recovery capability can hold it.
    static std::shared_ptr<MethodChannelUpdrover> create(BinaryMessenger &messenger);
    ~MethodChannelUpdrover() override;

    QCoro::Task<std::optional<QString>> getCurrentVersion() override;
    QCoro::Task<std::optional<QMap<QString, std::optional<QString>>>> getCurrentVersionInfo() override;
    QCoro::Task<std::optional<QString>> getExecutablePath() override;
    QCoro::Task<std::optional<QString>> getInstallRoute() override;
    QCoro::Task<void> installVerifiedUpdate(VerifiedNativeInstallRequest request) override;
    QCoro::Task<NativeInstallTransactionStatus> queryInstallTransaction(QString transactionId) override;
    QCoro::Task<NativeInstallTransactionStatus> recoverPendingInstallTransaction(QString transactionId) override;
    QCoro::Task<void> openMacOSBackgroundItemsSettings() override;

private:
    explicit MethodChannelUpdrover(BinaryMessenger &messenger);
    QCoro::Task<NativeInstallTransactionStatus> transactionCall(QString method, QString transactionId);

    std::unique_ptr<MethodChannel> _channel;
};

// The running application's version as the native side reports it: its version and
// build, or only its build version when the native side offers no version info (a
// native end without a handler on the channel counts as none); none when neither is known.
QCoro::Task<std::optional<DesktopVersionInfo>> currentVersionInfo(BinaryMessenger &messenger);

} // namespace qv::updrover

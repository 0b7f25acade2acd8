/*
 * Puts the updater's native operations behind coroutine calls on a method channel and turns the
 * loosely typed CBOR replies into checked C++ values. Version and route replies may be absent,
 * which becomes an empty optional, while a transaction reply must be present, well formed and
 * about the transaction that was asked for. Querying and recovering share one checked call, and a
 * small adapter offers both to code that needs only those two operations. A free function at the
 * end combines two of the version calls into a single answer for the running application.
 */
#include "updrover_platform.h"

#include "packages/updrover/shared/install_location.h"
#include "packages/updrover/src/core/update_errors.h"
#include "runtime/channels/method_channel.h"

#include <QCborMap>

namespace qv::updrover {

namespace {

// A member chosen by its index on the channel, else by its bare name.
template <typename Enum>
std::optional<Enum> enumFromChannel(const QCborValue &value)
{
    // The names table sets the upper bound: with three names, 0 to 2 are accepted, while 3 and -1
    // give no value. The cast relies on the enumerators being numbered from zero without gaps, in
    // the order of the names, so keep the two in step.
    constexpr auto count = std::int64_t(shared::EnumNames<Enum>::names.size());
    if (value.isInteger()) {
        const std::int64_t index = value.toInteger();
        return index >= 0 && index < count ? std::optional<Enum>(static_cast<Enum>(index)) : std::nullopt;
    }
    if (value.isString()) {
        return shared::enumFromName<Enum>(value.toString());
    }
    return std::nullopt;
}

// Lenient on purpose of use: a missing or wrongly typed value reads as empty text, so such a field
// can't make a whole status unusable.
QString textOrEmpty(const QCborValue &value) { return value.isString() ? value.toString() : QString(); }

// Strict counterpart of textOrEmpty: null and undefined mean "no value", but any other non-string
// throws. An empty string counts as present and is returned as it is, so callers that care must
// test for it. `what` only completes the error message.
std::optional<QString> optionalText(const QCborValue &value, const char *what)
{
    if (value.isNull() || value.isUndefined()) {
        return std::nullopt;
    }
    if (!value.isString()) {
        throw UpdateFormatError(QStringLiteral("Native %1 must be a string.").arg(QLatin1StringView(what)));
    }
    return value.toString();
}

void requireTransactionId(const QString &transactionId)
{
    if (transactionId.isEmpty()) {
        throw UpdateArgumentError(QStringLiteral("transactionId"), QStringLiteral("must not be empty"));
    }
}

} // namespace

// A value that isn't a map converts to an empty one and therefore fails as a missing
// transactionId. The id, state and result code are mandatory because callers decide by them; the
// three remaining texts fall back to empty.
NativeInstallTransactionStatus NativeInstallTransactionStatus::fromChannel(const QCborValue &value)
{
    const QCborMap map = value.toMap();
    const QCborValue transactionId = map.value(QStringLiteral("transactionId"));
    if (!transactionId.isString() || transactionId.toString().isEmpty()) {
        throw UpdateFormatError(QStringLiteral("Native helper status is missing transactionId."));
    }
    const auto state = enumFromChannel<NativeInstallTransactionState>(map.value(QStringLiteral("state")));
    if (!state) {
        throw UpdateFormatError(QStringLiteral("Native helper status has an invalid state."));
    }
    const auto resultCode = enumFromChannel<NativeInstallTransactionResultCode>(map.value(QStringLiteral("resultCode")));
    if (!resultCode) {
        throw UpdateFormatError(QStringLiteral("Native helper status has an invalid result code."));
    }
    return {transactionId.toString(),
            *state,
            *resultCode,
            textOrEmpty(map.value(QStringLiteral("detail"))),
            textOrEmpty(map.value(QStringLiteral("responseDigestSha256"))),
            textOrEmpty(map.value(QStringLiteral("helperEndpointIdentitySha256")))};
}

QCoro::Task<NativeInstallTransactionStatus>
QueryAndRecoverNativeInstallRecovery::queryInstallTransaction(QString transactionId)
{
    NativeInstallTransactionStatus status = co_await _query(std::move(transactionId));
    co_return status;
}

QCoro::Task<NativeInstallTransactionStatus>
QueryAndRecoverNativeInstallRecovery::recoverPendingInstallTransaction(QString transactionId)
{
    NativeInstallTransactionStatus status = co_await _recover(std::move(transactionId));
    co_return status;
}

std::shared_ptr<NativeInstallRecovery> UpdroverPlatform::nativeInstallRecovery()
{
    // Both callbacks hold this pointer, so the platform lives at least as long as the recovery
    // object. The platform must already be owned by a shared_ptr, or shared_from_this throws.
    std::shared_ptr<UpdroverPlatform> platform = shared_from_this();
    return std::make_shared<QueryAndRecoverNativeInstallRecovery>(
        [platform](QString transactionId) { return platform->queryInstallTransaction(std::move(transactionId)); },
        [platform](QString transactionId) {
            return platform->recoverPendingInstallTransaction(std::move(transactionId));
        });
}

MethodChannelUpdrover::MethodChannelUpdrover(BinaryMessenger &messenger)
    : _channel(std::make_unique<MethodChannel>(updroverChannelName, messenger))
{
}

// Defined here, where MethodChannel is a complete type, as the unique_ptr must be able to delete
// it.
MethodChannelUpdrover::~MethodChannelUpdrover() = default;

std::shared_ptr<MethodChannelUpdrover> MethodChannelUpdrover::create(BinaryMessenger &messenger)
{
    // Shared ownership is what lets nativeInstallRecovery call shared_from_this on the result.
    return std::shared_ptr<MethodChannelUpdrover>(new MethodChannelUpdrover(messenger));
}

QCoro::Task<std::optional<QString>> MethodChannelUpdrover::getCurrentVersion()
{
    const QCborValue reply = co_await _channel->invokeMethod(QStringLiteral("getCurrentVersion"));
    co_return optionalText(reply, "build version");
}

QCoro::Task<std::optional<QString>> MethodChannelUpdrover::getExecutablePath()
{
    const QCborValue reply = co_await _channel->invokeMethod(QStringLiteral("getExecutablePath"));
    co_return optionalText(reply, "executable path");
}

// Derives the route from the executable's folder without asking for a native route. Only the user
// route is reported as such; every other outcome becomes "none". An unknown or empty path gives no
// route at all, which is a different answer from "none".
QCoro::Task<std::optional<QString>> UpdroverPlatform::getInstallRoute()
{
    const std::optional<QString> executable = co_await getExecutablePath();
    std::optional<QString> route;
    if (executable && !executable->isEmpty()) {
        route = shared::installRouteOfFolder(shared::installFolderOfExecutable(*executable)) == shared::InstallRoute::user
                    ? QStringLiteral("user")
                    : QStringLiteral("none");
    }
    co_return route;
}

QCoro::Task<std::optional<QString>> MethodChannelUpdrover::getInstallRoute()
{
    const QCborValue reply = co_await _channel->invokeMethod(QStringLiteral("getInstallRoute"));
    // The text is passed on without comparison to known route names, so the caller has to cope
    // with unfamiliar ones.
    std::optional<QString> route = optionalText(reply, "install route");
    co_return route;
}

QCoro::Task<std::optional<QMap<QString, std::optional<QString>>>> MethodChannelUpdrover::getCurrentVersionInfo()
{
    const QCborValue reply = co_await _channel->invokeMethod(QStringLiteral("getCurrentVersionInfo"));
    if (reply.isNull() || reply.isUndefined()) {
        co_return std::nullopt;
    }
    if (!reply.isMap()) {
        throw UpdateFormatError(QStringLiteral("Native version info must be a map."));
    }
    QMap<QString, std::optional<QString>> info;
    const QCborMap map = reply.toMap();
    for (auto entry = map.constBegin(); entry != map.constEnd(); ++entry) {
        if (!entry.key().isString()) {
            throw UpdateFormatError(QStringLiteral("Native version info must be keyed by names."));
        }
        // A null value keeps its key with an empty optional: a version of "1.2" and a null
        // buildNumber yield two entries. A number as value throws and discards the whole reply.
        info.insert(entry.key().toString(), optionalText(entry.value(), "version info value"));
    }
    co_return info;
}

QCoro::Task<void> MethodChannelUpdrover::installVerifiedUpdate(VerifiedNativeInstallRequest request)
{
    QCborMap arguments;
    arguments.insert(QStringLiteral("stagingPath"), request.stagingPath);
    arguments.insert(QStringLiteral("expectedPackageId"), request.expectedPackageId);
    arguments.insert(QStringLiteral("expectedArtifactSha256"), request.expectedArtifactSha256);
    arguments.insert(QStringLiteral("stageProvenanceSha256"), request.stageProvenanceSha256);
    arguments.insert(QStringLiteral("transactionId"), request.transactionId);
    // The reply's value is dropped; normal completion is the only success signal, and a channel
    // error reaches the awaiting caller as an exception.
    co_await _channel->invokeMethod(QStringLiteral("installUpdate"), arguments);
}

QCoro::Task<NativeInstallTransactionStatus> MethodChannelUpdrover::transactionCall(QString method, QString transactionId)
{
    // Checked before anything is sent, so an empty id never reaches the native side.
    requireTransactionId(transactionId);
    QCborMap arguments;
    arguments.insert(QStringLiteral("transactionId"), transactionId);
    const QCborValue reply = co_await _channel->invokeMethod(std::move(method), arguments);
    // Absence is tested before the type, so no reply raises a state error and a malformed one a
    // format error.
    if (reply.isNull() || reply.isUndefined()) {
        throw UpdateStateError(QStringLiteral("Native helper returned no transaction status."));
    }
    if (!reply.isMap()) {
        throw UpdateFormatError(QStringLiteral("Native helper status must be a map."));
    }
    NativeInstallTransactionStatus status = NativeInstallTransactionStatus::fromChannel(reply);
    // Keeps a caller from acting on another transaction's state: asking about "a" and being
    // answered about "b" throws, even if the status is otherwise valid. The comparison is exact,
    // including case.
    if (status.transactionId != transactionId) {
        throw UpdateFormatError(QStringLiteral("Native helper changed the transaction binding."));
    }
    co_return status;
}

QCoro::Task<NativeInstallTransactionStatus> MethodChannelUpdrover::queryInstallTransaction(QString transactionId)
{
    NativeInstallTransactionStatus status =
        co_await transactionCall(QStringLiteral("queryInstallTransaction"), std::move(transactionId));
    co_return status;
}

QCoro::Task<NativeInstallTransactionStatus>
MethodChannelUpdrover::recoverPendingInstallTransaction(QString transactionId)
{
    NativeInstallTransactionStatus status =
        co_await transactionCall(QStringLiteral("recoverPendingInstallTransaction"), std::move(transactionId));
    co_return status;
}

QCoro::Task<void> MethodChannelUpdrover::openMacOSBackgroundItemsSettings()
{
    co_await _channel->invokeMethod(QStringLiteral("openMacOSBackgroundItemsSettings"));
}

QCoro::Task<std::optional<DesktopVersionInfo>> currentVersionInfo(BinaryMessenger &messenger)
{
    const std::shared_ptr<MethodChannelUpdrover> platform = MethodChannelUpdrover::create(messenger);
    std::optional<QMap<QString, std::optional<QString>>> info;
    // Only an unimplemented method leads on to the build version; other failures, such as a
    // malformed map, end the lookup with their exception.
    try {
        info = co_await platform->getCurrentVersionInfo();
    } catch (const NotImplementedError &) {
        // A native side that does not offer version info; the build version may still come.
    }
    // Any map settles the answer, even an empty one: missing keys read as empty optionals and go
    // to fromParts like that. The build version is asked for only after a null reply or an
    // unimplemented method.
    if (info) {
        std::optional<DesktopVersionInfo> version =
            DesktopVersionInfo::fromParts(info->value(QStringLiteral("version")), info->value(QStringLiteral("buildNumber")));
        co_return version;
    }
    const std::optional<QString> build = co_await platform->getCurrentVersion();
    // Trimming serves this test alone; a build of " 42 " is passed on with its spaces.
    if (!build || build->trimmed().isEmpty()) {
        co_return std::nullopt;
    }
    std::optional<DesktopVersionInfo> version = DesktopVersionInfo::fromParts(std::nullopt, *build);
    co_return version;
}

} // namespace qv::updrover

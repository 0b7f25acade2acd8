// A stand-in application for the end-to-end update test: the real update channel's native
// end in a process of its own, called the way the app's updater calls it. Started from a
// bundle, it hands the stage named in its environment over with "installUpdate" and then
// ends through its orderly quit; started again as the relaunched copy (UPDROVER_RESTARTED),
// it reports its version, its executable and the transaction's status. Each answer is
// appended to the report file as one line of JSON.

#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_messages.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"
#include "packages/updrover/macos/UpdroverKit/mac_bundle_info.h"
#include "packages/updrover/macos/updrover_plugin.h"
#include "packages/updrover/shared/uuid_v4.h"
#include "platform/service_management/real/polkit_daemon_services.h"
#include "platform/restart/mac_application_restarter.h"
#include "runtime/channels/binary_messenger.h"
#include "runtime/channels/method_channel.h"
#include "runtime/core/later_turn.h"

#include <QCborMap>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <cstdlib>

#include <unistd.h>

namespace {

using namespace qv;

QString variable(const char *name) { return qEnvironmentVariable(name); }

void report(const QString &step, const QCborValue &value)
{
    QFile file(variable("UPDROVER_E2E_REPORT"));
    if (!file.open(QIODevice::Append)) {
        return;
    }
    QJsonObject line{{"step", step}, {"pid", qint64(::getpid())}, {"value", value.toJsonValue()}};
    file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

QCborValue answer(const PlatformException &error)
{
    return QCborMap{{QStringLiteral("code"), error.code()},
                    {QStringLiteral("message"), error.message()},
                    {QStringLiteral("details"), error.details()}};
}

QCoro::Task<QCborValue> callAndReport(MethodChannel &channel, QString method, QCborValue arguments, bool &failed)
{
    try {
        const QCborValue value = co_await channel.invokeMethod(method, arguments);
        report(method, value);
        co_return value;
    } catch (const PlatformException &error) {
        failed = true;
        report(method + QStringLiteral(" failed"), answer(error));
    }
    co_return QCborValue();
}


// What a requester can send root's daemon besides the updater's own requests
// (UPDROVER_E2E_ATTACK): its own process is the one the daemon serves, so whatever the
// application's user makes it send reaches root.
namespace attack {

QString bundlePath()
{
    return QFileInfo(QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).path()).path()
        + QStringLiteral("/..");
}

std::optional<QString> serviceLabel()
{
    const std::optional<QVariantMap> info = updroverkit::macBundleInfoDictionary(QDir::cleanPath(bundlePath()));
    return info ? updroverkit::macInfoString(*info, QStringLiteral("UpdroverInstallHelperServiceID")) : std::nullopt;
}

// One request to root's daemon for this user; none when nobody answers.
std::optional<QCborMap> exchange(const QString &label, const QString &operation, const std::optional<QByteArray> &payload)
{
    namespace wire = updroverkit::wire;
    const std::optional<QString> path = wire::privilegedHelperSocketPath(label, ::geteuid());
    const int connection = path ? wire::connectHelperSocket(*path, QDeadlineTimer(5000)) : -1;
    if (connection < 0) {
        return std::nullopt;
    }
    QCborMap request;
    request.insert(wire::socket_keys::operation, operation);
    if (payload) {
        request.insert(wire::socket_keys::payload, *payload);
    }
    wire::sendSocketMessage(connection, request, QDeadlineTimer(10000));
    const wire::SocketMessageRead reply = wire::receiveSocketMessage(connection, QDeadlineTimer(60000));
    ::close(connection);
    return reply.status == updroverkit::wire::WireStatus::ok ? std::optional(reply.dictionary) : std::nullopt;
}

// Starts root's daemon for this process as the updater does (pkexec, polkit's answer).
bool startRootDaemon(const QString &label)
{
    const QString bundle = QDir::cleanPath(bundlePath());
    const std::optional<QVariantMap> info = updroverkit::macBundleInfoDictionary(bundle);
    const std::optional<QString> plist =
        info ? updroverkit::macInfoString(*info, QStringLiteral("UpdroverInstallHelperLaunchDaemonPlistName"))
             : std::nullopt;
    if (!plist) {
        return false;
    }
    platform::PolkitDaemonServices services(bundle, [](const QString &name) {
        return exchange(name, QStringLiteral("health"), std::nullopt).has_value();
    });
    try {
        services.registerDaemon(*plist);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// A request that passes the first reading (every member there, canonical) and is
// refused on its content, for a transaction of its own.
QByteArray refusedRequest()
{
    QByteArray document = R"({"caller":"x","currentIdentity":"x","desiredIdentity":"x","diagnosticsDestination":"x",)"
                          R"("packageId":"x","policyId":"x","protocolVersion":1,"provider":"x","requestNonce":"x",)"
                          R"("schemaVersion":1,"signedDescriptor":"x","stage":"x","strategy":"x","target":"x",)"
                          R"("transactionId":")";
    return document + updrover::shared::newUuidV4Text().toUtf8() + "\"}";
}

// Runs the attack; true when the updater's own update should follow.
bool run(const QString &kind)
{
    const std::optional<QString> label = serviceLabel();
    if (!label || !startRootDaemon(*label)) {
        report(QStringLiteral("attack failed"), kind);
        return false;
    }
    if (kind == u"flood") {
        int answered = 0;
        while (answered < 10'000 && exchange(*label, QStringLiteral("prepareInstall"), refusedRequest())) {
            ++answered;
        }
        report(QStringLiteral("attack"), QCborMap{{QStringLiteral("answered"), answered}});
        return false;
    }
    if (kind == u"nested") {
        constexpr int depth = 170'000;
        const QByteArray nested = QByteArray("{\"a\":").repeated(depth) + "1" + QByteArray("}").repeated(depth);
        const std::optional<QCborMap> reply = exchange(*label, QStringLiteral("prepareInstall"), nested);
        const std::optional<QCborMap> health = exchange(*label, QStringLiteral("health"), std::nullopt);
        report(QStringLiteral("attack"),
               QCborMap{{QStringLiteral("reply"),
                         reply ? QString::fromUtf8(reply->value(updroverkit::wire::socket_keys::payload).toByteArray())
                               : QString()},
                        {QStringLiteral("healthy"), health.has_value()}});
        return true;
    }
    return false;
}

} // namespace attack

QCoro::Task<void> run(MethodChannel &channel, bool &failed)
{
    co_await laterTurn();
    if (const QString kind = variable("UPDROVER_E2E_ATTACK"); !kind.isEmpty() && !attack::run(kind)) {
        QCoreApplication::quit();
        co_return;
    }
    // Root's daemon started for this process from the user's own terminal: the update
    // waits for it and then goes through it.
    if (variable("UPDROVER_E2E_AWAIT_ROOT_DAEMON") == u"1") {
        const std::optional<QString> label = attack::serviceLabel();
        const QDeadlineTimer deadline(60'000);
        while (label && !deadline.hasExpired() && !attack::exchange(*label, QStringLiteral("health"), std::nullopt)) {
            ::usleep(100'000);
        }
    }
    // The relaunched copy, or a later start of whatever stands at the install location:
    // it reports what runs, and settles the transaction as the app's start-up recovery
    // does (a query, and a recovery when the query finds it unfinished).
    if (variable("UPDROVER_RESTARTED") == u"1" || variable("UPDROVER_E2E_MODE") == u"recover") {
        co_await callAndReport(channel, QStringLiteral("getCurrentVersionInfo"), {}, failed);
        co_await callAndReport(channel, QStringLiteral("getExecutablePath"), {}, failed);
        const QCborMap transaction{{QStringLiteral("transactionId"), variable("UPDROVER_E2E_TRANSACTION")}};
        const QCborValue status =
            co_await callAndReport(channel, QStringLiteral("queryInstallTransaction"), transaction, failed);
        if (status.toMap().value(QStringLiteral("resultCode")).toString() == u"recoveryRequired") {
            co_await callAndReport(channel, QStringLiteral("recoverPendingInstallTransaction"), transaction, failed);
        }
        QCoreApplication::quit();
        co_return;
    }
    const QCborMap arguments{{QStringLiteral("stagingPath"), variable("UPDROVER_E2E_STAGING_PATH")},
                             {QStringLiteral("expectedPackageId"), variable("UPDROVER_E2E_PACKAGE_ID")},
                             {QStringLiteral("expectedArtifactSha256"), variable("UPDROVER_E2E_ARTIFACT_SHA256")},
                             {QStringLiteral("stageProvenanceSha256"), variable("UPDROVER_E2E_PROVENANCE_SHA256")},
                             {QStringLiteral("transactionId"), variable("UPDROVER_E2E_TRANSACTION")}};
    co_await callAndReport(channel, QStringLiteral("installUpdate"), arguments, failed);
    // A successful hand-off ends this process through the application's quit.
    if (failed) {
        QCoreApplication::quit();
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (!platform::MacApplicationRestarter::awaitRestartParentExitIfRequested()) {
        ::_exit(platform::kRestartHandOffFailedStatus);
    }
    QCoreApplication app(argc, argv);
    BinaryMessenger appSide;
    BinaryMessenger hostSide;
    BinaryMessenger::link(appSide, hostSide);
    updrover_macos::UpdroverPlugin plugin;
    plugin.registerWith(hostSide);
    MethodChannel channel(QString(updrover_macos::updroverChannelName), appSide);
    bool failed = false;
    QCoro::Task<void> task = run(channel, failed);
    const int status = QCoreApplication::exec();
    report(QStringLiteral("exit"), status);
    return failed ? 1 : status;
}

// A stand-in application for the end-to-end update test: the real update channel's native
// end in a process of its own, called the way the app's updater calls it. Started from a
// bundle, it hands the stage named in its environment over with "installUpdate" and then
// ends through its orderly quit; started again as the relaunched copy (UPDROVER_RESTARTED),
// it reports its version, its executable and the transaction's status. Each answer is
// appended to the report file as one line of JSON.

#include "packages/updrover/macos/updrover_plugin.h"
#include "platform/restart/mac_application_restarter.h"
#include "runtime/channels/binary_messenger.h"
#include "runtime/channels/method_channel.h"
#include "runtime/core/later_turn.h"

#include <QCborMap>
#include <QCoreApplication>
#include <QFile>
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

QCoro::Task<void> run(MethodChannel &channel, bool &failed)
{
    co_await laterTurn();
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

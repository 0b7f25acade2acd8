// The update feature in a process of its own, as the application runs it: the state holder
// made by createUpdateCubit over the instance's messenger, whose native end is the real
// update channel plugin with this process's bundle, helper and relaunch. It does what the
// update dialog does for a user who accepts every offer: "Download and update" once the
// update is available, "Restart" once it is ready. A relaunched copy only starts the
// feature, which settles the earlier hand-off, and then asks the native end how that
// transaction stands. Every published state and answer is appended to the file in
// QV_UPDATE_HOST_REPORT as one line of JSON.

#include "apps/desktop/features/update/cubit/update_cubit.h"
#include "apps/desktop/features/update/update_feature.h"
#include "packages/updrover/macos/updrover_plugin.h"
#include "platform/restart/mac_application_restarter.h"
#include "runtime/async/clock.h"
#include "runtime/async/cubit.h"
#include "runtime/async/spawn.h"
#include "runtime/channels/binary_messenger.h"
#include "runtime/channels/method_channel.h"
#include "runtime/core/error_reporter.h"

#include <QApplication>
#include <QCborMap>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <qcoro/qcorotask.h>

#include <unistd.h>

namespace {

using namespace qv;

void reportLine(const QString &step, const QJsonValue &value)
{
    QFile file(qEnvironmentVariable("QV_UPDATE_HOST_REPORT"));
    if (!file.open(QIODevice::Append)) {
        return;
    }
    const QJsonObject line{{"step", step}, {"pid", qint64(::getpid())}, {"value", value}};
    file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

class HostErrors final : public ErrorReporter, public CubitObserver {
public:
    void captureHandledError(std::exception_ptr error, const QString &origin) override
    {
        reportLine(QStringLiteral("error"), origin + QStringLiteral(": ") + describeError(error));
    }
    void onError(const QString &typeName, std::exception_ptr error) override { captureHandledError(error, typeName); }
};

QJsonObject stateObject(const UpdateState &state)
{
    return {{"status", enumText(state.status)},
            {"currentVersion", state.currentVersion ? QJsonValue(*state.currentVersion) : QJsonValue()},
            {"availableVersion", state.availableVersion ? QJsonValue(*state.availableVersion) : QJsonValue()},
            {"previousInstallFailed", state.previousInstallFailed}};
}

// The marker's transaction as the relaunched copy finds it before the feature settles it.
QString pendingTransaction()
{
    QFile marker(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                 + QStringLiteral("/updates/pending-install-stable.json"));
    if (!marker.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(marker.readAll()).object().value("transactionId").toString();
}

QCoro::Task<void> askForTransaction(MethodChannel &channel, QString transactionId)
{
    try {
        QCborMap arguments;
        arguments.insert(QStringLiteral("transactionId"), transactionId);
        const QString method = QStringLiteral("queryInstallTransaction");
        const QCborValue status = co_await channel.invokeMethod(method, arguments);
        reportLine(QStringLiteral("queryInstallTransaction"), status.toJsonValue());
    } catch (const std::exception &error) {
        const QString text = QString::fromUtf8(error.what());
        reportLine(QStringLiteral("queryInstallTransaction failed"), text);
    }
    QCoreApplication::quit();
}

QCoro::Task<void> restart(std::shared_ptr<UpdateCubit> cubit)
{
    const std::optional<UpdateRestartResult> result = co_await cubit->restartApp();
    const QJsonValue answer = result ? QJsonValue(enumText(*result)) : QJsonValue();
    reportLine(QStringLiteral("restartApp"), answer);
    // A scheduled restart ends this process through the native end's quit; a failed one
    // leaves the user with the running version.
    if (result != UpdateRestartResult::scheduled) {
        QCoreApplication::quit();
    }
}

} // namespace

int main(int argc, char **argv)
{
    // As the application starts: a relaunched copy waits here for the old process.
    if (!platform::MacApplicationRestarter::awaitRestartParentExitIfRequested()) {
        ::_exit(platform::kRestartHandOffFailedStatus);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quorvane"));
    const bool relaunched = qEnvironmentVariable(platform::kRestartedVariable) == u"1";
    const QString transaction = relaunched ? pendingTransaction() : QString();
    reportLine(QStringLiteral("start"), QJsonObject{{"relaunched", relaunched}, {"pendingTransaction", transaction}});

    BinaryMessenger appSide;
    BinaryMessenger hostSide;
    BinaryMessenger::link(appSide, hostSide);
    updrover_macos::UpdroverPlugin plugin;
    plugin.registerWith(hostSide);
    MethodChannel channel(QString(updrover_macos::updroverChannelName), appSide);

    auto errors = std::make_shared<HostErrors>();
    const UpdateFeatureContext context{&appSide, std::make_shared<SystemClock>(), errors.get(), errors, {}};
    const std::shared_ptr<UpdateCubit> cubit = createUpdateCubit(context);
    bool downloadAsked = false;
    bool restartAsked = false;
    bool transactionAsked = false;
    const StreamSubscription states = cubit->stream().listen([&](const UpdateState &state) {
        reportLine(QStringLiteral("state"), stateObject(state));
        if (relaunched) {
            const bool settled = state.status == UpdateStatus::upToDate || state.status == UpdateStatus::available
                                 || state.status == UpdateStatus::error;
            if (settled && !transactionAsked) {
                transactionAsked = true;
                spawn(askForTransaction(channel, transaction), errors, QStringLiteral("host"));
            }
            return;
        }
        if (state.status == UpdateStatus::available && !downloadAsked) {
            downloadAsked = true;
            spawn(cubit->downloadUpdate(), errors, QStringLiteral("host"));
        } else if (state.status == UpdateStatus::readyToRestart && !restartAsked) {
            restartAsked = true;
            spawn(restart(cubit), errors, QStringLiteral("host"));
        } else if (state.status == UpdateStatus::error || state.status == UpdateStatus::upToDate
                   || state.status == UpdateStatus::administratorRequired) {
            QCoreApplication::quit();
        }
    });
    const int status = QApplication::exec();
    reportLine(QStringLiteral("exit"), status);
    return status;
}

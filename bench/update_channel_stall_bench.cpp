// How long the main thread stands still while the update channel waits for the install
// helper or for polkit: the real native end ("updrover") answers installUpdate with a
// helper whose prepare takes as long as an administrator takes to decide, and
// getInstallRoute with a route whose polkit question (pkcheck) takes a second, while a
// 10 ms timer ticks on the main thread. Prints the ticks during each call and the longest
// gap between two ticks.
//   bin/update_channel_stall_bench [seconds the administrator takes, default 5]

#include "packages/updrover/macos/updrover_plugin.h"
#include "platform/restart/mac_application_restarter.h"
#include "runtime/channels/binary_messenger.h"
#include "runtime/channels/method_channel.h"

#include <QCborMap>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <cstdio>

namespace {

using namespace qv;
using namespace qv::updrover_macos;

const QString kTransaction = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// The helper: its prepare waits as polkit's question does, the rest answers at once.
class WaitingHelper final : public MacInstallHelperClient {
public:
    explicit WaitingHelper(int waitMilliseconds) : _wait(waitMilliseconds) {}
    std::shared_ptr<updroverkit::MacInstallReservation> prepareInstall(const updroverkit::MacInstallRequest &,
                                                                       const QString &id) override
    {
        QThread::msleep(ulong(_wait));
        return std::make_shared<updroverkit::MacInstallReservation>(id, QString(43, u't'), QString(64, u'c'),
                                                                    QString(64, u'd'), 1700000000000, [] {});
    }
    updroverkit::InstallTransactionStatus
    commitAfterExit(const std::shared_ptr<updroverkit::MacInstallReservation> &reservation) override
    {
        reservation->deactivate();
        return {reservation->transactionID(), updroverkit::InstallTransactionState::commitAccepted,
                updroverkit::InstallTransactionResultCode::accepted, {}, QString(64, u'c'), QString(64, u'd')};
    }
    updroverkit::InstallTransactionStatus queryTransaction(const QString &) override { return {}; }
    updroverkit::InstallTransactionStatus recoverPendingInstall(const QString &) override { return {}; }

private:
    int _wait;
};

UpdroverSystem benchSystem(int waitMilliseconds)
{
    UpdroverSystem system;
    system.mainBundlePath = [] { return std::optional<QString>(QStringLiteral("/opt/quorvane/Quorvane.app")); };
    system.mainBundleInfo = [] { return std::optional<QVariantMap>(QVariantMap{}); };
    system.installRoute = [] {
        QThread::msleep(1000);
        return std::optional<QString>(QStringLiteral("administrator"));
    };
    system.trustedReleasePublicKeys = [] { return updroverkit::TrustedReleasePublicKeys{{"key", QByteArray(32, 'k')}}; };
    system.loadVerifiedStage = [](const QUrl &staged, const QUrl &root, const QString &,
                                  const updroverkit::TrustedReleasePublicKeys &) {
        updroverkit::MacVerifiedStage stage;
        stage.stagedPath = staged;
        stage.stageRoot = root;
        stage.provenance.markerSHA256 = QString(64, u'a');
        stage.provenance.marker.artifactSha256 = QString(64, u'b');
        stage.artifactKind = QStringLiteral("zip");
        return stage;
    };
    system.makeInstallHelper = [waitMilliseconds] { return std::make_unique<WaitingHelper>(waitMilliseconds); };
    system.environment = [] { return QMap<QString, QString>(); };
    system.relaunchSuppressed = [](const QMap<QString, QString> &, const std::optional<QString> &, const QString &) {
        return true;
    };
    system.prepareRestart = [] { return std::shared_ptr<platform::MacApplicationRestartReservation>(); };
    system.terminate = [] {};
    return system;
}

struct Stall {
    int ticks = 0;
    qint64 longestGapMs = 0;
    qint64 callMs = 0;
};

// Runs `call` to its end while the main thread's timer ticks.
Stall measure(const std::function<QCoro::Task<QCborValue>()> &call)
{
    Stall stall;
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        stall.longestGapMs = std::max(stall.longestGapMs, now - last);
        last = now;
        ++stall.ticks;
    });
    timer.start();
    bool done = false;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await call();
        } catch (const std::exception &error) {
            std::fprintf(stderr, "call failed: %s\n", error.what());
        }
        done = true;
    };
    QCoro::Task<void> running = run();
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    stall.callMs = clock.elapsed();
    stall.longestGapMs = std::max(stall.longestGapMs, stall.callMs - last);
    return stall;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    BinaryMessenger app;
    BinaryMessenger host;
    BinaryMessenger::link(app, host);
    UpdroverPlugin plugin(benchSystem(seconds * 1000));
    plugin.registerWith(host);
    MethodChannel channel(QStringLiteral("updrover"), app);

    const QCborMap install{{QStringLiteral("stagingPath"), QStringLiteral("/stages/updrover_stage_x/Quorvane.app")},
                           {QStringLiteral("expectedPackageId"), QStringLiteral("com.quorvane.app")},
                           {QStringLiteral("expectedArtifactSha256"), QString(64, u'b')},
                           {QStringLiteral("stageProvenanceSha256"), QString(64, u'a')},
                           {QStringLiteral("transactionId"), kTransaction}};
    const Stall installing = measure([&] { return channel.invokeMethod(QStringLiteral("installUpdate"), install); });
    const Stall routing = measure([&] { return channel.invokeMethod(QStringLiteral("getInstallRoute")); });
    std::printf("installUpdate, the administrator deciding for %d s: %lld ms, %d ticks of 10 ms, longest gap %lld ms\n",
                seconds, installing.callMs, installing.ticks, installing.longestGapMs);
    std::printf("getInstallRoute, pkcheck taking 1 s: %lld ms, %d ticks of 10 ms, longest gap %lld ms\n",
                routing.callMs, routing.ticks, routing.longestGapMs);
    return 0;
}

#pragma once

#include "packages/updrover/macos/updrover_system.h"
#include "runtime/async/serial_queue.h"
#include "runtime/channels/method_channel.h"
#include "runtime/instance/plugin_registry.h"

#include <QCborMap>
#include <QCborValue>
#include <QLatin1StringView>
#include <QMap>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace qv::updrover_macos {

inline constexpr QLatin1StringView updroverChannelName{"updrover"};

// The smoke-test host application that may install without relaunching itself.
inline constexpr QLatin1StringView smokeHostBundleIdentifier{"com.quorvane.updrover-smoke-host"};
inline constexpr QLatin1StringView smokeHostInstallPath{"/Applications/UpdroverSmokeHost.app"};

// The native end of the update channel "updrover" on one UI instance. It keeps no state
// between calls: each call builds the kit objects it needs and drops them when it ends.
// Every call is answered exactly once; the calls that end the application ask for the
// termination only after their reply has reached the app.
class UpdroverPlugin final : public Plugin {
public:
    explicit UpdroverPlugin(UpdroverSystem system = UpdroverSystem::standard());
    ~UpdroverPlugin() override;

    QString name() const override { return QStringLiteral("UpdroverPlugin"); }
    // Ends this process with status 78 when it is a relaunched copy whose hand-off failed;
    // otherwise serves the channel on the instance's native end.
    void attach(UiInstance &instance) override;
    void registerWith(BinaryMessenger &messenger);

    QCoro::Task<QCborValue> handle(MethodCall call);

    static QCborMap transactionStatusMap(const updroverkit::InstallTransactionStatus &status);

    // The install location of the running bundle: {"kind", "bundlePath", "targetPath"}.
    QCborMap macOSInstallLocationStatus() const;
    // "installed", "diskImage", "downloads" or "other" for a location.
    static QString classifyInstallLocation(const QString &path, const InstallLocationRoots &roots);
    // Whether `path` is `root` or lies below it.
    static bool isPath(const QString &path, const QString &root);

    // All five conditions of the smoke-test host, whatever the build.
    static bool smokeRelaunchConditionsHold(const QMap<QString, QString> &environment,
                                            const std::optional<QString> &bundleIdentifier,
                                            const QString &bundleLocation);
    // The conditions, honoured only where this build carries the test hooks.
    static bool smokeRelaunchSuppressionAllowed(const QMap<QString, QString> &environment,
                                                const std::optional<QString> &bundleIdentifier,
                                                const QString &bundleLocation);

private:
    QCoro::Task<QCborValue> handleInstallUpdate(QCborValue arguments);
    QCoro::Task<QCborValue> withTransactionID(QCborValue arguments, bool recover);
    // Verifies the stage, prepares the install with the helper, reserves the relaunch and
    // commits: blocking work (polkit may wait minutes for an administrator), run off the
    // main thread with a copy of the system.
    static void prepareAndCommitInstall(const UpdroverSystem &system, const QString &stagingPath,
                                        const QString &expectedPackageID, const QString &expectedArtifactSHA256,
                                        const QString &stageProvenanceSHA256, const QString &transactionID);
    // Runs `work` on a worker thread, one exchange with the helper or polkit at a time, so
    // the windows go on meanwhile; its value or failure is the call's.
    QCoro::Task<QCborValue> offMainThread(std::function<QCborValue()> work);
    QCborValue restartCurrentApplication();
    QCoro::Task<QCborValue> moveMacOSAppToApplications(bool replaceExisting);
    QCborValue currentVersionInfo() const;
    std::optional<QString> standardizedBundlePath() const;

    // Asks for the application's termination once the reply now being given has reached the app.
    void terminateAfterReply();
    static void terminateAfterReply(std::function<void()> terminate);

    UpdroverSystem _system;
    std::unique_ptr<MethodChannel> _channel;
    // A call is being answered; the handler never runs twice at once.
    bool _busy = false;
    // The calls that wait for the install helper or polkit, one after another.
    SerialQueue _exchanges;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace qv::updrover_macos

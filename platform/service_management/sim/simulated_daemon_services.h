#pragma once

#include "platform/service_management/daemon_service_management.h"

#include <QString>
#include <QStringView>

namespace qv::platform {

// Stands in for launchd: registering a daemon starts its program from the bundle
// ("BundleProgram" of its definition, relative to the bundle) as a detached process
// with the arguments "--daemon-service" and its "Label", and records it in
// `registryDirectory` (one "<plist name>.json" per daemon); unregistering stops that
// process and removes the record. When `approvalRequired` is set the registration is
// recorded but not allowed to run, as when the user has not approved the daemon yet.
class SimulatedDaemonServices final : public DaemonServiceManagement {
public:
    static constexpr QStringView daemonModeArgument = u"--daemon-service";

    SimulatedDaemonServices(QString bundlePath, QString registryDirectory, bool approvalRequired = false);

    DaemonServiceStatus status(const QString &plistName) const override;
    void registerDaemon(const QString &plistName) override;
    void unregisterDaemon(const QString &plistName,
                          std::function<void(std::optional<DaemonServiceError>)> completion) override;

private:
    QString recordPath(const QString &plistName) const;

    QString _bundlePath;
    QString _registryDirectory;
    bool _approvalRequired;
};

} // namespace qv::platform

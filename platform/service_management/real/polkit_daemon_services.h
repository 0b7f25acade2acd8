#pragma once

#include "platform/service_management/daemon_service_management.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <chrono>
#include <functional>
#include <memory>

namespace qv::platform {

// Where polkit's programs and actions are.
struct PolkitPaths {
    QString pkexec = QStringLiteral("/usr/bin/pkexec");
    QString pkcheck = QStringLiteral("/usr/bin/pkcheck");
    QString actions = QStringLiteral("/usr/share/polkit-1/actions");
};

// The daemon as root through polkit. The bundle's launchd definition names the daemon
// ("Label") and its program ("BundleProgram", relative to the bundle); polkit knows it
// as the action of the same name, which an administrator installs once with the bundle
// ("<actions folder>/<Label>.policy", exactly `actionDocument`): whoever runs pkexec on
// that program with the daemon mode as its first argument must be authorised by an
// administrator, and the authorisation is kept for a while (auth_admin_keep). pkexec
// counts any other first argument as polkit's general "run a program as root" instead,
// which this action grants nothing for (and the helper refuses every other mode as root).
//
// - status: `notFound` without the definition, the installed action or pkexec;
//   `enabled` while a daemon answers this process's health question (`answers`);
//   `requiresApproval` once a registration of this object was refused; else
//   `notRegistered`.
// - registerDaemon: runs "pkexec <program> --privileged-daemon-service <Label> <this
//   process>" in a session of its own (no terminal to ask on) and waits until the daemon
//   answers, or pkexec ends: 126 (the administrator dismissed the dialog) and 127 (not
//   authorised, or no agent to ask) are `launchDeniedByUser`.
// - unregisterDaemon: this user cannot end root's daemon, which ends by itself after its
//   transaction and an idle minute; a new registration puts its own socket in place.
class PolkitDaemonServices final : public DaemonServiceManagement {
public:
    static constexpr QStringView daemonModeArgument = u"--privileged-daemon-service";

    using Paths = PolkitPaths;

    // `answers(label)`: whether the daemon of that label answers this process's health
    // question now. `authorisationTimeout`: how long an administrator has to decide.
    PolkitDaemonServices(QString bundlePath, std::function<bool(const QString &label)> answers,
                         std::chrono::milliseconds authorisationTimeout = std::chrono::minutes(5), Paths paths = {});

    DaemonServiceStatus status(const QString &plistName) const override;
    void registerDaemon(const QString &plistName) override;
    void unregisterDaemon(const QString &plistName,
                          std::function<void(std::optional<DaemonServiceError>)> completion) override;

    // Whether an administrator can authorise this process to start the daemon: the
    // action is installed for this bundle and polkit answers it with yes, or with a
    // question to the administrator (not with a plain no).
    bool canAuthorise(const QString &plistName) const;

    // The polkit action for the daemon program at `program` (absolute), named `label`,
    // in its daemon mode only.
    static QByteArray actionDocument(const QString &label, const QString &program);

private:
    struct Daemon {
        QString label;
        QString program;
    };
    // The daemon the bundle's definition names, once polkit holds its action for this
    // bundle; none otherwise.
    std::optional<Daemon> installedDaemon(const QString &plistName) const;

    QString _bundlePath;
    std::function<bool(const QString &)> _answers;
    std::chrono::milliseconds _authorisationTimeout;
    Paths _paths;
    bool _refused = false;
};

} // namespace qv::platform

#pragma once

#include "packages/updrover/macos/UpdroverKit/mac_install_helper_transport.h"
#include "packages/updrover/macos/UpdroverKit/mac_one_shot_process.h"
#include "packages/updrover/macos/UpdroverKit/mac_privileged_helper.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv::updroverkit {

// The transport to the install helper inside the application bundle. Per prepared
// install it decides whether a one-shot child will do or the daemon is needed, remembers
// which one holds the reservation, authenticates the helper before it trusts an answer,
// and checks every reply. After a relaunch it asks a one-shot child in recovery mode
// first and the daemon second. Every operation blocks the calling thread; the lock only
// guards the two collections and is never held across helper input or output.
class PackagedMacInstallHelperTransport final : public MacInstallHelperTransport {
public:
    // Whether a request document needs the daemon; may throw.
    using PrivilegeRule = std::function<bool(const QByteArray &request)>;
    // A pause between two attempts.
    using Delay = std::function<void()>;

    PackagedMacInstallHelperTransport(const QUrl &helperURL, std::optional<QString> policyID,
                                      std::shared_ptr<const MacOneShotProcessLaunching> launcher,
                                      std::shared_ptr<const MacOneShotEndpointAuthenticating> authenticator,
                                      std::shared_ptr<MacPrivilegedHelperInstalling> privilegedInstaller,
                                      std::shared_ptr<MacPrivilegedXPCExchanging> privilegedExchange,
                                      PrivilegeRule privilegeRequired = defaultPrivilegeRequired,
                                      bool forcePrivilegedPersistentOperations = false,
                                      int privilegedRegistrationAttempts = 3, Delay privilegedRegistrationDelay = {},
                                      int privilegedEndpointActivationAttempts = 150,
                                      Delay privilegedEndpointActivationDelay = {});

    // "UpdroverInstallPolicyID" of the information dictionary when it is text.
    static std::optional<QString> defaultPolicyID(const QVariantMap &infoDictionary);

    // The daemon is needed for an installer-package hand-off with a target, for a
    // protected application or system package, and for a target whose parent folder this
    // process may not write. Requests without an object target with an absolute path hint
    // never need it. Never throws.
    static bool defaultPrivilegeRequired(const QByteArray &request);

    void validateEndpoint() override;
    InstallReservationResponseV1 prepareInstall(const QByteArray &request, const QString &transactionID) override;
    InstallTransactionStatus commitAfterExit(const QString &transactionID, const QString &readyToken) override;
    InstallTransactionStatus cancelReservation(const QString &transactionID, const QString &readyToken) override;
    MacInstallOperationOutcome<InstallTransactionStatus> queryTransaction(const QString &transactionID,
                                                                           MacPrivilegedEndpointPolicy endpointPolicy) override;
    MacInstallOperationOutcome<InstallTransactionStatus>
    recoverPendingInstall(const QString &transactionID, MacPrivilegedEndpointPolicy endpointPolicy) override;

    InstallTransactionStatus terminateForRecoverySmoke(const QString &transactionID) override;
    MacInstallOperationOutcome<QString> privilegedEndpointForSmoke(MacPrivilegedEndpointPolicy policy) override;
    MacInstallOperationOutcome<InstallTransactionStatus> privilegedStatusForSmoke(const QString &transactionID,
                                                                                   bool isRecovery) override;

    const QUrl &helperURL() const { return _helperURL; }
    const std::optional<QString> &policyID() const { return _policyID; }

private:
    struct ActiveSession {
        std::shared_ptr<MacOneShotClientSession> channel;
        bool isPrivileged = false;
        InstallReservationResponseV1 reservation;
    };

    QString expectedIdentity() const;
    InstallReservationResponseV1 preparePrivilegedInstall(const QByteArray &request, const QString &transactionID);
    void storeSession(const QString &transactionID, ActiveSession session);
    ActiveSession takeSession(const QString &transactionID, const QString &readyToken);
    void commitPrivileged(const ActiveSession &session);
    void cancelPrivileged(const ActiveSession &session);
    MacInstallOperationOutcome<QString> authenticatedPrivilegedEndpoint(MacPrivilegedEndpointPolicy policy);
    MacInstallOperationOutcome<QString> authenticatedExistingPrivilegedEndpoint(const QString &expectedEndpoint);
    MacInstallOperationOutcome<QString> checkedHealth(const QString &expectedEndpoint,
                                                      const MacInstallOperationOutcome<QCborMap> &reply) const;
    MacInstallOperationOutcome<InstallTransactionStatus> statusOperation(const QString &transactionID,
                                                                          MacPrivilegedEndpointPolicy endpointPolicy,
                                                                          bool isRecovery);
    std::pair<QByteArray, QString> persistentRecoveryExchange(const QString &operation, const QString &transactionID);
    MacInstallOperationOutcome<InstallTransactionStatus> persistentPrivilegedStatus(const QString &operation,
                                                                                     const QString &transactionID,
                                                                                     bool isRecovery,
                                                                                     MacPrivilegedEndpointPolicy endpointPolicy);
    MacInstallOperationOutcome<MacPrivilegedXPCResponse>
    persistentPrivilegedExchange(const QString &operation, const QByteArray &payload, const QString &expectedEndpoint);

    QUrl _helperURL;
    std::optional<QString> _policyID;
    std::shared_ptr<const MacOneShotProcessLaunching> _launcher;
    std::shared_ptr<const MacOneShotEndpointAuthenticating> _authenticator;
    std::shared_ptr<MacPrivilegedHelperInstalling> _privilegedInstaller;
    std::shared_ptr<MacPrivilegedXPCExchanging> _privilegedExchange;
    PrivilegeRule _privilegeRequired;
    bool _forcePrivilegedPersistentOperations;
    int _privilegedRegistrationAttempts;
    Delay _privilegedRegistrationDelay;
    int _privilegedEndpointActivationAttempts;
    Delay _privilegedEndpointActivationDelay;

    std::mutex _lock;
    QHash<QString, ActiveSession> _sessions;
    QSet<QString> _privilegedTransactions;
};

} // namespace qv::updroverkit

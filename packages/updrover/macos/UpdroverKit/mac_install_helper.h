#pragma once

#include "packages/updrover/macos/UpdroverKit/mac_install_helper_transport.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_request.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_transaction.h"
#include "packages/updrover/macos/UpdroverKit/mac_privileged_helper.h"

#include <QString>
#include <QStringView>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace qv::platform {
class CodeSigning;
class ProcessInfo;
class DaemonServiceManagement;
} // namespace qv::platform

namespace qv::updroverkit {

// What the production helper client is wired from: the running application's bundle, its
// information dictionary (empty when it has none), and the system services the install
// half checks code and processes with. `daemonServices` registers the helper daemon;
// without one the daemon is never available and only the one-shot helper is used.
struct MacInstallHelperSystem {
    QUrl mainBundleURL;
    QVariantMap infoDictionary;
    std::shared_ptr<const platform::CodeSigning> codeSigning;
    std::shared_ptr<const platform::ProcessInfo> processes;
    std::shared_ptr<platform::DaemonServiceManagement> daemonServices;
    // Where that daemon listens: this user's (simulated launchd) or root's (polkit).
    MacPrivilegedDaemonSocket daemonSocket = MacPrivilegedDaemonSocket::userRuntime;
    // Every query and recovery goes to that daemon, registering it when none answers.
    bool forcePrivilegedPersistentOperations = false;
};

// Hands a verified stage to the install helper: checks the request once more against the
// stage on disk, has the helper reserve an install transaction, commits the reservation
// once the application has arranged its relaunch, cancels it, and queries or recovers a
// transaction by its identifier after a relaunch. It installs nothing itself and keeps no
// state between calls. Every operation is synchronous and reports failure by throwing:
// MacInstallClientError, MacInstallHelperError, or the stage provenance's, evidence
// builder's and request encoding's own errors where named.
class MacInstallHelper {
public:
    using TargetResolver = std::function<MacInstallTarget()>;

    MacInstallHelper(TargetResolver targetResolver, std::shared_ptr<const MacInstallRequestEvidenceBuilding> evidenceBuilder,
                     std::shared_ptr<MacInstallHelperTransport> transport);

    // The production wiring: this process and its bundle as the target, the system
    // evidence builder, and the packaged transport reaching
    // "Contents/Helpers/UpdroverInstallHelper" of the bundle as a one-shot child or as the
    // daemon, with 3 registration attempts 2 s apart and 150 activation polls 0.1 s apart.
    static MacInstallHelper system(const MacInstallHelperSystem &system);

    const TargetResolver &targetResolver() const { return _targetResolver; }
    const std::shared_ptr<const MacInstallRequestEvidenceBuilding> &evidenceBuilder() const { return _evidenceBuilder; }
    const std::shared_ptr<MacInstallHelperTransport> &transport() const { return _transport; }

    // A new, active reservation for a lower-case version-4 UUID. invalidTransactionID; the
    // hand-off checks below; the transport's endpoint errors, the evidence builder's and
    // the request encoding's errors unchanged; privilegedHelperApprovalRequired; and
    // installRecoveryRequired for any other failure once the helper was asked, because it
    // may hold a reservation already. Dropping the reservation while it is still active
    // cancels it on the helper's side.
    std::shared_ptr<MacInstallReservation> prepareInstall(const MacInstallRequest &request,
                                                          const QString &transactionID) const;

    // The helper installs once the application has exited. inactiveReservation; any other
    // failure is installRecoveryRequired and leaves the reservation active.
    InstallTransactionStatus commitAfterExit(MacInstallReservation &reservation) const;

    // inactiveReservation; invalidReservationResponse; the transport's errors unchanged.
    InstallTransactionStatus cancelReservation(MacInstallReservation &reservation) const;

    // The state of a transaction after a relaunch (any lower-case UUID).
    // invalidTransactionID, endpointUnavailable, privilegedHelperApprovalRequired,
    // invalidReservationResponse.
    InstallTransactionStatus queryTransaction(const QString &transactionID) const;
    // Finishes or rolls back an interrupted transaction; failures as queryTransaction.
    InstallTransactionStatus recoverPendingInstall(const QString &transactionID) const;

    // The request's stage is provenance-bound, owned by its root and matches its marker.
    // MacInstallHelperError (with the staging path); the stage provenance's own error.
    static void validateCompleteHandoff(const MacInstallRequest &request);
    // An absent path passes; otherwise it must be a real directory, not a link.
    // MacInstallHelperError with the path.
    static void validateStagingPath(const std::optional<QString> &stagingPath);

    // Whether `transactionID` may name a new install: a lower-case version-4 UUID.
    static bool isNewTransactionID(QStringView transactionID);

    // Self-check entries for an external test host. They exist only in builds with tests.
#ifdef QUORVANE_TEST_HOOKS
    void refreshPrivilegedEndpointForSmoke() const;
    void refreshMismatchedPrivilegedEndpointForSmoke() const;
    MacInstallSmokeTransactionOutcome queryTransactionForSmoke(const QString &transactionID) const;
    MacInstallSmokeTransactionOutcome recoverPendingInstallForSmoke(const QString &transactionID) const;
    InstallTransactionStatus terminatePrivilegedHelperForRecoverySmoke(const QString &transactionID) const;
    // A client with privileged persistent operations forced on, only when
    // UPDROVER_CONTROLLER_SMOKE is "1" and UPDROVER_CONTROLLER_SMOKE_TARGET names the test
    // host; invalidReservationResponse otherwise.
    static MacInstallHelper smAppServiceSmokeHost(const MacInstallHelperSystem &system);
    static constexpr const char *smokeHostTarget = "UpdroverSMAppServiceSmokeHost";
#endif

private:
    InstallTransactionStatus statusBody(const QString &transactionID, bool isRecovery) const;

    TargetResolver _targetResolver;
    std::shared_ptr<const MacInstallRequestEvidenceBuilding> _evidenceBuilder;
    std::shared_ptr<MacInstallHelperTransport> _transport;
};

} // namespace qv::updroverkit

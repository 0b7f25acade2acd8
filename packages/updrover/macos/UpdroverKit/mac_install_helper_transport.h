#pragma once

#include "packages/updrover/macos/UpdroverKit/helper_protocol_records.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_transaction.h"

#include <QByteArray>
#include <QString>

namespace qv::updroverkit {

// How far the transport may go to obtain an authenticated helper daemon.
enum class MacPrivilegedEndpointPolicy {
    // Use the daemon that answers now; never register.
    existingOnly,
    // Register the daemon when none answers or the one that answers has another identity.
    refresh,
    // Register again only when a daemon answers with another identity.
    refreshMismatched,
};

// Carries the install helper protocol between the helper client and the helper, as a
// one-shot child or as the daemon. Every operation blocks the calling thread until the
// helper has answered or a limit is reached. Failures are MacInstallClientError, or an
// outcome where the operation returns one.
class MacInstallHelperTransport {
public:
    virtual ~MacInstallHelperTransport() = default;

    // endpointUnavailable when the helper in the bundle is missing, not executable or not
    // the genuine helper.
    virtual void validateEndpoint() = 0;
    // Reserves an install for the request document (canonical JSON bytes).
    virtual InstallReservationResponseV1 prepareInstall(const QByteArray &request, const QString &transactionID) = 0;
    virtual InstallTransactionStatus commitAfterExit(const QString &transactionID, const QString &readyToken) = 0;
    virtual InstallTransactionStatus cancelReservation(const QString &transactionID, const QString &readyToken) = 0;
    virtual MacInstallOperationOutcome<InstallTransactionStatus> queryTransaction(const QString &transactionID,
                                                                                   MacPrivilegedEndpointPolicy endpointPolicy) = 0;
    virtual MacInstallOperationOutcome<InstallTransactionStatus>
    recoverPendingInstall(const QString &transactionID, MacPrivilegedEndpointPolicy endpointPolicy) = 0;

    // Self-check entries for an external test host; the update path never calls them.
    virtual InstallTransactionStatus terminateForRecoverySmoke(const QString &transactionID) = 0;
    virtual MacInstallOperationOutcome<QString> privilegedEndpointForSmoke(MacPrivilegedEndpointPolicy policy) = 0;
    virtual MacInstallOperationOutcome<InstallTransactionStatus> privilegedStatusForSmoke(const QString &transactionID,
                                                                                           bool isRecovery) = 0;
};

} // namespace qv::updroverkit

#pragma once

#include "packages/updrover/macos/UpdroverKit/mac_install_request.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_transaction.h"
#include "packages/updrover/shared/uuid_v4.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace qv::updroverkit::test {

// The install half as the update client sees it: an install-helper client that prepares
// a reservation under a transaction id and commits it once the application exits. The
// helper's answers are scripted; what it was asked and what it cancelled is kept.
class FakeInstallHelper {
public:
    // Runs before a preparation succeeds; it may throw to make the preparation fail.
    std::function<void(const MacInstallRequest &, const QString &transactionID)> onPrepare;
    // The status the helper reports for a commit; it may throw.
    std::function<InstallTransactionStatus(const MacInstallReservation &)> onCommit;

    QList<MacInstallRequest> prepared;
    QStringList committed;
    // Transactions whose reservation was dropped while still active.
    std::shared_ptr<QStringList> abandoned = std::make_shared<QStringList>();

    std::shared_ptr<MacInstallReservation> prepareInstall(const MacInstallRequest &request, const QString &transactionID)
    {
        if (!updrover::shared::isUuidV4Text(transactionID)) {
            throw MacInstallClientError(MacInstallClientError::Code::invalidTransactionID);
        }
        if (onPrepare) {
            onPrepare(request, transactionID);
        }
        prepared.append(request);
        return std::make_shared<MacInstallReservation>(transactionID, QStringLiteral("ready-token"), QString(64, u'd'),
                                                       QString(64, u'e'), 1767225600000,
                                                       [abandoned = abandoned, transactionID] { abandoned->append(transactionID); });
    }

    // Commits only a status that binds the transaction and accepts the commit.
    InstallTransactionStatus commitAfterExit(const std::shared_ptr<MacInstallReservation> &reservation)
    {
        if (!reservation->isActive()) {
            throw MacInstallClientError(MacInstallClientError::Code::inactiveReservation);
        }
        const InstallTransactionStatus status =
            onCommit ? onCommit(*reservation)
                     : InstallTransactionStatus{reservation->transactionID(), InstallTransactionState::commitAccepted,
                                                InstallTransactionResultCode::accepted, QString(),
                                                reservation->responseDigestSHA256(),
                                                reservation->helperEndpointIdentitySHA256()};
        const bool accepted = status.state == InstallTransactionState::commitAccepted
                              || status.state == InstallTransactionState::completed;
        if (status.transactionID != reservation->transactionID() || !accepted) {
            throw MacInstallClientError(MacInstallClientError::Code::installRecoveryRequired);
        }
        reservation->deactivate();
        committed.append(reservation->transactionID());
        return status;
    }
};

} // namespace qv::updroverkit::test

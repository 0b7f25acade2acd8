#pragma once

#include "packages/updrover/macos/UpdroverInstallHelper/install_journal.h"
#include "packages/updrover/macos/UpdroverKit/mac_verified_stage.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include <sys/types.h>

namespace qv::installhelper {

// What the helper trusts, fixed when it starts.
struct InstallHelperSettings {
    // SHA-256 of the helper's own executable file, stated in every reservation.
    QString endpointIdentitySHA256;
    // The release keys a stage's manifest must be signed with, from the helper's sealed
    // policy; without any, every request is refused.
    updroverkit::TrustedReleasePublicKeys trustedReleasePublicKeys;
    // The application the helper installs for (its bundle identifier) and its install
    // policy; a request for another is refused. Empty: taken from the target bundle.
    QString applicationPackageID;
    QString policyID;
    // The one bundle this helper may replace (the bundle it lies in); empty allows any
    // bundle the request's caller runs from.
    QString allowedTargetPath;
    // The user whose stages alone are taken, from that user's own staging folder (root's
    // daemon: the user who asked pkexec for it); none takes a stage from anywhere this
    // helper can read (a helper running as the application's own user).
    std::optional<uid_t> stageOwner;
    // How long taking a stage's files into the helper's folder may take.
    int stageReadMilliseconds = 120'000;
    // How long a reservation waits for its commit, and the commit for the caller's exit.
    std::int64_t reservationLifetimeMilliseconds = 10 * 60 * 1000;
    int callerExitTimeoutMilliseconds = 60 * 1000;
    // How long recovery and cancellation wait for another helper busy with the same
    // transaction.
    int transactionLockWaitMilliseconds = 2000;
    // How long an install waits for another one of the same bundle (another user's) to
    // finish reading, exchanging and checking it.
    int targetLockWaitMilliseconds = 120'000;
    // Milliseconds since 1970-01-01 UTC.
    std::function<std::int64_t()> now;
};

// The process a request came from: the parent of a one-shot helper, the peer of a
// daemon's connection.
struct RequestOrigin {
    std::int32_t processID = 0;
    QString startIdentity;
};

// The steps of an install in which a test may make the helper fail, to show the rollback:
// the exchange of old and new bundle refused, or the installed tree found wrong after it.
enum class InstallStep { exchangeFails, afterExchange };

// Carries out installs for the update kit: takes the request's stage into its own folder,
// verifies that copy and checks the request against it, reserves the transaction, and after the
// commit waits for the caller to end and exchanges the old and the new bundle in one
// step, exchanging them back on any failure. Every command and reply is one canonical JSON document;
// the replies are the forms the kit accepts. Requests it cannot or will not carry out are
// answered with the transaction's final status and kept in the journal.
class InstallHelperEngine {
public:
    InstallHelperEngine(InstallHelperSettings settings, InstallJournal journal);

    // The reply to one operation ("prepareInstall", "commitAfterExit",
    // "cancelReservation", "queryTransaction", "recoverPendingInstall",
    // "terminateForRecoverySmoke"). Never throws: anything the helper cannot answer for
    // gives a refusal document {"error", "protocolVersion"} that the kit does not accept.
    // A "recoverPendingInstall" from the process that made a reservation gives it up: the
    // caller's hand-off failed, so its prepared install is rolled back at once.
    QByteArray handle(const QString &operation, const QByteArray &payload,
                      const std::optional<RequestOrigin> &origin = std::nullopt);

    // The reply to a "queryTransaction" or "recoverPendingInstall" for a transaction another
    // helper finished (root's daemon) and whose final record is `record`: nothing is read,
    // moved or removed here. A command that does not name that transaction is refused.
    QByteArray answerSettled(const QString &operation, const QByteArray &payload, const TransactionRecord &record) const;

    // After a "commitAfterExit" was answered with its reservation: waits for the caller to
    // end, then replaces the target. Gives the transaction's final helper word. Nothing
    // to do (no accepted commit pending) gives an empty text.
    QString carryOutCommittedInstall();
    // The same for a named transaction, for a helper that serves several at once.
    QString carryOutCommittedInstall(const QString &transactionID);
    // The transaction whose commit this engine accepted last and has not carried out.
    const QString &committedTransactionID() const { return _committed; }

    // For a transaction whose reservation was never committed (the caller went away):
    // drops the prepared bundle and ends the transaction as rolled back.
    void abandonPreparedTransaction();

    // For a daemon that ends: drops the prepared bundle of a transaction it reserved and
    // that was never committed, ending it as rolled back. Anything else is left alone.
    void abandonUncommitted(const QString &transactionID);

    // For a daemon that starts: settles, as a recovery would, every uncommitted
    // transaction of the journal that no helper holds (a helper that was killed left
    // it): one still preparing, and a reservation whose caller is gone or that expired; a
    // reservation whose caller still runs stays committable.
    void settleAbandonedTransactions();

    // The transaction the last prepare reserved in this process.
    const QString &currentTransactionID() const { return _current; }

    const InstallJournal &journal() const { return _journal; }

    // Test builds only: fail on purpose at a step.
    void failAtForTesting(std::optional<InstallStep> step) { _failAt = step; }

private:
    QByteArray prepareInstall(const QByteArray &payload);
    QByteArray commitAfterExit(const QByteArray &payload);
    QByteArray cancelReservation(const QByteArray &payload);
    QByteArray queryTransaction(const QByteArray &payload);
    QByteArray recoverPendingInstall(const QByteArray &payload, const std::optional<RequestOrigin> &origin);

    void settle(TransactionRecord &record, const std::optional<RequestOrigin> &origin);
    // Whether the transaction is one this helper serves: any in a helper of the
    // application's own user, the requester's own in root's daemon.
    bool isOwn(const TransactionRecord &record) const;
    QString install(TransactionRecord &record);
    void finish(TransactionRecord &record, const QString &state, const QString &outcome, const QString &reason = {});
    bool exchangeBack(TransactionRecord &record);
    void cleanUp(TransactionRecord &record);
    std::int64_t now() const;

    InstallHelperSettings _settings;
    InstallJournal _journal;
    QString _current;
    QString _committed;
    std::optional<InstallStep> _failAt;
};

// The helper's reply words for a transaction record: (state, result) of a status reply
// and (result, outcome) of a recovery reply.
std::pair<QString, QString> statusWords(const TransactionRecord &record);

} // namespace qv::installhelper

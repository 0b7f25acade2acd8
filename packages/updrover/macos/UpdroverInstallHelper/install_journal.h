#pragma once

#include "runtime/core/error.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace qv::installhelper {

// The helper's own record of one transaction, kept on disk so that a helper started after
// the application relaunched can still answer for it. Paths are the ones the helper
// verified itself when it accepted the request, never the request's own texts.
struct TransactionRecord {
    QString transactionID;
    // The helper's words: "preparing", "prepared", "commitAccepted", "backupCreated",
    // "complete", "rolledBack", "manualActionRequired".
    QString state;
    // "none", "newTarget" or "oldTarget": which bundle the target holds once finished.
    QString verifiedOutcome = QStringLiteral("none");
    // Why a request was refused or an install ended early; empty when it went through.
    QString reason;
    // Fixed when the reservation is made; every reply for the transaction states it.
    QString journalSHA256;
    // The ready token is kept only as its digest.
    QString readyTokenSHA256;
    std::int64_t expiresAtUnixMilliseconds = 0;
    QString requestSHA256;
    std::int32_t callerProcessID = 0;
    QString callerStartIdentity;
    QString targetPath;
    QString stageRoot;
    // The helper's working folder beside the target ("<parent>/.updrover-install-<id>"),
    // and the unpacked new bundle in it; after the exchange that place holds the old one.
    QString workPath;
    QString newBundlePath;
    // Digests of the whole trees: the new bundle as verified when it was prepared, the old
    // one as it stood right before the exchange. Which of them the target holds tells
    // recovery whether the exchange happened.
    QString oldTreeSHA256;
    QString newTreeSHA256;
    QString executableRelativePath;
    // The user root's daemon took the request from (the one pkexec named); -1 in a
    // helper that runs as the application's own user. Only that user's daemon answers
    // for the transaction, and only that user may read its outcome.
    std::int64_t requesterUserID = -1;
};

// What root's folder holds at most, whatever a requester sends: transactions journaled
// (settled ones beyond it make room, oldest first), the event log of one transaction,
// and the log of refused requests (two files of this size; the older is dropped).
inline constexpr int maximumJournaledTransactions = 512;
inline constexpr qint64 maximumEventLogBytes = 16 * 1024;
inline constexpr qint64 maximumRefusalLogBytes = 64 * 1024;

class JournalError : public Error {
public:
    using Error::Error;
};

// Holds the transaction records and the helper event logs in a folder that only this
// user can reach. Every record is replaced whole (written beside, flushed, renamed), so a
// crash leaves the old or the new record, never a torn one.
class InstallJournal {
public:
    // Creates the folder (mode 0700) when it is missing; JournalError when it cannot, or
    // when it is a link or another user's. `namesVisible` (root's journal) leaves others
    // search permission (0711): a user who knows a transaction's identifier can tell
    // whether root journaled it, and reads nothing of it.
    explicit InstallJournal(QString directory, bool namesVisible = false);

    const QString &directory() const { return _directory; }

    // None when the transaction is unknown; JournalError for a record that cannot be read.
    // A refused request's transaction is answered from the refusal log while it holds it.
    std::optional<TransactionRecord> read(const QString &transactionID) const;
    // In root's journal a finished transaction also leaves its outcome readable by everyone
    // who knows its identifier ("<identifier>.outcome": the transaction, its state, its
    // verified outcome and journal digest), so the requester's relaunched application
    // learns it without asking root again.
    void write(const TransactionRecord &record) const;

    // Appends one event of the helper's event log for the transaction (one JSON object a
    // line: "timestamp", "event") and gives the texts logged so far.
    // A log that reached maximumEventLogBytes takes no more lines.
    void logEvent(const QString &transactionID, const QString &event) const;
    QStringList events(const QString &transactionID) const;

    // Identifiers of the transactions with a record.
    QStringList transactions() const;

    // Settles a refused request: its final state, outcome and reason go to the bounded
    // refusal log ("refused.log", then "refused.log.1"), and its record, events and lock
    // are removed. The caller holds the transaction's lock and has removed its work.
    void settleRefused(const TransactionRecord &record) const;

    // Removes the lock file of a transaction without a record, while the lock is held,
    // so that commands naming unknown transactions leave nothing behind.
    void forgetUnjournaled(const QString &transactionID) const;

    // Makes room for one more transaction: at maximumJournaledTransactions, removes the
    // settled transactions nobody holds, oldest first. False when none could go.
    bool makeRoom() const;

    // Removes the transactions that settled ("complete", "rolledBack",
    // "manualActionRequired") before `settledBefore`, by their record's last write, with
    // their outcomes, event logs and locks, and the locks and logs of requests never journaled from
    // before then. Unfinished transactions, those another helper holds and records it
    // cannot read stay.
    void pruneSettled(const QDateTime &settledBefore) const;

    // Exclusive use of a transaction across helper processes: the commit holds it while it
    // installs, and recovery or cancellation wait for it at most `waitMilliseconds`.
    class Lock {
    public:
        Lock() = default;
        explicit Lock(int descriptor) : _descriptor(descriptor) {}
        Lock(Lock &&other) noexcept : _descriptor(other._descriptor) { other._descriptor = -1; }
        Lock &operator=(Lock &&other) noexcept;
        ~Lock();
        bool held() const { return _descriptor >= 0; }

    private:
        int _descriptor = -1;
    };
    Lock lock(const QString &transactionID, int waitMilliseconds) const;
    // Exclusive use of an install's target across helper processes (two users' daemons
    // installing the same bundle at once), waited for at most `waitMilliseconds`.
    Lock lockTarget(const QString &targetPath, int waitMilliseconds) const;

private:
    Lock lockFile(const QString &path, int waitMilliseconds) const;
    QString recordPath(const QString &transactionID) const;
    std::optional<TransactionRecord> refusedRecord(const QString &transactionID) const;
    void removeTransactionFiles(const QString &transactionID) const;
    QString _directory;
    bool _namesVisible = false;
};

// Flushes a folder's entries (after a rename or a new entry in it); false when it cannot.
bool syncDirectory(const QString &path);

// A named step of the helper's work ("journal.prepared", "stage.open.manifest", ...), where
// a test may act: end the helper as if killed, hold it, or change what it is about to
// read. Nothing happens unless a handler is set; the product's helper sets none, and
// the tests' build of the program sets one (stop_points_for_tests.cpp).
void stopPoint(const QString &step);
using StopPointHandler = std::function<void(const QString &step)>;
// Replaces the handler (none: nothing happens); set it while no helper work runs.
void setStopPointHandler(StopPointHandler handler);

// Where the helper keeps its journal when nobody names a folder: "$XDG_STATE_HOME" (or
// "~/.local/state") + "/quorvane/install-helper".
QString defaultJournalDirectory();

} // namespace qv::installhelper

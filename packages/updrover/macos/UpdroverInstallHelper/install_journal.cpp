/*
 * Stores the state of install transactions in one folder, as small files named by transaction, so
 * a helper that crashes or is joined by another can pick up where things stand. A record is
 * rewritten whole through a temporary file and a rename; where names are visible, a finished one
 * is followed by a smaller outcome file. Refused transactions are moved out of their own files
 * into a shared log, which lookups fall back on when no record exists. Lock files serialize
 * helpers, and removal takes the record first and the lock last. Pruning and making room remove
 * only what they can lock without waiting.
 */
#include "install_journal.h"

#include "packages/updrover/macos/UpdroverKit/helper_event_log.h"
#include "packages/updrover/macos/UpdroverKit/helper_protocol_records.h"
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/json_document.h"
#include "runtime/core/json.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtEndian>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace qv::installhelper {

namespace {

// System calls need the file system's byte encoding rather than UTF-16. The result is a temporary:
// its constData() is valid only until the end of the calling expression unless the array is kept.
QByteArray encoded(const QString &path) { return QFile::encodeName(path); }

// A record is one flat object of a few hundred bytes.
constexpr updrover::shared::JsonReadLimits recordReadLimits{64 * 1024, 4};

std::string text(const QString &value) { return value.toStdString(); }

// Gives an empty text for a missing member and for one of another type, so a damaged field shows
// up as an unknown value and does not throw.
QString member(const Json &json, const char *key)
{
    const auto found = json.find(key);
    return found != json.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

// A missing or non-integer member counts as 0. The requester's user has a reader of its own
// because 0 is a real user there.
std::int64_t integer(const Json &json, const char *key)
{
    const auto found = json.find(key);
    return found != json.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// Gives -1 when no user is recorded: 0 would name root. write() grants reading of the outcome only
// for values of 0 and above.
std::int64_t requesterUser(const Json &json)
{
    const auto found = json.find("requesterUserId");
    return found != json.end() && found->is_number_integer() ? found->get<std::int64_t>() : -1;
}

// The three final states. Anything else, including the empty text of a missing state, counts as
// unfinished, so makeRoom() leaves such a record in place.
bool isSettled(const QString &state)
{
    return state == u"complete" || state == u"rolledBack" || state == u"manualActionRequired";
}

// The suffixes of a transaction's files; the lock comes last, removed while held.
const QStringList &transactionSuffixes()
{
    // The record leads the list: if a removal is cut short after it, the leftovers belong to no
    // record and pruneSettled() can still collect them by their names.
    static const QStringList suffixes{QStringLiteral(".json"),    QStringLiteral(".json.new"),
                                      QStringLiteral(".outcome"), QStringLiteral(".outcome.new"),
                                      QStringLiteral(".events"),  QStringLiteral(".lock")};
    return suffixes;
}

// The journal folder, locked for one writer of the refusal log at a time (helpers of
// several users share root's folder).
class FolderLock {
public:
    // Waits without a time limit, repeating the call when a signal interrupts it. Where the folder
    // cannot be opened the loop is skipped and no lock is held.
    explicit FolderLock(const QString &directory)
        : _descriptor(::open(encoded(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        while (_descriptor >= 0 && ::flock(_descriptor, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock()
    {
        // Closing the descriptor releases the flock, so the lock lasts exactly as long as this
        // object's scope.
        if (_descriptor >= 0) {
            ::close(_descriptor);
        }
    }
    // A copy would close the same descriptor twice, dropping the lock early and perhaps closing an
    // unrelated file that had been given the number since.
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

private:
    int _descriptor;
};

} // namespace

// Makes renames and removals in a folder durable: those change the folder's entries, which
// flushing the file itself need not cover. False means the change may not survive a power loss,
// though running processes already see it.
bool syncDirectory(const QString &path)
{
    const int descriptor = ::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return synced;
}

namespace {

// A function-local static is built on first use, so the handler can be set during start-up
// whatever the order of other static objects. It starts empty, which makes stop points do nothing.
StopPointHandler &stopPointHandler()
{
    static StopPointHandler handler;
    return handler;
}

} // namespace

void setStopPointHandler(StopPointHandler handler) { stopPointHandler() = std::move(handler); }

void stopPoint(const QString &step)
{
    // Bound by reference, without a copy or a lock: a handler must not be replaced while another
    // thread may be passing a stop point.
    if (const StopPointHandler &handler = stopPointHandler()) {
        handler(step);
    }
}

namespace {

// Writes `bytes` to `path` through a file beside it: written, flushed, renamed over, and
// the folder flushed, so the rename itself survives a crash of the machine. `step` names
// the write for the test builds' stop points.
// Lets `reader` read the file besides its owner: a POSIX access list of owner
// read-write, that user read, nobody else. False where the file system keeps none; the
// file then stays its owner's alone.
bool grantReading(int descriptor, uid_t reader)
{
    // The kernel's form of "system.posix_acl_access": a version, then (tag, permissions,
    // identifier) entries in tag order, little-endian.
    struct Entry {
        quint16 tag;
        quint16 permissions;
        quint32 identifier;
    };
    // Entries that name no particular user or group carry this filler as their identifier.
    constexpr quint32 undefined = 0xffffffffu;
    // The mask caps what the named reader gets: 4 (read) under a mask of 4 stays 4, while a mask
    // of 0 would leave that user nothing. The kernel expects the entries in this order of tags.
    const Entry entries[] = {
        {0x01, 6, undefined}, // the owner
        {0x02, 4, quint32(reader)},
        {0x04, 0, undefined}, // the owning group
        {0x10, 4, undefined}, // the mask
        {0x20, 0, undefined}, // others
    };
    QByteArray list;
    // Appends one number at a time in little-endian form, so neither the machine's byte order nor
    // padding in Entry reaches the list. The five entries make 4 + 5 × 8 = 44 bytes.
    const auto put = [&list](auto value) {
        value = qToLittleEndian(value);
        list.append(reinterpret_cast<const char *>(&value), sizeof value);
    };
    put(quint32(2));
    for (const Entry &entry : entries) {
        put(entry.tag);
        put(entry.permissions);
        put(entry.identifier);
    }
    return ::fsetxattr(descriptor, "system.posix_acl_access", list.constData(), size_t(list.size()), 0) == 0;
}

// Readers of `path` see either the whole old content or the whole new one. A throw does not prove
// the old content still stands: if only the folder flush fails, the rename has already happened. A
// failure before the rename leaves the old file untouched and may leave the ".new" file, which the
// next write truncates and removeTransactionFiles() deletes.
void replaceFile(const QString &path, const QByteArray &bytes, const QString &step, mode_t mode = 0600,
                 std::optional<uid_t> reader = std::nullopt)
{
    const QByteArray temporary = encoded(path + QStringLiteral(".new"));
    // O_NOFOLLOW makes the open fail on a symbolic link at the temporary name, so the write cannot
    // be led to a file elsewhere.
    const int descriptor = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (descriptor < 0) {
        throw JournalError("Cannot write the install journal: " + std::string(std::strerror(errno)));
    }
    // A file left by an earlier write keeps its mode: set it anew, then the reader.
    ::fchmod(descriptor, mode);
    // Must follow the fchmod: on a file with an access list, the group bits of a mode change set
    // the mask, so 0600 applied afterwards would take the reader's permission away again.
    if (reader) {
        grantReading(descriptor, *reader);
    }
    qsizetype written = 0;
    // write() may take only part of the bytes, so the loop goes on from where it stopped. Of 500
    // bytes with 300 taken, the next call offers the 200 from offset 300.
    while (written < bytes.size()) {
        const ssize_t n = ::write(descriptor, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes taken is treated as a failure too, since retrying could loop forever.
        if (n <= 0) {
            ::close(descriptor);
            throw JournalError("Cannot write the install journal.");
        }
        written += n;
    }
    // The content must be on disk before the rename; otherwise a power loss could leave the final
    // name pointing at an empty or partial file.
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    // At this point the old content is still the one in force; at the later stop point the new one
    // is in place and flushed. For a state of "complete" the record's names are
    // "journal.complete.written" and "journal.complete".
    stopPoint(step + QStringLiteral(".written"));
    if (!synced || ::rename(temporary.constData(), encoded(path).constData()) != 0
        || !syncDirectory(QFileInfo(path).path())) {
        throw JournalError("Cannot store the install journal.");
    }
    stopPoint(step);
}

} // namespace

InstallJournal::InstallJournal(QString directory, bool namesVisible)
    : _directory(QDir::cleanPath(std::move(directory))), _namesVisible(namesVisible)
{
    // A relative path would follow the working directory, so two helpers started in different
    // places would keep separate journals and locks.
    if (!QDir::isAbsolutePath(_directory)) {
        throw JournalError("The install journal folder must be an absolute path.");
    }
    // The results of creating the folders are not looked at, because an existing folder is the
    // usual case. The lstat below decides whether the folder can be used.
    QDir().mkpath(QFileInfo(_directory).path());
    ::mkdir(encoded(_directory).constData(), 0700);
    struct stat status {};
    // lstat does not follow links, so a link to a folder fails the directory test, even if its
    // destination belongs to this user.
    if (::lstat(encoded(_directory).constData(), &status) != 0 || !S_ISDIR(status.st_mode)
        || status.st_uid != ::geteuid()) {
        throw JournalError("The install journal folder is missing, a link or not this user's.");
    }
    // With 0711 other users can open a file whose name they know, as far as its own permissions
    // allow, but cannot list the folder. The folder is made with 0700 and opened up only after the
    // ownership check.
    const mode_t wanted = namesVisible ? 0711 : 0700;
    if ((status.st_mode & 0777) != wanted) {
        ::chmod(encoded(_directory).constData(), wanted);
    }
}

// Gives the common stem of a transaction's files, to which callers add a suffix such as ".json" or
// ".lock". It throws for an identifier of the wrong form, and so do the methods that build their
// paths with it.
QString InstallJournal::recordPath(const QString &transactionID) const
{
    // Transaction identifiers become file names: only the strict form ever does.
    if (!updroverkit::HelperProtocolValidation::isTransactionID(transactionID)) {
        throw JournalError("Not a transaction identifier.");
    }
    return _directory + u'/' + transactionID;
}

// Tells three cases apart: a record, nothing when neither a file nor the refusal log knows the
// transaction, and a throw when the file exists but cannot be used. Callers must not take the last
// for an unknown transaction, since an install may be under way.
std::optional<TransactionRecord> InstallJournal::read(const QString &transactionID) const
{
    QFile file(recordPath(transactionID) + QStringLiteral(".json"));
    if (!file.exists()) {
        return refusedRecord(transactionID);
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw JournalError("Cannot read the install journal.");
    }
    Json json;
    try {
        // One byte more than the limit is read so that an oversized file is noticed as such and
        // not cut to a length that looks allowed.
        json = updrover::shared::readJsonDocument(file.read(recordReadLimits.maximumBytes + 1), recordReadLimits);
    } catch (const updrover::shared::JsonDocumentError &) {
        throw JournalError("The install journal is not readable.");
    }
    // The identifier inside must match the file's name, so a record copied or renamed to another
    // transaction is not acted on.
    if (!json.is_object() || member(json, "transactionId") != transactionID) {
        throw JournalError("The install journal is not readable.");
    }
    TransactionRecord record;
    record.transactionID = transactionID;
    record.state = member(json, "state");
    record.verifiedOutcome = member(json, "verifiedOutcome");
    record.reason = member(json, "reason");
    record.journalSHA256 = member(json, "journalSha256");
    record.readyTokenSHA256 = member(json, "readyTokenSha256");
    record.expiresAtUnixMilliseconds = integer(json, "expiresAtUnixMilliseconds");
    record.requestSHA256 = member(json, "requestSha256");
    record.callerProcessID = std::int32_t(integer(json, "callerProcessId"));
    record.callerStartIdentity = member(json, "callerStartIdentity");
    record.targetPath = member(json, "targetPath");
    record.stageRoot = member(json, "stageRoot");
    record.workPath = member(json, "workPath");
    record.newBundlePath = member(json, "newBundlePath");
    record.oldTreeSHA256 = member(json, "oldTreeSha256");
    record.newTreeSHA256 = member(json, "newTreeSha256");
    record.executableRelativePath = member(json, "executableRelativePath");
    record.requesterUserID = requesterUser(json);
    return record;
}

// Replaces the whole record, so the caller must pass one with all fields filled, usually the one
// it read and changed. For a finished record a throw may come from the outcome file, when the
// final record is already stored.
void InstallJournal::write(const TransactionRecord &record) const
{
    Json json = Json::object();
    json["transactionId"] = text(record.transactionID);
    json["state"] = text(record.state);
    json["verifiedOutcome"] = text(record.verifiedOutcome);
    json["reason"] = text(record.reason);
    json["journalSha256"] = text(record.journalSHA256);
    json["readyTokenSha256"] = text(record.readyTokenSHA256);
    json["expiresAtUnixMilliseconds"] = record.expiresAtUnixMilliseconds;
    json["requestSha256"] = text(record.requestSHA256);
    json["callerProcessId"] = record.callerProcessID;
    json["callerStartIdentity"] = text(record.callerStartIdentity);
    json["targetPath"] = text(record.targetPath);
    json["stageRoot"] = text(record.stageRoot);
    json["workPath"] = text(record.workPath);
    json["newBundlePath"] = text(record.newBundlePath);
    json["oldTreeSha256"] = text(record.oldTreeSHA256);
    json["newTreeSha256"] = text(record.newTreeSHA256);
    json["executableRelativePath"] = text(record.executableRelativePath);
    json["requesterUserId"] = record.requesterUserID;
    replaceFile(recordPath(record.transactionID) + QStringLiteral(".json"),
                updrover::shared::canonicalJsonBytes(json), QStringLiteral("journal.") + record.state);
    const bool finished =
        record.state == u"complete" || record.state == u"rolledBack" || record.state == u"manualActionRequired";
    // Only a journal with visible names writes outcomes, and only for final states. The outcome
    // carries neither the reason nor any path.
    if (_namesVisible && finished) {
        // After the record: the record decides, and an outcome never runs ahead of it.
        Json outcome = Json::object();
        outcome["journalSha256"] = text(record.journalSHA256);
        outcome["state"] = text(record.state);
        outcome["transactionId"] = text(record.transactionID);
        outcome["verifiedOutcome"] = text(record.verifiedOutcome);
        // Readable by the requester alone (besides root): its relaunched application
        // reads it, and nobody else learns how another user's update went.
        replaceFile(recordPath(record.transactionID) + QStringLiteral(".outcome"),
                    updrover::shared::canonicalJsonBytes(outcome), QStringLiteral("outcome.") + record.state, 0600,
                    record.requesterUserID >= 0 ? std::optional(uid_t(record.requesterUserID)) : std::nullopt);
    }
}

// Failures to open or write the log are ignored, but an identifier of the wrong form still throws
// through recordPath().
void InstallJournal::logEvent(const QString &transactionID, const QString &event) const
{
    const updroverkit::MacDiagnosticEvent entry{
        QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), event};
    const QByteArray line = QByteArray::fromStdString(entry.toJson().dump()) + '\n';
    const QByteArray path = encoded(recordPath(transactionID) + QStringLiteral(".events"));
    const int descriptor = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        return; // The log helps diagnosis; the journal decides, so a lost line stops nothing.
    }
    // The limit is checked against the size after the new line is added. A line that would pass it
    // is dropped, while a shorter one later may still fit.
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || status.st_size + line.size() > maximumEventLogBytes) {
        ::close(descriptor);
        return;
    }
    [[maybe_unused]] const ssize_t written = ::write(descriptor, line.constData(), size_t(line.size()));
    ::close(descriptor);
}

// Gives the event texts in file order without their times. A missing or unreadable log gives an
// empty list.
QStringList InstallJournal::events(const QString &transactionID) const
{
    QStringList texts;
    QFile file(recordPath(transactionID) + QStringLiteral(".events"));
    if (!file.open(QIODevice::ReadOnly)) {
        return texts;
    }
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        try {
            texts.append(
                updroverkit::MacDiagnosticEvent::fromJson(updrover::shared::readJsonDocument(line, recordReadLimits))
                    .event);
        } catch (const std::exception &) {
            // A torn last line of a crashed helper is skipped.
        }
    }
    return texts;
}

InstallJournal::Lock &InstallJournal::Lock::operator=(Lock &&other) noexcept
{
    // The lock held so far is released before the other's is taken over. The moved-from object
    // gets -1, so its destructor does not close the descriptor now owned here; assigning a lock to
    // itself must not release it.
    if (this != &other) {
        if (_descriptor >= 0) {
            ::close(_descriptor);
        }
        _descriptor = other._descriptor;
        other._descriptor = -1;
    }
    return *this;
}

InstallJournal::Lock::~Lock()
{
    if (_descriptor >= 0) {
        ::close(_descriptor);
    }
}

// The lock belongs to this one opening of the file. A second call for the same transaction
// conflicts with the first even within one process, so code that holds the lock must pass it on
// and not ask again. The lock file is created if it is missing.
InstallJournal::Lock InstallJournal::lock(const QString &transactionID, int waitMilliseconds) const
{
    return lockFile(recordPath(transactionID) + QStringLiteral(".lock"), waitMilliseconds);
}

InstallJournal::Lock InstallJournal::lockTarget(const QString &targetPath, int waitMilliseconds) const
{
    // Named by the target's path, never removed: a lock file unlinked while held would let
    // the next helper lock a new one beside it.
    const QByteArray name =
        QCryptographicHash::hash(QFile::encodeName(QDir::cleanPath(targetPath)), QCryptographicHash::Sha256).toHex();
    return lockFile(_directory + QStringLiteral("/target-") + QString::fromLatin1(name) + QStringLiteral(".lock"),
                    waitMilliseconds);
}

// Gives an empty lock both when the file cannot be opened and when time runs out, so callers must
// check held() before they rely on it.
InstallJournal::Lock InstallJournal::lockFile(const QString &file, int waitMilliseconds) const
{
    const QByteArray path = encoded(file);
    const int descriptor = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        return {};
    }
    // The steady clock keeps the wait unaffected by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
    while (true) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
            return Lock(descriptor);
        }
        // The deadline is checked only after a failed attempt, so a wait of 0 still tries once.
        // With 50 milliseconds, tries fall at about 0, 20, 40 and 60, and the last one gives up.
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            ::close(descriptor);
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void InstallJournal::pruneSettled(const QDateTime &settledBefore) const
{
    // The outcome root leaves readable goes with its record: the lock still comes last.
    const QStringList &suffixes = transactionSuffixes();
    const qint64 cutoff = settledBefore.toSecsSinceEpoch();
    QSet<QString> transactions;
    for (const QString &name : QDir(_directory).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        // The part before the first dot joins a transaction's files: "X.json", "X.json.new" and
        // "X.lock" all give X. The set then handles X once, even when only leftovers without a
        // record remain.
        const QString transaction = name.section(u'.', 0, 0);
        if (updroverkit::HelperProtocolValidation::isTransactionID(transaction)) {
            transactions.insert(transaction);
        }
    }
    for (const QString &transaction : transactions) {
        // The last change of any of its files: a record is rewritten at every step, and
        // left alone once settled.
        qint64 lastChange = 0;
        for (const QString &suffix : suffixes) {
            struct stat status {};
            if (::lstat(encoded(recordPath(transaction) + suffix).constData(), &status) == 0) {
                lastChange = std::max<qint64>(lastChange, status.st_mtime);
            }
        }
        // A transaction changed in the very second of the cutoff is kept; only strictly older ones
        // go on.
        if (lastChange >= cutoff) {
            continue;
        }
        try {
            const std::optional<TransactionRecord> record = read(transaction);
            // Only an unfinished record stops the removal. With no record at all, what lies here
            // are leftovers such as a lone lock file, and they are removed.
            if (record && record->state != u"complete" && record->state != u"rolledBack"
                && record->state != u"manualActionRequired") {
                continue;
            }
        } catch (const JournalError &) {
            // An unreadable record is kept, since nothing shows that its install has ended.
            continue;
        }
        // No waiting: a transaction in use by another helper is left for a later pruning.
        const Lock held = lock(transaction, 0);
        if (!held.held()) {
            continue;
        }
        removeTransactionFiles(transaction);
    }
    syncDirectory(_directory);
}

void InstallJournal::removeTransactionFiles(const QString &transactionID) const
{
    // The lock goes last, while it is held: a helper that opens it afterwards makes a new
    // one for a transaction no longer journaled.
    for (const QString &suffix : transactionSuffixes()) {
        ::unlink(encoded(recordPath(transactionID) + suffix).constData());
    }
}

QStringList InstallJournal::transactions() const
{
    QStringList identifiers;
    for (const QString &name : QDir(_directory).entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden)) {
        // Five characters are the length of ".json". The pattern does not match "X.json.new", so a
        // record that was never renamed into place is not listed.
        const QString transaction = name.chopped(5);
        if (updroverkit::HelperProtocolValidation::isTransactionID(transaction)) {
            identifiers.append(transaction);
        }
    }
    return identifiers;
}

// Turns a refused transaction into one log line and deletes its files, so refusals do not count
// towards the limit in makeRoom(). The line comes first: a helper that stops in between leaves
// both, and read() then prefers the record.
void InstallJournal::settleRefused(const TransactionRecord &record) const
{
    Json entry = Json::object();
    entry["journalSha256"] = text(record.journalSHA256);
    entry["reason"] = text(record.reason.left(200));
    entry["requesterUserId"] = record.requesterUserID;
    entry["state"] = text(record.state);
    entry["timestamp"] = text(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    entry["transactionId"] = text(record.transactionID);
    entry["verifiedOutcome"] = text(record.verifiedOutcome);
    const QByteArray line = updrover::shared::canonicalJsonBytes(entry) + '\n';
    {
        // Held over the size check, the rename and the append, so two writers cannot both rotate
        // the log, which would replace the older one with a nearly empty file. The scope ends
        // before the removal, which does not need it.
        const FolderLock folder(_directory);
        const QString log = _directory + QStringLiteral("/refused.log");
        struct stat status {};
        // Only one older log is kept: the rename replaces the previous ".1", and the refusals in
        // it are then no longer found.
        if (::lstat(encoded(log).constData(), &status) == 0 && status.st_size + line.size() > maximumRefusalLogBytes) {
            ::rename(encoded(log).constData(), encoded(log + QStringLiteral(".1")).constData());
        }
        const int descriptor =
            ::open(encoded(log).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (descriptor >= 0) {
            [[maybe_unused]] const ssize_t written = ::write(descriptor, line.constData(), size_t(line.size()));
            ::fsync(descriptor);
            ::close(descriptor);
        }
    }
    removeTransactionFiles(record.transactionID);
    syncDirectory(_directory);
}

// Restores only the fields that settleRefused() logs; the others, such as the paths and the
// caller, keep their defaults.
std::optional<TransactionRecord> InstallJournal::refusedRecord(const QString &transactionID) const
{
    // Relies on the canonical form having no space after the colon. The search merely spares
    // parsing most lines; the parsed identifier below decides.
    const QByteArray wanted = "\"transactionId\":\"" + transactionID.toUtf8() + '"';
    // The newer log first, its last line for the transaction first.
    for (const QString &name : {QStringLiteral("refused.log"), QStringLiteral("refused.log.1")}) {
        QFile file(_directory + u'/' + name);
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        QList<QByteArray> lines = file.read(maximumRefusalLogBytes + 4096).split('\n');
        for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
            if (!line->contains(wanted)) {
                continue;
            }
            try {
                const Json json = updrover::shared::readJsonDocument(*line, recordReadLimits);
                // A line that does not name this transaction in a final state is passed over, and
                // the search goes on to older ones.
                if (member(json, "transactionId") != transactionID || !isSettled(member(json, "state"))) {
                    continue;
                }
                TransactionRecord record;
                record.transactionID = transactionID;
                record.state = member(json, "state");
                record.verifiedOutcome = member(json, "verifiedOutcome");
                record.reason = member(json, "reason");
                record.journalSHA256 = member(json, "journalSha256");
                record.requesterUserID = requesterUser(json);
                return record;
            } catch (const std::exception &) {
                // A torn line of a helper that ended while writing it.
            }
        }
    }
    return std::nullopt;
}

// Locking creates the lock file even for a transaction nobody has journaled, so requests for
// unknown identifiers would otherwise leave a file each. Where a record exists, the lock file
// stays.
void InstallJournal::forgetUnjournaled(const QString &transactionID) const
{
    if (!QFileInfo::exists(recordPath(transactionID) + QStringLiteral(".json"))) {
        ::unlink(encoded(recordPath(transactionID) + QStringLiteral(".lock")).constData());
    }
}

// True means there is space for one more record. Unfinished, unreadable and locked transactions
// are never removed for it, so the answer can be false even after others were deleted.
bool InstallJournal::makeRoom() const
{
    QStringList all = transactions();
    if (all.size() < maximumJournaledTransactions) {
        return true;
    }
    // Settled transactions by their record's last write, oldest first.
    QList<std::pair<qint64, QString>> settled;
    for (const QString &transaction : all) {
        struct stat status {};
        try {
            const std::optional<TransactionRecord> record = read(transaction);
            // The record is looked up again by lstat because read() may have answered from the
            // refusal log after the file disappeared; such a transaction has no record left to
            // free.
            if (record && isSettled(record->state)
                && ::lstat(encoded(recordPath(transaction) + QStringLiteral(".json")).constData(), &status) == 0) {
                // Nanoseconds keep the order of records written within the same second. Where
                // times are equal, the pair's identifier decides.
                settled.append({qint64(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec, transaction});
            }
        } catch (const JournalError &) {
        }
    }
    std::sort(settled.begin(), settled.end());
    qsizetype count = all.size();
    for (const auto &[changed, transaction] : settled) {
        // Stops as soon as one place is free. With a limit of 100 and 102 records, three are
        // removed, leaving 99.
        if (count < maximumJournaledTransactions) {
            break;
        }
        const Lock held = lock(transaction, 0);
        if (held.held()) {
            removeTransactionFiles(transaction);
            --count;
        }
    }
    syncDirectory(_directory);
    return count < maximumJournaledTransactions;
}

QString defaultJournalDirectory()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // An unset variable gives an empty text, which is not absolute either, so one test covers both
    // the unset and the relative case.
    if (!QDir::isAbsolutePath(base)) {
        base = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return base + QStringLiteral("/quorvane/install-helper");
}

} // namespace qv::installhelper

#include "install_helper_engine.h"

#include "packages/updrover/macos/UpdroverInstallHelper/caller_exit.h"
#include "packages/updrover/macos/UpdroverInstallHelper/stage_intake.h"
#include "packages/updrover/macos/UpdroverKit/helper_event_log.h"
#include "packages/updrover/macos/UpdroverKit/helper_protocol_messages.h"
#include "packages/updrover/macos/UpdroverKit/helper_protocol_records.h"
#include "packages/updrover/macos/UpdroverKit/mac_bundle_info.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_request.h"
#include "packages/updrover/macos/UpdroverKit/stage_provenance.h"
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/enum_text.h"
#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/stage_inventory.h"
#include "packages/updrover/shared/stage_provenance_core.h"
#include "packages/updrover/src/core/desktop_version_info.h"
#include "packages/updrover/src/io/safe_zip_extractor.h"
#include "platform/process_info/real/proc_process_info.h"
#include "runtime/core/json.h"

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::installhelper {

namespace shared = updrover::shared;
using updroverkit::HelperProtocolValidation;
using updroverkit::MacHelperEvent;

namespace {

// QCoro's waitFor never returns when the task it waits for fails: the failure stays in
// its inner task and its nested loop is never quit. So the failure is kept here, for
// the caller to rethrow once the wait is over.
QCoro::Task<void> keepingFailure(QCoro::Task<void> task, std::exception_ptr *failure)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *failure = std::current_exception();
    }
}

constexpr qsizetype maximumPayloadBytes = 1048576;

// Every command and request is a few levels deep; anything deeper is refused while it is
// read, before any walk over the tree recurses into it.
constexpr shared::JsonReadLimits commandLimits{maximumPayloadBytes, 8};

// A request the helper will not carry out: why, and whether the user can still install
// by hand (an installer package, a disk image) or nothing at all was possible.
struct Refusal {
    QString reason;
    bool manualAction = false;
};

[[noreturn]] void refuse(const QString &reason, bool manualAction = false) { throw Refusal{reason, manualAction}; }

void require(bool condition, const QString &reason)
{
    if (!condition) {
        refuse(reason);
    }
}

QByteArray canonical(const Json &json) { return updroverkit::macInstallCanonicalJSON(json); }

QByteArray refusalDocument(const QString &reason)
{
    Json json = Json::object();
    json["error"] = reason.toStdString();
    json["protocolVersion"] = 1;
    return canonical(json);
}

// The payload as one canonical JSON object with exactly `keys`; none for anything else.
std::optional<Json> canonicalObject(const QByteArray &payload, const QSet<QString> &keys)
{
    if (payload.isEmpty() || payload.size() > maximumPayloadBytes) {
        return std::nullopt;
    }
    Json json;
    try {
        json = shared::readJsonDocument(payload, commandLimits);
        if (!json.is_object() || canonical(json) != payload) {
            return std::nullopt;
        }
    } catch (const std::exception &) {
        return std::nullopt;
    }
    QSet<QString> names;
    for (const auto &[name, value] : json.items()) {
        names.insert(QString::fromStdString(name));
    }
    if (names != keys) {
        return std::nullopt;
    }
    return json;
}

std::optional<QString> stringAt(const Json &json, const char *key)
{
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(found->get<std::string>());
}

QString requiredString(const Json &json, const char *key)
{
    const std::optional<QString> value = stringAt(json, key);
    require(value.has_value(), QStringLiteral("requestInvalid"));
    return *value;
}

std::int64_t requiredInteger(const Json &json, const char *key)
{
    const auto found = json.find(key);
    const std::optional<std::int64_t> value =
        updroverkit::HelperProtocolMessages::exactInteger(found == json.end() ? nullptr : &*found);
    require(value.has_value(), QStringLiteral("requestInvalid"));
    return *value;
}

const Json &requiredObject(const Json &json, const char *key, const QSet<QString> &keys)
{
    const auto found = json.find(key);
    require(found != json.end() && found->is_object(), QStringLiteral("requestInvalid"));
    QSet<QString> names;
    for (const auto &[name, value] : found->items()) {
        names.insert(QString::fromStdString(name));
    }
    require(names == keys, QStringLiteral("requestInvalid"));
    return *found;
}

bool isRealDirectory(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool exists(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

// Swaps two directory entries in one step: at no instant does either name stand empty.
// Empty text on success, the system's reason otherwise.
QString exchangePaths(const QString &first, const QString &second)
{
    if (::renameat2(AT_FDCWD, QFile::encodeName(first).constData(), AT_FDCWD, QFile::encodeName(second).constData(),
                    RENAME_EXCHANGE)
        == 0) {
        return {};
    }
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The digest of a whole tree: every file's size and content, every folder and every link
// with its target, in the inventory order. Empty when the tree cannot be read.
QString treeDigest(const QString &path)
{
    if (!isRealDirectory(path)) {
        return {};
    }
    try {
        return shared::canonicalJsonSha256(shared::stageProvenanceEntriesJson(shared::StageInventoryWalk(path).run()));
    } catch (const std::exception &) {
        return {};
    }
}

// A journal names only its own work folder: "<target's folder>/.updrover-install-<id>",
// with the new bundle inside it. Anything else was not written by this helper and is
// never moved or removed.
bool ownsWorkFolder(const TransactionRecord &record)
{
    const QString parent = QFileInfo(record.targetPath).path();
    return QDir::isAbsolutePath(record.targetPath) && QDir::cleanPath(record.targetPath) == record.targetPath
        && record.workPath == parent + QStringLiteral("/.updrover-install-") + record.transactionID
        && (record.newBundlePath.isEmpty()
            || (record.newBundlePath.startsWith(record.workPath + u'/')
                && QDir::cleanPath(record.newBundlePath) == record.newBundlePath));
}

// Whether the signed release is newer than the installed bundle: a lower version or a
// lower build is refused, and so is the same version without a higher build.
bool isNewerRelease(const QString &version, std::optional<std::int64_t> build, const QVariantMap &installedInfo)
{
    try {
        const updrover::DesktopVersionInfo desired =
            updrover::DesktopVersionInfo::fromParts(version, build ? std::optional(QString::number(*build)) : std::nullopt);
        const updrover::DesktopVersionInfo installed = updrover::DesktopVersionInfo::fromParts(
            updroverkit::macInfoString(installedInfo, QStringLiteral("CFBundleShortVersionString")),
            updroverkit::macInfoString(installedInfo, QStringLiteral("CFBundleVersion")));
        if (!desired.semanticVersion || !installed.semanticVersion) {
            return false;
        }
        const int byVersion = updrover::compareSemanticVersions(*desired.semanticVersion, *installed.semanticVersion);
        const bool builds = desired.buildNumber && installed.buildNumber;
        if (byVersion < 0 || (builds && *desired.buildNumber < *installed.buildNumber)) {
            return false;
        }
        return byVersion > 0 || (builds && *desired.buildNumber > *installed.buildNumber);
    } catch (const std::exception &) {
        return false;
    }
}

// The digest of a regular file reached without following a final link or waiting on a
// pipe; empty when there is none.
QString fileDigest(const QString &path)
{
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0) {
        return {};
    }
    struct stat status {};
    QFile file;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)
        || !file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return {};
    }
    shared::Sha256 hash;
    if (!hash.addData(&file)) {
        return {};
    }
    return hash.hexResult();
}

// A path of the request as the kit writes it: absolute and already in its clean form
// (a directory may end with one "/"); empty for anything else, so "..", "." or doubled
// separators never reach a file operation.
QString cleanHint(QString path)
{
    if (path.size() > 1 && path.endsWith(u'/')) {
        path.chop(1);
    }
    return QDir::isAbsolutePath(path) && QDir::cleanPath(path) == path ? path : QString();
}

QString eventText(MacHelperEvent event) { return shared::enumName(event); }

} // namespace

std::pair<QString, QString> statusWords(const TransactionRecord &record)
{
    if (record.state == u"complete" || record.state == u"rolledBack" || record.state == u"manualActionRequired") {
        return {record.state, record.state};
    }
    return {record.state, QStringLiteral("recoveryRequired")};
}

namespace {

std::pair<QString, QString> recoveryWords(const TransactionRecord &record)
{
    if (record.state == u"complete") {
        return {record.state, QStringLiteral("newTarget")};
    }
    if (record.state == u"rolledBack") {
        return {record.state, QStringLiteral("oldTarget")};
    }
    if (record.state == u"manualActionRequired") {
        return {record.state, QStringLiteral("none")};
    }
    return {QStringLiteral("recoveryRequired"), QStringLiteral("none")};
}

QByteArray statusReply(const TransactionRecord &record)
{
    const auto [state, result] = statusWords(record);
    Json json = Json::object();
    json["journalSha256"] = record.journalSHA256.toStdString();
    json["protocolVersion"] = 1;
    json["resultCode"] = result.toStdString();
    json["state"] = state.toStdString();
    json["transactionId"] = record.transactionID.toStdString();
    return canonical(json);
}

QByteArray recoveryReply(const TransactionRecord &record)
{
    const auto [result, outcome] = recoveryWords(record);
    Json json = Json::object();
    json["journalSha256"] = record.journalSHA256.toStdString();
    json["protocolVersion"] = 1;
    json["resultCode"] = result.toStdString();
    json["transactionId"] = record.transactionID.toStdString();
    json["verifiedOutcome"] = outcome.toStdString();
    return canonical(json);
}

// What the helper answers for a transaction it never journaled: nothing of it was ever
// touched, which the kit reads as the settled "orphan state cleared" outcome. The journal
// digest of a transaction without a journal is all zeros.
TransactionRecord unjournaled(const QString &transactionID)
{
    TransactionRecord record;
    record.transactionID = transactionID;
    record.state = QStringLiteral("complete");
    record.journalSHA256 = QString(64, u'0');
    return record;
}

QByteArray unjournaledRecoveryReply(const QString &transactionID, bool settled)
{
    Json json = Json::object();
    json["journalSha256"] = std::string(64, '0');
    json["protocolVersion"] = 1;
    json["resultCode"] = settled ? "complete" : "recoveryRequired";
    json["transactionId"] = transactionID.toStdString();
    json["verifiedOutcome"] = settled ? "orphanStateCleared" : "none";
    return canonical(json);
}

QByteArray reservationReply(const TransactionRecord &record, const QString &readyToken, const QString &identity)
{
    Json json = Json::object();
    json["expiresAtUnixMilliseconds"] = record.expiresAtUnixMilliseconds;
    json["helperEndpointIdentitySha256"] = identity.toStdString();
    json["journalSha256"] = record.journalSHA256.toStdString();
    json["protocolVersion"] = 1;
    json["readyToken"] = readyToken.toStdString();
    json["transactionId"] = record.transactionID.toStdString();
    return canonical(json);
}

const QSet<QString> reservationCommandKeys{
    QStringLiteral("helperEndpointIdentitySha256"), QStringLiteral("journalSha256"), QStringLiteral("operation"),
    QStringLiteral("protocolVersion"), QStringLiteral("readyToken"), QStringLiteral("transactionId")};
const QSet<QString> statusCommandKeys{QStringLiteral("operation"), QStringLiteral("policyId"),
                                      QStringLiteral("protocolVersion"), QStringLiteral("transactionId")};

// A status command for `operation`, or none.
std::optional<QString> statusCommandTransaction(const QByteArray &payload, const QString &operation,
                                                const QString &policyID)
{
    const std::optional<Json> json = canonicalObject(payload, statusCommandKeys);
    if (!json) {
        return std::nullopt;
    }
    const std::optional<QString> op = stringAt(*json, "operation");
    const std::optional<QString> policy = stringAt(*json, "policyId");
    const std::optional<QString> transaction = stringAt(*json, "transactionId");
    const auto version = json->find("protocolVersion");
    if (op != operation || !policy || !HelperProtocolValidation::isDottedIdentifier(*policy)
        || (!policyID.isEmpty() && *policy != policyID) || !transaction
        || !HelperProtocolValidation::isTransactionID(*transaction)
        || updroverkit::HelperProtocolMessages::exactInteger(&*version) != 1) {
        return std::nullopt;
    }
    return transaction;
}

} // namespace

InstallHelperEngine::InstallHelperEngine(InstallHelperSettings settings, InstallJournal journal)
    : _settings(std::move(settings)), _journal(std::move(journal))
{
}

std::int64_t InstallHelperEngine::now() const
{
    return _settings.now ? _settings.now() : QDateTime::currentMSecsSinceEpoch();
}

QByteArray InstallHelperEngine::handle(const QString &operation, const QByteArray &payload,
                                      const std::optional<RequestOrigin> &origin)
{
    try {
        if (operation == u"prepareInstall") {
            return prepareInstall(payload);
        }
        if (operation == u"commitAfterExit") {
            return commitAfterExit(payload);
        }
        if (operation == u"cancelReservation") {
            return cancelReservation(payload);
        }
        if (operation == u"queryTransaction" || operation == u"terminateForRecoverySmoke") {
            const std::optional<QString> transaction = statusCommandTransaction(payload, operation, _settings.policyID);
            if (!transaction) {
                return refusalDocument(QStringLiteral("invalidCommand"));
            }
            std::optional<TransactionRecord> record = _journal.read(*transaction);
            if (record && !isOwn(*record)) {
                return refusalDocument(QStringLiteral("unknownTransaction"));
            }
            if (record && !record->workPath.isEmpty() && (record->state == u"complete" || record->state == u"rolledBack")) {
                // A helper that ended while it cleaned up left the rest of a finished
                // transaction's folder; whoever asks next removes it.
                const InstallJournal::Lock lock = _journal.lock(*transaction, 0);
                if (lock.held()) {
                    cleanUp(*record);
                }
            }
            return statusReply(record ? *record : unjournaled(*transaction));
        }
        if (operation == u"recoverPendingInstall") {
            return recoverPendingInstall(payload, origin);
        }
        return refusalDocument(QStringLiteral("unknownOperation"));
    } catch (const std::exception &) {
        return refusalDocument(QStringLiteral("helperFailure"));
    }
}

QByteArray InstallHelperEngine::answerSettled(const QString &operation, const QByteArray &payload,
                                              const TransactionRecord &record) const
{
    const bool known = operation == u"queryTransaction" || operation == u"recoverPendingInstall";
    const std::optional<QString> transaction =
        known ? statusCommandTransaction(payload, operation, _settings.policyID) : std::nullopt;
    if (!transaction || *transaction != record.transactionID) {
        return refusalDocument(QStringLiteral("invalidCommand"));
    }
    return operation == u"queryTransaction" ? statusReply(record) : recoveryReply(record);
}

QByteArray InstallHelperEngine::prepareInstall(const QByteArray &payload)
{
    static const QSet<QString> topKeys{
        QStringLiteral("caller"),         QStringLiteral("currentIdentity"), QStringLiteral("desiredIdentity"),
        QStringLiteral("diagnosticsDestination"), QStringLiteral("packageId"), QStringLiteral("policyId"),
        QStringLiteral("protocolVersion"), QStringLiteral("provider"),      QStringLiteral("requestNonce"),
        QStringLiteral("schemaVersion"),  QStringLiteral("signedDescriptor"), QStringLiteral("stage"),
        QStringLiteral("strategy"),       QStringLiteral("target"),          QStringLiteral("transactionId")};
    const std::optional<Json> request = canonicalObject(payload, topKeys);
    const std::optional<QString> transactionID = request ? stringAt(*request, "transactionId") : std::nullopt;
    if (!transactionID || !HelperProtocolValidation::isTransactionID(*transactionID)) {
        return refusalDocument(QStringLiteral("invalidRequest"));
    }
    if (_journal.read(*transactionID)) {
        // A transaction is prepared once; its record is never overwritten by a second request.
        return refusalDocument(QStringLiteral("duplicateTransaction"));
    }
    InstallJournal::Lock lock = _journal.lock(*transactionID, _settings.transactionLockWaitMilliseconds);
    if (!lock.held()) {
        return refusalDocument(QStringLiteral("transactionBusy"));
    }
    if (!_journal.makeRoom()) {
        _journal.forgetUnjournaled(*transactionID);
        return refusalDocument(QStringLiteral("journalFull"));
    }

    TransactionRecord record;
    record.transactionID = *transactionID;
    record.requesterUserID = _settings.stageOwner ? std::int64_t(*_settings.stageOwner) : -1;
    record.requestSHA256 = shared::sha256DigestText(payload);
    record.journalSHA256 = shared::sha256DigestText(record.requestSHA256.toUtf8());
    _current = record.transactionID;
    QString readyToken;
    try {
        readyToken = [&] {
            const Json &json = *request;
            _journal.logEvent(record.transactionID, eventText(MacHelperEvent::stagingPathValidation));
            // The document's shape.
            require(requiredInteger(json, "schemaVersion") == 1 && requiredInteger(json, "protocolVersion") == 1,
                    QStringLiteral("requestInvalid"));
            const Json &diagnostics = requiredObject(json, "diagnosticsDestination", {QStringLiteral("kind")});
            require(requiredString(diagnostics, "kind") == u"platformLog", QStringLiteral("requestInvalid"));
            const Json &caller = requiredObject(json, "caller",
                                                {QStringLiteral("executableSha256"), QStringLiteral("packageId"),
                                                 QStringLiteral("processId"), QStringLiteral("processStartIdentity"),
                                                 QStringLiteral("signerIdentity")});
            const Json &current = requiredObject(
                json, "currentIdentity",
                {QStringLiteral("buildNumber"), QStringLiteral("packageIdentitySha256"), QStringLiteral("version")});
            const Json &desired = requiredObject(
                json, "desiredIdentity",
                {QStringLiteral("buildNumber"), QStringLiteral("packageIdentitySha256"), QStringLiteral("version")});
            const Json &descriptor = requiredObject(json, "signedDescriptor",
                                                    {QStringLiteral("canonicalSha256"), QStringLiteral("keyId"),
                                                     QStringLiteral("signatureAlgorithm"),
                                                     QStringLiteral("signatureBase64")});
            const Json &stage = requiredObject(json, "stage",
                                               {QStringLiteral("artifactLength"), QStringLiteral("artifactSha256"),
                                                QStringLiteral("ownershipNonce"), QStringLiteral("pathHint"),
                                                QStringLiteral("provenanceSha256")});
            const Json &target = requiredObject(json, "target",
                                                {QStringLiteral("class"), QStringLiteral("executableRelativePath"),
                                                 QStringLiteral("identityProofSha256"), QStringLiteral("pathHint"),
                                                 QStringLiteral("targetNameHint")});
            const QString packageID = requiredString(json, "packageId");
            const QString policyID = requiredString(json, "policyId");
            requiredString(json, "requestNonce");
            requiredInteger(current, "buildNumber");
            requiredString(current, "packageIdentitySha256");
            requiredString(current, "version");
            requiredInteger(desired, "buildNumber");

            // What the helper can carry out: a whole-bundle replacement from a ZIP.
            const QString strategy = requiredString(json, "strategy");
            const QString provider = requiredString(json, "provider");
            if (strategy == u"verifiedInstallerHandoff" && provider == u"macosInstaller") {
                refuse(QStringLiteral("installerPackageNotSupported"), true);
            }
            require(strategy == u"directoryReplace" && provider == u"platformDirectory",
                    QStringLiteral("requestInvalid"));

            // The application and policy this helper serves.
            require(HelperProtocolValidation::isDottedIdentifier(policyID)
                        && (_settings.policyID.isEmpty() || policyID == _settings.policyID),
                    QStringLiteral("policyMismatch"));
            require(!packageID.isEmpty()
                        && (_settings.applicationPackageID.isEmpty() || packageID == _settings.applicationPackageID)
                        && requiredString(caller, "packageId") == packageID,
                    QStringLiteral("policyMismatch"));

            // The target: a real bundle directory, the one this helper may replace, holding
            // the executable the request names.
            const QString targetHint = cleanHint(requiredString(target, "pathHint"));
            require(!targetHint.isEmpty() && targetHint.endsWith(QStringLiteral(".app"), Qt::CaseInsensitive)
                        && isRealDirectory(targetHint),
                    QStringLiteral("targetInvalid"));
            const QString targetPath = QFileInfo(targetHint).canonicalFilePath();
            require(!targetPath.isEmpty() && QFileInfo(targetPath).fileName() == requiredString(target, "targetNameHint"),
                    QStringLiteral("targetInvalid"));
            require(_settings.allowedTargetPath.isEmpty()
                        || QFileInfo(_settings.allowedTargetPath).canonicalFilePath() == targetPath,
                    QStringLiteral("targetNotAllowed"));
            const QString executableRelative = requiredString(target, "executableRelativePath");
            require(executableRelative.startsWith(QStringLiteral("Contents/MacOS/"))
                        && updroverkit::SystemMacInstallRequestEvidenceBuilder::isSimpleComponent(
                            executableRelative.mid(15)),
                    QStringLiteral("targetInvalid"));
            const std::optional<QVariantMap> targetInfo = updroverkit::macBundleInfoDictionary(targetPath);
            require(targetInfo && updroverkit::macInfoString(*targetInfo, QStringLiteral("CFBundleIdentifier")) == packageID,
                    QStringLiteral("targetInvalid"));
            const QString targetExecutable = targetPath + u'/' + executableRelative;
            const QString targetDigest = fileDigest(targetExecutable);
            require(!targetDigest.isEmpty() && targetDigest == requiredString(target, "identityProofSha256")
                        && targetDigest == requiredString(caller, "executableSha256"),
                    QStringLiteral("targetInvalid"));

            // The caller: a running process with the start identity the request names,
            // running the target's executable.
            const std::int64_t callerID = requiredInteger(caller, "processId");
            require(callerID >= 1 && callerID <= INT32_MAX, QStringLiteral("callerInvalid"));
            const QString startIdentity = requiredString(caller, "processStartIdentity");
            require(processStartIdentity(std::int32_t(callerID)) == startIdentity, QStringLiteral("callerInvalid"));
            const std::optional<QString> callerExecutable =
                platform::ProcProcessInfo().executablePath(std::int32_t(callerID));
            require(callerExecutable && QFileInfo(*callerExecutable).canonicalFilePath()
                                            == QFileInfo(targetExecutable).canonicalFilePath(),
                    QStringLiteral("callerInvalid"));

            // The stage: its bundle directly in its stage root, neither inside the target
            // nor holding it.
            const QString stagedHint = cleanHint(requiredString(stage, "pathHint"));
            require(!stagedHint.isEmpty(), QStringLiteral("stageInvalid"));
            const QString stageRootHint = stagedHint.endsWith(QStringLiteral(".app"), Qt::CaseInsensitive)
                                              ? QFileInfo(stagedHint).path()
                                              : stagedHint;
            require(!_settings.trustedReleasePublicKeys.isEmpty(), QStringLiteral("releaseKeysMissing"));
            const QString stageCanonical = QFileInfo(stageRootHint).canonicalFilePath();
            require(!stageCanonical.isEmpty() && !(stageCanonical + u'/').startsWith(targetPath + u'/')
                        && !(targetPath + u'/').startsWith(stageCanonical + u'/'),
                    QStringLiteral("stageInvalid"));

            record.targetPath = targetPath;
            record.stageRoot = stageCanonical;
            record.executableRelativePath = executableRelative;
            record.callerProcessID = std::int32_t(callerID);
            record.callerStartIdentity = startIdentity;
            record.workPath = QFileInfo(targetPath).path() + QStringLiteral("/.updrover-install-") + record.transactionID;
            // Journaled before the work folder exists, so a helper that ends anywhere from
            // here on leaves a record that names what recovery removes.
            record.state = QStringLiteral("preparing");
            _journal.write(record);
            require(::mkdir(QFile::encodeName(record.workPath).constData(), 0700) == 0,
                    QStringLiteral("workFolderUnavailable"));
            syncDirectory(QFileInfo(targetPath).path());
            stopPoint(QStringLiteral("prepare.workFolder"));

            // The stage's files, taken into the helper's own folder and verified there with
            // the helper's own keys: every decision below reads that copy, never the
            // requester's folder again.
            TakenStage taken;
            try {
                StageIntakeRules rules;
                rules.owner = _settings.stageOwner;
                rules.deadline = QDeadlineTimer(_settings.stageReadMilliseconds);
                taken = takeStage(stageRootHint, record.workPath, packageID, _settings.trustedReleasePublicKeys, rules);
            } catch (const StageIntakeError &error) {
                refuse(error.reason());
            } catch (const JournalError &) {
                refuse(QStringLiteral("workFolderUnavailable"));
            } catch (const std::exception &error) {
                refuse(QStringLiteral("stageInvalid: ") + QString::fromUtf8(error.what()));
            }
            if (taken.manifest.artifactKind != u"zip") {
                // A disk image cannot be opened here; the user installs it by hand.
                refuse(QStringLiteral("artifactKindNotSupported"), true);
            }
            stopPoint(QStringLiteral("prepare.artifactCopied"));
            const QString bundleName = QFileInfo(stagedHint).fileName();
            require(stagedHint != stageRootHint
                        && updroverkit::SystemMacInstallRequestEvidenceBuilder::isSimpleComponent(bundleName),
                    QStringLiteral("stageInvalid"));
            // The signed artifact, unpacked where the requester's stage holds it unpacked:
            // the copy is then the whole stage its marker lists.
            try {
                const updrover::SafeZipExtractor extractor;
                std::exception_ptr failure;
                QCoro::waitFor(
                    keepingFailure(extractor.extract(taken.artifactPath, taken.root, QStringLiteral("linux")), &failure));
                if (failure) {
                    std::rethrow_exception(failure);
                }
            } catch (const std::exception &error) {
                refuse(QStringLiteral("artifactUnpackFailed: ") + QString::fromUtf8(error.what()));
            }
            stopPoint(QStringLiteral("prepare.unpacked"));
            updroverkit::MacVerifiedStage verified;
            try {
                verified = updroverkit::MacVerifiedStage::loadAndVerify(
                    QUrl::fromLocalFile(taken.root + u'/' + bundleName), QUrl::fromLocalFile(taken.root), packageID,
                    _settings.trustedReleasePublicKeys);
            } catch (const std::exception &error) {
                refuse(QStringLiteral("stageInvalid: ") + QString::fromUtf8(error.what()));
            }
            stopPoint(QStringLiteral("prepare.verified"));

            // The request names exactly the verified stage and release.
            const updroverkit::StageProvenanceMarker &marker = verified.provenance.marker;
            const Json &manifest = taken.manifest.document;
            const QString descriptorDigest = marker.descriptorSha256;
            const bool bound =
                verified.provenance.markerSHA256 == requiredString(stage, "provenanceSha256")
                && marker.artifactSha256 == requiredString(stage, "artifactSha256")
                && shared::sha256DigestText(marker.nonce.toUtf8()) == requiredString(stage, "ownershipNonce")
                && taken.manifest.artifactLength == requiredInteger(stage, "artifactLength")
                && descriptorDigest == requiredString(descriptor, "canonicalSha256")
                && descriptorDigest == requiredString(desired, "packageIdentitySha256")
                && requiredString(descriptor, "signatureAlgorithm") == u"ed25519"
                && QString::fromStdString(manifest["signature"]["publicKeyId"].get<std::string>())
                       == requiredString(descriptor, "keyId")
                && QString::fromStdString(manifest["signature"]["value"].get<std::string>())
                       == requiredString(descriptor, "signatureBase64")
                && manifest.contains("version") && manifest["version"].is_string()
                && QString::fromStdString(manifest["version"].get<std::string>()) == requiredString(desired, "version");
            require(bound, QStringLiteral("stageNotBound"));
            // Only a newer release replaces the installed bundle, by the bundle's own
            // Info.plist: a validly signed older one is refused.
            const auto manifestBuild = manifest.find("buildNumber");
            const std::optional<std::int64_t> build = updroverkit::HelperProtocolMessages::exactInteger(
                manifestBuild == manifest.end() ? nullptr : &*manifestBuild);
            require(requiredInteger(desired, "buildNumber") == build.value_or(0), QStringLiteral("stageNotBound"));
            require(isNewerRelease(requiredString(desired, "version"), build, *targetInfo),
                    QStringLiteral("releaseNotNewer"));

            // The new bundle: the verified tree, which the commit installs and nothing else.
            record.newBundlePath = taken.root + u'/' + bundleName;
            require(isRealDirectory(record.newBundlePath), QStringLiteral("artifactContentMismatch"));
            record.newTreeSHA256 = treeDigest(record.newBundlePath);
            require(!record.newTreeSHA256.isEmpty(), QStringLiteral("artifactContentMismatch"));
            QFile::remove(taken.artifactPath);

            // The reservation.
            const std::optional<QByteArray> random =
                updroverkit::SystemMacInstallRequestEvidenceBuilder::systemSecureRandom()(32);
            require(random && random->size() == 32, QStringLiteral("randomUnavailable"));
            const QString token = QString::fromLatin1(
                random->toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
            record.readyTokenSHA256 = shared::sha256DigestText(token.toUtf8());
            record.expiresAtUnixMilliseconds = now() + _settings.reservationLifetimeMilliseconds;
            record.state = QStringLiteral("prepared");
            return token;
        }();
    } catch (const Refusal &refusal) {
        cleanUp(record);
        record.state = refusal.manualAction ? QStringLiteral("manualActionRequired") : QStringLiteral("rolledBack");
        record.verifiedOutcome = refusal.manualAction ? QStringLiteral("none") : QStringLiteral("oldTarget");
        record.reason = refusal.reason;
        if (record.workPath.isEmpty() || !exists(record.workPath)) {
            // Nothing of it is left anywhere: a line of the bounded refusal log answers for
            // it, and a requester that is refused again and again fills nothing.
            _journal.settleRefused(record);
        } else {
            // Its work folder outlived the clean-up: the record keeps it for recovery.
            _journal.write(record);
        }
        return statusReply(record);
    }
    _journal.write(record);
    _journal.logEvent(record.transactionID, eventText(MacHelperEvent::helperScheduled));
    return reservationReply(record, readyToken, _settings.endpointIdentitySHA256);
}

namespace {

// The record a commit or cancellation command names, when the command is well formed and
// presents the reservation's token, journal digest and this helper's identity.
struct ReservationCommand {
    QString transactionID;
    QString readyToken;
};

std::optional<ReservationCommand> reservationCommand(const QByteArray &payload, const QString &operation,
                                                     const QString &identity)
{
    const std::optional<Json> json = canonicalObject(payload, reservationCommandKeys);
    if (!json) {
        return std::nullopt;
    }
    const auto version = json->find("protocolVersion");
    const std::optional<QString> transaction = stringAt(*json, "transactionId");
    const std::optional<QString> token = stringAt(*json, "readyToken");
    if (stringAt(*json, "operation") != operation || updroverkit::HelperProtocolMessages::exactInteger(&*version) != 1
        || !transaction || !HelperProtocolValidation::isTransactionID(*transaction) || !token
        || stringAt(*json, "helperEndpointIdentitySha256") != identity) {
        return std::nullopt;
    }
    return ReservationCommand{*transaction, *token};
}

bool presents(const TransactionRecord &record, const ReservationCommand &command, const QByteArray &payload)
{
    const Json json = shared::readJsonDocument(payload, commandLimits);
    return shared::sha256DigestText(command.readyToken.toUtf8()) == record.readyTokenSHA256
        && QString::fromStdString(json["journalSha256"].get<std::string>()) == record.journalSHA256;
}

} // namespace

QByteArray InstallHelperEngine::commitAfterExit(const QByteArray &payload)
{
    const std::optional<ReservationCommand> command =
        reservationCommand(payload, QStringLiteral("commitAfterExit"), _settings.endpointIdentitySHA256);
    if (!command) {
        return refusalDocument(QStringLiteral("invalidCommand"));
    }
    // A transaction without a record gets no lock file either.
    std::optional<TransactionRecord> record = _journal.read(command->transactionID);
    if (!record || !isOwn(*record) || !presents(*record, *command, payload)) {
        return refusalDocument(QStringLiteral("unknownReservation"));
    }
    InstallJournal::Lock lock = _journal.lock(command->transactionID, _settings.transactionLockWaitMilliseconds);
    record = _journal.read(command->transactionID);
    if (!record || !presents(*record, *command, payload)) {
        return refusalDocument(QStringLiteral("unknownReservation"));
    }
    if (!lock.held()) {
        return refusalDocument(QStringLiteral("transactionBusy"));
    }
    if (record->state == u"commitAccepted") {
        _committed = record->transactionID;
        return reservationReply(*record, command->readyToken, _settings.endpointIdentitySHA256);
    }
    if (record->state != u"prepared") {
        return statusReply(*record);
    }
    if (now() > record->expiresAtUnixMilliseconds) {
        cleanUp(*record);
        finish(*record, QStringLiteral("rolledBack"), QStringLiteral("oldTarget"), QStringLiteral("reservationExpired"));
        return statusReply(*record);
    }
    record->state = QStringLiteral("commitAccepted");
    _journal.write(*record);
    _committed = record->transactionID;
    return reservationReply(*record, command->readyToken, _settings.endpointIdentitySHA256);
}

QByteArray InstallHelperEngine::cancelReservation(const QByteArray &payload)
{
    const std::optional<ReservationCommand> command =
        reservationCommand(payload, QStringLiteral("cancelReservation"), _settings.endpointIdentitySHA256);
    if (!command) {
        return refusalDocument(QStringLiteral("invalidCommand"));
    }
    // A transaction without a record gets no lock file either.
    std::optional<TransactionRecord> record = _journal.read(command->transactionID);
    if (!record || !isOwn(*record) || !presents(*record, *command, payload)) {
        return refusalDocument(QStringLiteral("unknownReservation"));
    }
    InstallJournal::Lock lock = _journal.lock(command->transactionID, _settings.transactionLockWaitMilliseconds);
    record = _journal.read(command->transactionID);
    if (!record || !presents(*record, *command, payload)) {
        return refusalDocument(QStringLiteral("unknownReservation"));
    }
    if (!lock.held()) {
        return refusalDocument(QStringLiteral("transactionBusy"));
    }
    if (record->state == u"prepared") {
        cleanUp(*record);
        finish(*record, QStringLiteral("rolledBack"), QStringLiteral("oldTarget"), QStringLiteral("cancelled"));
    }
    if (record->state != u"rolledBack") {
        // A committed install is past cancelling; the kit recovers it by its identifier.
        return statusReply(*record);
    }
    Json json = Json::object();
    json["journalSha256"] = record->journalSHA256.toStdString();
    json["protocolVersion"] = 1;
    json["resultCode"] = "rolledBack";
    json["transactionId"] = record->transactionID.toStdString();
    json["verifiedOutcome"] = "oldTarget";
    return canonical(json);
}

QByteArray InstallHelperEngine::recoverPendingInstall(const QByteArray &payload,
                                                     const std::optional<RequestOrigin> &origin)
{
    const std::optional<QString> transaction =
        statusCommandTransaction(payload, QStringLiteral("recoverPendingInstall"), _settings.policyID);
    if (!transaction) {
        return refusalDocument(QStringLiteral("invalidCommand"));
    }
    std::optional<TransactionRecord> record = _journal.read(*transaction);
    if (record && !isOwn(*record)) {
        return refusalDocument(QStringLiteral("unknownTransaction"));
    }
    if (record && record->workPath.isEmpty() && statusWords(*record).second == record->state) {
        // Settled without ever having a work folder (a refused request): nothing to do.
        return recoveryReply(*record);
    }
    InstallJournal::Lock lock = _journal.lock(*transaction, _settings.transactionLockWaitMilliseconds);
    record = _journal.read(*transaction);
    if (record && !isOwn(*record)) {
        return refusalDocument(QStringLiteral("unknownTransaction"));
    }
    if (!record) {
        if (!lock.held()) {
            return unjournaledRecoveryReply(*transaction, false);
        }
        // The lock file made for the question goes with it.
        const auto forget = qScopeGuard([&] { _journal.forgetUnjournaled(*transaction); });
        // A work folder of this transaction that no journal names is what an older helper
        // left when it ended while preparing: nothing in it was ever installed.
        if (!_settings.allowedTargetPath.isEmpty()) {
            const QString orphan =
                QFileInfo(_settings.allowedTargetPath).path() + QStringLiteral("/.updrover-install-") + *transaction;
            if (isRealDirectory(orphan)) {
                shared::removeTreeWithoutFollowingLinks(orphan);
            }
        }
        return unjournaledRecoveryReply(*transaction, true);
    }
    if (!ownsWorkFolder(*record)) {
        // Not a record this helper wrote: nothing it names is touched.
        TransactionRecord refused = *record;
        refused.state = QStringLiteral("manualActionRequired");
        return recoveryReply(refused);
    }
    if (!lock.held()) {
        // Another helper is carrying the transaction out right now.
        return recoveryReply(*record);
    }
    stopPoint(QStringLiteral("recovery.locked"));
    settle(*record, origin);
    return recoveryReply(*record);
}

void InstallHelperEngine::settle(TransactionRecord &record, const std::optional<RequestOrigin> &origin)
{
    const bool callerRuns = !record.callerStartIdentity.isEmpty()
                         && processStartIdentity(record.callerProcessID) == record.callerStartIdentity;
    // The caller itself asks: its hand-off failed, and it will not quit for this install.
    const bool callerGaveUp = callerRuns && origin && origin->processID == record.callerProcessID
                           && origin->startIdentity == record.callerStartIdentity;
    if (record.state == u"preparing") {
        // The helper ended while it prepared; nothing was reserved or moved.
        cleanUp(record);
        finish(record, QStringLiteral("rolledBack"), QStringLiteral("oldTarget"), QStringLiteral("helperEnded"));
    } else if (record.state == u"prepared") {
        if (!callerRuns || callerGaveUp || now() > record.expiresAtUnixMilliseconds) {
            cleanUp(record);
            finish(record, QStringLiteral("rolledBack"), QStringLiteral("oldTarget"),
                   callerGaveUp ? QStringLiteral("callerGaveUp")
                   : callerRuns ? QStringLiteral("reservationExpired")
                                : QStringLiteral("callerExitedBeforeCommit"));
        }
    } else if (record.state == u"commitAccepted") {
        // Nothing was moved yet, and no helper holds the transaction.
        if (!callerRuns || callerGaveUp) {
            cleanUp(record);
            finish(record, QStringLiteral("rolledBack"), QStringLiteral("oldTarget"),
                   callerGaveUp ? QStringLiteral("callerGaveUp") : QStringLiteral("helperEnded"));
        }
    } else if (record.state == u"backupCreated") {
        // The exchange may or may not have happened: the whole tree at the target says.
        const QString installed = treeDigest(record.targetPath);
        if (!installed.isEmpty() && installed == record.newTreeSHA256) {
            finish(record, QStringLiteral("complete"), QStringLiteral("newTarget"));
            cleanUp(record);
        } else if (!installed.isEmpty() && installed == record.oldTreeSHA256) {
            finish(record, QStringLiteral("rolledBack"), QStringLiteral("oldTarget"), QStringLiteral("helperEnded"));
            cleanUp(record);
        } else {
            // Neither bundle as the helper knew it: nothing is moved or removed.
            finish(record, QStringLiteral("manualActionRequired"), QStringLiteral("none"),
                   QStringLiteral("targetUnknown"));
        }
    } else if (record.state == u"complete" || record.state == u"rolledBack") {
        // A helper that ended while it cleaned up leaves the rest of its folder.
        cleanUp(record);
    }
}

bool InstallHelperEngine::isOwn(const TransactionRecord &record) const
{
    return !_settings.stageOwner || record.requesterUserID == std::int64_t(*_settings.stageOwner);
}

void InstallHelperEngine::abandonUncommitted(const QString &transactionID)
{
    if (!HelperProtocolValidation::isTransactionID(transactionID)) {
        return;
    }
    // Only a transaction with its own record and work folder; a refused one left neither.
    std::optional<TransactionRecord> record = _journal.read(transactionID);
    if (!record || record->workPath.isEmpty()) {
        return;
    }
    InstallJournal::Lock lock = _journal.lock(transactionID, _settings.transactionLockWaitMilliseconds);
    record = _journal.read(transactionID);
    if (lock.held() && record && isOwn(*record) && ownsWorkFolder(*record)
        && (record->state == u"prepared" || record->state == u"preparing")) {
        cleanUp(*record);
        finish(*record, QStringLiteral("rolledBack"), QStringLiteral("oldTarget"), QStringLiteral("helperEnded"));
    }
}

void InstallHelperEngine::settleAbandonedTransactions()
{
    for (const QString &transaction : _journal.transactions()) {
        try {
            // A transaction some helper holds is at work; an uncommitted one nobody holds
            // was left by a helper that ended. Committed ones are the relaunched
            // application's to recover.
            InstallJournal::Lock lock = _journal.lock(transaction, 0);
            std::optional<TransactionRecord> record = _journal.read(transaction);
            if (!lock.held() || !record || (record->state != u"preparing" && record->state != u"prepared")
                || !ownsWorkFolder(*record)) {
                continue;
            }
            settle(*record, std::nullopt);
        } catch (const std::exception &) {
            // An unreadable record stays for the administrator.
        }
    }
}

QString InstallHelperEngine::carryOutCommittedInstall()
{
    if (_committed.isEmpty()) {
        return {};
    }
    return carryOutCommittedInstall(std::exchange(_committed, QString()));
}

QString InstallHelperEngine::carryOutCommittedInstall(const QString &transactionID)
{
    if (!HelperProtocolValidation::isTransactionID(transactionID)) {
        return {};
    }
    InstallJournal::Lock lock = _journal.lock(transactionID, _settings.transactionLockWaitMilliseconds);
    std::optional<TransactionRecord> record = _journal.read(transactionID);
    if (!lock.held() || !record || record->state != u"commitAccepted") {
        return {};
    }
    return install(*record);
}

void InstallHelperEngine::abandonPreparedTransaction()
{
    if (_current.isEmpty() || !_journal.read(_current)) {
        return;
    }
    InstallJournal::Lock lock = _journal.lock(_current, _settings.transactionLockWaitMilliseconds);
    std::optional<TransactionRecord> record = _journal.read(_current);
    if (lock.held() && record && record->state == u"prepared") {
        cleanUp(*record);
        finish(*record, QStringLiteral("rolledBack"), QStringLiteral("oldTarget"),
               QStringLiteral("callerExitedBeforeCommit"));
    }
}

QString InstallHelperEngine::install(TransactionRecord &record)
{
    const QString id = record.transactionID;
    auto log = [&](MacHelperEvent event) { _journal.logEvent(id, eventText(event)); };
    if (!ownsWorkFolder(record)) {
        finish(record, QStringLiteral("manualActionRequired"), QStringLiteral("none"),
               QStringLiteral("journalInvalid"));
        return record.state;
    }

    log(MacHelperEvent::waitingForParentProcess);
    if (waitForCallerExit(record.callerProcessID, record.callerStartIdentity, _settings.callerExitTimeoutMilliseconds)
        != CallerExit::exited) {
        cleanUp(record);
        finish(record, QStringLiteral("rolledBack"), QStringLiteral("oldTarget"), QStringLiteral("callerStillRunning"));
        return record.state;
    }
    log(MacHelperEvent::parentProcessExited);

    // One install of a bundle at a time, whoever asked: another user's daemon may install
    // the same bundle at once, and a tree read while the other exchanges it is neither
    // tree. Held from the first reading of the target to the last.
    const InstallJournal::Lock target = _journal.lockTarget(record.targetPath, _settings.targetLockWaitMilliseconds);
    if (!target.held()) {
        cleanUp(record);
        finish(record, QStringLiteral("rolledBack"), QStringLiteral("oldTarget"), QStringLiteral("targetBusy"));
        return record.state;
    }

    // The bundles as they were accepted: the new one exactly the tree verified when it was
    // prepared, the old one a real directory that differs from it.
    log(MacHelperEvent::stagingPathValidation);
    record.oldTreeSHA256 = treeDigest(record.targetPath);
    if (!record.oldTreeSHA256.isEmpty() && record.oldTreeSHA256 == record.newTreeSHA256) {
        // Another transaction (another user's, at the same time) installed this very
        // release meanwhile: the target already is what this one would make it.
        finish(record, QStringLiteral("complete"), QStringLiteral("newTarget"));
        cleanUp(record);
        return record.state;
    }
    if (record.oldTreeSHA256.isEmpty() || treeDigest(record.newBundlePath) != record.newTreeSHA256
        || record.oldTreeSHA256 == record.newTreeSHA256) {
        cleanUp(record);
        finish(record, QStringLiteral("rolledBack"), QStringLiteral("oldTarget"), QStringLiteral("bundleChanged"));
        return record.state;
    }
    // The new bundle's content reaches the disk before any name points at it.
    const int work = ::open(QFile::encodeName(record.workPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (work >= 0) {
        ::syncfs(work);
        ::close(work);
    }

    // Journaled before the exchange, with both trees' digests, so recovery after a helper
    // that ends in between tells from the target which of them stands there.
    record.state = QStringLiteral("backupCreated");
    _journal.write(record);
    log(MacHelperEvent::backupStart);
    log(MacHelperEvent::moveStart);
    const QString exchangeFailure = _failAt == InstallStep::exchangeFails
                                        ? QStringLiteral("refused for the test")
                                        : exchangePaths(record.newBundlePath, record.targetPath);
    if (!exchangeFailure.isEmpty()) {
        log(MacHelperEvent::moveFailure);
        cleanUp(record);
        finish(record, QStringLiteral("rolledBack"), QStringLiteral("oldTarget"),
               QStringLiteral("exchangeFailed: ") + exchangeFailure);
        return record.state;
    }
    syncDirectory(QFileInfo(record.targetPath).path());
    stopPoint(QStringLiteral("install.exchanged"));
    log(MacHelperEvent::backupSuccess);

    if (_failAt == InstallStep::afterExchange || treeDigest(record.targetPath) != record.newTreeSHA256) {
        log(MacHelperEvent::moveFailure);
        if (exchangeBack(record)) {
            finish(record, QStringLiteral("rolledBack"), QStringLiteral("oldTarget"), QStringLiteral("moveFailed"));
            cleanUp(record);
        } else {
            finish(record, QStringLiteral("manualActionRequired"), QStringLiteral("none"),
                   QStringLiteral("rollbackFailed"));
        }
        return record.state;
    }
    log(MacHelperEvent::moveSuccess);
    // Complete before the clean-up: the relaunched application may ask at once.
    finish(record, QStringLiteral("complete"), QStringLiteral("newTarget"));
    cleanUp(record);
    return record.state;
}

bool InstallHelperEngine::exchangeBack(TransactionRecord &record)
{
    _journal.logEvent(record.transactionID, eventText(MacHelperEvent::rollbackStart));
    if (!isRealDirectory(record.newBundlePath) || !exchangePaths(record.newBundlePath, record.targetPath).isEmpty()) {
        _journal.logEvent(record.transactionID, eventText(MacHelperEvent::rollbackFailure));
        return false;
    }
    syncDirectory(QFileInfo(record.targetPath).path());
    stopPoint(QStringLiteral("install.exchangedBack"));
    _journal.logEvent(record.transactionID, eventText(MacHelperEvent::rollbackSuccess));
    return true;
}

void InstallHelperEngine::cleanUp(TransactionRecord &record)
{
    if (record.workPath.isEmpty() || !ownsWorkFolder(record) || !exists(record.workPath)) {
        return;
    }
    _journal.logEvent(record.transactionID, eventText(MacHelperEvent::cleanupStart));
    // The bundle in it first (the bigger part), so a stop in between shows a half-removed
    // folder that the next recovery finishes.
    if (!record.newBundlePath.isEmpty() && exists(record.newBundlePath)) {
        shared::removeTreeWithoutFollowingLinks(record.newBundlePath);
        stopPoint(QStringLiteral("cleanup.bundleRemoved"));
    }
    const bool removed = shared::removeTreeWithoutFollowingLinks(record.workPath);
    syncDirectory(QFileInfo(record.workPath).path());
    _journal.logEvent(record.transactionID,
                      eventText(removed ? MacHelperEvent::cleanupSuccess : MacHelperEvent::cleanupFailure));
}

void InstallHelperEngine::finish(TransactionRecord &record, const QString &state, const QString &outcome,
                                 const QString &reason)
{
    record.state = state;
    record.verifiedOutcome = outcome;
    record.reason = reason;
    _journal.write(record);
}

} // namespace qv::installhelper

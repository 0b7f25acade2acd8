#include "owned_staging.h"

#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/private_staging_root.h"
#include "packages/updrover/shared/stage_inventory.h"
#include "packages/updrover/shared/uuid_v4.h"
#include "packages/updrover/shared/work_folder_claim.h"
#include "packages/updrover/src/core/update_errors.h"
#include "runtime/async/clock.h"
#include "runtime/core/json.h"
#include "runtime/core/later_turn.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::updrover {

namespace {

// Work between two yields to the event loop while a stage is inventoried: a few entries
// or a few megabytes of hashing, so a large bundle never stalls the UI.
constexpr int inventoryStepsPerTurn = 4;

// Markers list every object of a stage; a large bundle makes a large marker.
constexpr shared::JsonReadLimits markerReadLimits{qint64(256) << 20, 16};

constexpr std::chrono::seconds staleStageAge{604800};

QString systemText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QByteArray encoded(const QString &path) { return QFile::encodeName(path); }

std::optional<struct stat> ownType(const QString &path)
{
    struct stat status {};
    if (::lstat(encoded(path).constData(), &status) != 0) {
        return std::nullopt;
    }
    return status;
}

QString resolvedPath(const QString &path)
{
    char *result = ::realpath(encoded(path).constData(), nullptr);
    if (!result) {
        return {};
    }
    const QString text = QFile::decodeName(result);
    std::free(result);
    return text;
}

QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

QString nameOf(const QString &path) { return path.section(u'/', -1); }

// The object itself must be a directory and not a link (links among the earlier
// components are fine); from then on its fully resolved path is used.
QString canonicalRealDirectory(const QString &path, const QString &label)
{
    const auto status = ownType(path);
    const QString canonical = status && S_ISDIR(status->st_mode) ? resolvedPath(path) : QString();
    if (canonical.isEmpty()) {
        throw UpdateFileSystemError(QStringLiteral("%1 must be a real directory.").arg(label), path);
    }
    return canonical;
}

void requireBinding(const QString &canonicalRoot, const QString &nonce)
{
    if (!shared::isStageNameBoundToNonce(nameOf(canonicalRoot), nonce)) {
        throw UpdateFormatError(QStringLiteral("Stage root is not bound to its marker nonce."));
    }
}

QString markerPath(const QString &canonicalRoot) { return canonicalRoot + u'/' + shared::stageProvenanceFileName.toString(); }

QCoro::Task<QList<StagedUpdateProvenanceEntry>> inventory(QString stageRoot)
{
    using Reason = shared::StageInventoryError::Reason;
    const QString root = canonicalRealDirectory(stageRoot, QStringLiteral("stage root"));
    shared::StageInventoryWalk walk(root);
    QList<shared::StageProvenanceEntry> found;
    try {
        int steps = 0;
        while (walk.advance()) {
            if (++steps % inventoryStepsPerTurn == 0) {
                co_await laterTurn();
            }
        }
        found = walk.takeEntries();
    } catch (const shared::StageInventoryError &error) {
        switch (error.reason()) {
        case Reason::invalidInventoryPath:
            throw UpdateFormatError(QStringLiteral("Invalid inventory path: %1").arg(error.text()));
        case Reason::invalidSymlinkTarget:
            throw UpdateFormatError(QStringLiteral("Invalid symlink target: %1").arg(error.text()));
        case Reason::symlinkEscapes:
            throw UpdateFormatError(QStringLiteral("Symlink target escapes stage: %1").arg(error.text()));
        case Reason::unsupportedEntry:
            throw UpdateFileSystemError(QStringLiteral("Unsupported staged filesystem entry."), error.absolutePath());
        case Reason::cannotStart:
        case Reason::fileSystem:
            throw UpdateFileSystemError(QStringLiteral("Cannot inventory staged entry: %1").arg(error.systemReason()),
                                        error.absolutePath());
        }
        throw;
    }
    QList<StagedUpdateProvenanceEntry> entries;
    entries.reserve(found.size());
    for (shared::StageProvenanceEntry &entry : found) {
        entries.append(StagedUpdateProvenanceEntry{std::move(entry)});
    }
    co_return entries;
}

QByteArray entriesCanonicalBytes(const QList<StagedUpdateProvenanceEntry> &entries)
{
    return shared::canonicalJsonBytes(
        shared::stageProvenanceEntriesJson(QList<shared::StageProvenanceEntry>(entries.begin(), entries.end())));
}

void writeAndFlush(const QString &path, const QByteArray &bytes)
{
    const auto fail = [&](int error) {
        throwWriteFailure(QStringLiteral("Cannot write stage provenance marker"), path, error);
    };
    // O_EXCL: a marker is written once; one that appeared since the check is not replaced.
    const int descriptor = ::open(encoded(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        fail(errno);
    }
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.constData() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            const int error = errno;
            ::close(descriptor);
            fail(error);
        }
        written += count;
    }
    if (::fsync(descriptor) != 0) {
        const int error = errno;
        ::close(descriptor);
        fail(error);
    }
    if (::close(descriptor) != 0) {
        fail(errno);
    }
}

QByteArray readMarkerBytes(const QString &path)
{
    const int descriptor = ::open(encoded(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    QFile file;
    if (descriptor < 0 || !file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        const int error = errno;
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        throw UpdateFileSystemError(QStringLiteral("Cannot read stage provenance marker: %1").arg(systemText(error)),
                                    path);
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw UpdateFileSystemError(QStringLiteral("Cannot read stage provenance marker: %1").arg(file.errorString()),
                                    path);
    }
    return bytes;
}

StagedUpdateProvenanceState readMarker(const QString &stageRoot)
{
    const QString root = canonicalRealDirectory(stageRoot, QStringLiteral("stage root"));
    const QString path = markerPath(root);
    const auto status = ownType(path);
    if (!status || !S_ISREG(status->st_mode)) {
        throw UpdateFormatError(QStringLiteral("Stage provenance marker is missing or not a file."));
    }
    const QByteArray bytes = readMarkerBytes(path);
    Json json;
    try {
        json = shared::readJsonDocument(bytes, markerReadLimits);
    } catch (const shared::JsonDocumentError &) {
        throw UpdateFormatError(QStringLiteral("Stage provenance marker is not valid UTF-8 JSON."));
    }
    StagedUpdateProvenance provenance = StagedUpdateProvenance::fromJson(json);
    if (provenance.canonicalBytes() != bytes) {
        throw UpdateFormatError(QStringLiteral("Stage provenance marker is not canonical."));
    }
    requireBinding(root, provenance.nonce());
    return {std::move(provenance), shared::sha256DigestText(bytes)};
}

bool isRecordedUnchanged(const StagedUpdateProvenanceEntry &entry, const QHash<QString, QByteArray> &recorded)
{
    const auto found = recorded.constFind(entry.path);
    return found != recorded.constEnd() && *found == shared::canonicalJsonBytes(entry.toJson());
}

} // namespace

QString privateStagingParent()
{
    try {
        return shared::ensureDefaultPrivateStagingRoot();
    } catch (const shared::PrivateStagingRootError &error) {
        // A full disk or a folder this user cannot write is said as such; anything else
        // there (a link, another user's folder) is refused as not private.
        if (error.systemError() != 0) {
            throwWriteFailure(QStringLiteral("Staging root is not private to this user."), error.path(),
                              error.systemError());
        }
        throw UpdateFileSystemError(QStringLiteral("Staging root is not private to this user."), error.path());
    }
}

QCoro::Task<QString> createOwnedStagingDirectory(QString parent)
{
    const QString canonicalParent = canonicalRealDirectory(parent, QStringLiteral("staging parent"));
    if (parentOf(canonicalParent) == canonicalParent) {
        throw UpdateFileSystemError(QStringLiteral("Filesystem roots cannot be staging parents."), canonicalParent);
    }
    const QString nonce = shared::newUuidV4Text();
    if (!shared::isUuidV4Text(nonce)) {
        throw UpdateFormatError(QStringLiteral("Invalid owned staging nonce: %1").arg(nonce));
    }
    const QString child = canonicalParent + u'/' + shared::ownedStageName(nonce);
    if (parentOf(child) != canonicalParent || child == canonicalParent) {
        throw UpdateFileSystemError(QStringLiteral("Owned staging child escapes its canonical parent."), child);
    }
    if (ownType(child)) {
        throw UpdateFileSystemError(QStringLiteral("Owned staging child already exists."), child);
    }
    // mkdir fails on anything already there, so two writers can never share a stage.
    if (::mkdir(encoded(child).constData(), 0777) != 0) {
        const int error = errno;
        if (error != EEXIST) {
            throwWriteFailure(QStringLiteral("Unable to exclusively create owned staging child."), child, error);
        }
        throw UpdateFileSystemError(QStringLiteral("Unable to exclusively create owned staging child."), child);
    }
    // Ours while this process lives: a start after a crash removes it, a start meanwhile does not.
    shared::claimWorkFolder(child);
    co_return child;
}

QCoro::Task<StagedUpdateProvenanceState> writeStagedUpdateProvenance(QString artifactSha256, QString descriptorSha256,
                                                                     QString nonce, QString packageId,
                                                                     QString stageRoot)
{
    const QString root = canonicalRealDirectory(stageRoot, QStringLiteral("stage root"));
    requireBinding(root, nonce);
    if (packageId.trimmed().isEmpty() || !shared::isDigestText(descriptorSha256)
        || !shared::isDigestText(artifactSha256)) {
        throw UpdateFormatError(QStringLiteral("Stage provenance metadata is invalid."));
    }
    const QString path = markerPath(root);
    if (ownType(path)) {
        throw UpdateFileSystemError(QStringLiteral("Stage provenance marker already exists."), path);
    }
    QList<StagedUpdateProvenanceEntry> entries = co_await inventory(root);
    StagedUpdateProvenance provenance(nonce, packageId, descriptorSha256, artifactSha256, std::move(entries));
    const QByteArray bytes = provenance.canonicalBytes();
    writeAndFlush(path, bytes);
    StagedUpdateProvenanceState state{std::move(provenance), shared::sha256DigestText(bytes)};
    co_return state;
}

QCoro::Task<StagedUpdateProvenanceState> readStagedUpdateProvenance(QString stageRoot)
{
    StagedUpdateProvenanceState state = readMarker(stageRoot);
    co_return state;
}

QCoro::Task<StagedUpdateProvenance> verifyStagedUpdateProvenance(bool allowMissing, QString expectedMarkerSha256,
                                                                 QString stageRoot)
{
    if (!shared::isDigestText(expectedMarkerSha256)) {
        throw UpdateFormatError(QStringLiteral("Expected provenance SHA-256 is invalid."));
    }
    StagedUpdateProvenanceState state = readMarker(stageRoot);
    if (state.markerSha256 != expectedMarkerSha256) {
        throw UpdateFormatError(QStringLiteral("Stage provenance marker digest changed."));
    }
    const QList<StagedUpdateProvenanceEntry> current = co_await inventory(stageRoot);
    const QList<StagedUpdateProvenanceEntry> &recorded = state.provenance.entries();
    bool unchanged = true;
    if (!allowMissing) {
        unchanged = entriesCanonicalBytes(current) == entriesCanonicalBytes(recorded);
    } else {
        QHash<QString, QByteArray> recordedForms;
        for (const StagedUpdateProvenanceEntry &entry : recorded) {
            recordedForms.insert(entry.path, shared::canonicalJsonBytes(entry.toJson()));
        }
        unchanged = std::all_of(current.begin(), current.end(), [&](const StagedUpdateProvenanceEntry &entry) {
            return isRecordedUnchanged(entry, recordedForms);
        });
    }
    if (!unchanged) {
        throw UpdateFormatError(QStringLiteral("Staged update inventory changed."));
    }
    StagedUpdateProvenance provenance = std::move(state.provenance);
    co_return provenance;
}

QCoro::Task<void> deleteOwnedStagingDirectory(QString nonce, QString parent, QString stageRoot,
                                              bool allowMissingEntries)
{
    if (!shared::isUuidV4Text(nonce)) {
        throw UpdateFormatError(QStringLiteral("Owned staging cleanup nonce is invalid."));
    }
    const QString canonicalParent = canonicalRealDirectory(parent, QStringLiteral("staging parent"));
    const QString root = canonicalRealDirectory(stageRoot, QStringLiteral("stage root"));
    if (parentOf(root) != canonicalParent || root == canonicalParent) {
        throw UpdateFileSystemError(QStringLiteral("Owned staging cleanup path escapes parent."), root);
    }
    requireBinding(root, nonce);
    const StagedUpdateProvenanceState state = readMarker(root);
    if (state.provenance.nonce() != nonce) {
        throw UpdateFormatError(QStringLiteral("Owned staging cleanup nonce does not match."));
    }
    co_await verifyStagedUpdateProvenance(allowMissingEntries, state.markerSha256, root);
    shared::releaseWorkFolder(root);
    shared::releaseWorkFolder(stageRoot);
    QString reason;
    if (!shared::removeTreeWithoutFollowingLinks(root, &reason)) {
        throw UpdateFileSystemError(QStringLiteral("Cannot delete owned staging directory: %1").arg(reason), root);
    }
}

QCoro::Task<StagingDirectoryCleanupReport> cleanupStaleUpdroverStagingDirectories(QString parent, const Clock &clock,
                                                                                  QSet<QString> keep)
{
    // Read before the first suspension: the caller's clock is only borrowed.
    const Clock::TimePoint cutoff = clock.now() - staleStageAge;
    StagingDirectoryCleanupReport report;
    const auto parentStatus = ownType(parent);
    if (!parentStatus && errno == ENOENT) {
        co_return report;
    }

    QSet<QString> kept;
    for (const QString &path : keep) {
        if (const QString resolved = resolvedPath(path); !resolved.isEmpty()) {
            kept.insert(resolved);
        }
    }

    QStringList candidates;
    if (DIR *directory = ::opendir(encoded(parent).constData())) {
        while (const dirent *item = ::readdir(directory)) {
            const QString name = QFile::decodeName(item->d_name);
            const QString path = QDir::cleanPath(parent + u'/' + name);
            const auto status = ownType(path);
            if (name.startsWith(shared::ownedStagePrefix) && status && S_ISDIR(status->st_mode)) {
                candidates.append(path);
            }
        }
        ::closedir(directory);
    } else {
        throw UpdateFileSystemError(QStringLiteral("Cannot list staging directories: %1").arg(systemText(errno)), parent);
    }
    candidates.sort();

    for (const QString &candidate : candidates) {
        const QString resolved = resolvedPath(candidate);
        if (resolved.isEmpty() || kept.contains(resolved)) {
            continue;
        }
        try {
            struct stat status {};
            if (::stat(encoded(resolved).constData(), &status) != 0) {
                throw UpdateFileSystemError(QStringLiteral("Cannot examine staging directory: %1").arg(systemText(errno)),
                                            resolved);
            }
            const auto modified = Clock::TimePoint(std::chrono::duration_cast<Clock::Duration>(
                std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
            if (modified >= cutoff) {
                continue;
            }
            const QString name = nameOf(resolved);
            if (!name.startsWith(shared::ownedStagePrefix)) {
                continue;
            }
            const QString nonce = name.sliced(shared::ownedStagePrefix.size());
            if (readMarker(resolved).provenance.nonce() != nonce) {
                continue;
            }
            co_await deleteOwnedStagingDirectory(nonce, parent, resolved, false);
            ++report.removedCount;
        } catch (const UpdateFormatError &) {
            // A damaged or foreign directory that merely shares the prefix stays.
        } catch (const UpdateFileSystemError &) {
            report.failedPaths.append(resolved);
        }
    }
    co_return report;
}

namespace {

// Removes the folders in `parent` named by `patterns` that no live process holds, except
// the paths in `keep`.
QCoro::Task<StagingDirectoryCleanupReport> removeUnheldWork(QString parent, QStringList patterns, QSet<QString> keep)
{
    StagingDirectoryCleanupReport report;
    if (!ownType(parent)) {
        co_return report;
    }
    QSet<QString> kept;
    for (const QString &path : keep) {
        if (const QString resolved = resolvedPath(path); !resolved.isEmpty()) {
            kept.insert(resolved);
        }
    }
    const QStringList names =
        QDir(parent).entryList(patterns, QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    const uid_t user = ::getuid();
    for (const QString &name : names) {
        const QString path = QDir::cleanPath(parent + u'/' + name);
        // Only this user's real folders: a link or another user's folder under the name stays.
        const auto status = ownType(path);
        if (!status || !S_ISDIR(status->st_mode) || status->st_uid != user) {
            continue;
        }
        if (kept.contains(resolvedPath(path)) || shared::workFolderHeld(path)) {
            continue;
        }
        QString reason;
        if (shared::removeTreeWithoutFollowingLinks(path, &reason)) {
            ++report.removedCount;
        } else {
            report.failedPaths.append(path);
        }
        // Large trees are removed one per turn, so the UI goes on meanwhile.
        co_await laterTurn();
    }
    co_return report;
}

} // namespace

QCoro::Task<StagingDirectoryCleanupReport> cleanupAbandonedUpdateWork(QString parent, QSet<QString> keep)
{
    const QStringList patterns{shared::ownedStagePrefix.toString() + u'*', QStringLiteral(".updrover_extract_*")};
    co_return co_await removeUnheldWork(std::move(parent), patterns, std::move(keep));
}

QCoro::Task<StagingDirectoryCleanupReport> cleanupAbandonedTemporaryWork(QString parent)
{
    const QStringList patterns{QStringLiteral("updrover_index_*"), QStringLiteral("updrover_pkg_expand_*")};
    co_return co_await removeUnheldWork(std::move(parent), patterns, {});
}

} // namespace qv::updrover

#include "safe_zip_extractor.h"

#include "packages/updrover/shared/work_folder_claim.h"
#include "packages/updrover/shared/zip_records.h"
#include "packages/updrover/src/core/update_errors.h"

#include <zip.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

namespace qv::updrover {

namespace zip = shared::zip;

namespace {

constexpr qint64 writeBufferBytes = qint64(1) << 20;
// Link targets longer than any path the system resolves are not links we unpack.
constexpr qint64 maximumLinkTargetBytes = 4096;
// Links followed while resolving one target before it counts as a loop.
constexpr int maximumLinkHops = 64;

const QString dittoPath = QStringLiteral("/usr/bin/ditto");

// Files the stage keeps beside the unpacked bundle; an archive must not replace them.
bool isReservedControlPlaneName(const QString &topLevelName)
{
    static constexpr const char16_t *reserved[] = {u".updrover_artifact.zip", u".updrover_release_manifest.json",
                                                   u".updrover_stage_provenance.json"};
    return std::any_of(std::begin(reserved), std::end(reserved), [&](const char16_t *name) {
        return topLevelName.compare(QStringView(name), Qt::CaseInsensitive) == 0;
    });
}

[[noreturn]] void refuse(const QString &message)
{
    throw UpdateFormatError(message);
}

QString libzipMessage(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString message = QString::fromLocal8Bit(zip_error_strerror(&error));
    zip_error_fini(&error);
    return message;
}

// The decoder's view of the archive, closed when it goes out of scope.
class ZipDecoder {
public:
    explicit ZipDecoder(const QString &file)
    {
        int code = 0;
        _archive = zip_open(QFile::encodeName(file).constData(), ZIP_RDONLY, &code);
        if (!_archive) {
            refuse(QStringLiteral("Unable to decode ZIP archive: %1").arg(libzipMessage(code)));
        }
    }
    ~ZipDecoder() { zip_discard(_archive); }
    ZipDecoder(const ZipDecoder &) = delete;
    ZipDecoder &operator=(const ZipDecoder &) = delete;

    zip_t *archive() const { return _archive; }

private:
    zip_t *_archive = nullptr;
};

// One entry's decompressed content, read in chunks.
class ZipEntryReader {
public:
    ZipEntryReader(const ZipDecoder &decoder, zip_uint64_t index, const QString &name) : _name(name)
    {
        _file = zip_fopen_index(decoder.archive(), index, 0);
        if (!_file) {
            refuse(QStringLiteral("Unable to decode ZIP entry %1: %2")
                       .arg(name, QString::fromLocal8Bit(zip_strerror(decoder.archive()))));
        }
    }
    ~ZipEntryReader() { zip_fclose(_file); }
    ZipEntryReader(const ZipEntryReader &) = delete;
    ZipEntryReader &operator=(const ZipEntryReader &) = delete;

    // Bytes read into `buffer`; 0 at the end.
    qint64 read(char *buffer, qint64 capacity)
    {
        const zip_int64_t got = zip_fread(_file, buffer, zip_uint64_t(capacity));
        if (got < 0) {
            refuse(QStringLiteral("Unable to decode ZIP entry %1: %2")
                       .arg(_name, QString::fromLocal8Bit(zip_file_strerror(_file))));
        }
        return got;
    }

private:
    zip_file_t *_file = nullptr;
    QString _name;
};

struct DecodedEntry {
    zip_uint64_t index = 0;
    // As stored, decoded like the preflight decoded it.
    QString name;
    QString normalizedName;
    zip::EntryKind kind = zip::EntryKind::regular;
    // Permission bits; 0 when the host keeps no Unix mode.
    std::uint32_t mode = 0;
    std::int64_t size = 0;
};

// The decoder's entries, matched one to one against what the preflight accepted, so the
// names written are the names checked.
QList<DecodedEntry> decodeEntries(const ZipDecoder &decoder, const QList<ZipCentralRecord> &records)
{
    const zip_int64_t count = zip_get_num_entries(decoder.archive(), 0);
    if (count != records.size()) {
        refuse(QStringLiteral("ZIP decoder and metadata disagree."));
    }
    QList<DecodedEntry> entries;
    entries.reserve(records.size());
    for (zip_uint64_t index = 0; index < zip_uint64_t(count); ++index) {
        const ZipCentralRecord &record = records[qsizetype(index)];
        const char *rawName = zip_get_name(decoder.archive(), index, ZIP_FL_ENC_RAW);
        zip_stat_t stat;
        zip_stat_init(&stat);
        zip_uint8_t host = 0;
        zip_uint32_t attributes = 0;
        if (!rawName || QByteArrayView(rawName) != record.rawName || zip_stat_index(decoder.archive(), index, 0, &stat) != 0
            || !(stat.valid & ZIP_STAT_SIZE)
            || zip_file_get_external_attributes(decoder.archive(), index, 0, &host, &attributes) != 0) {
            refuse(QStringLiteral("ZIP decoder and metadata disagree."));
        }
        DecodedEntry entry;
        entry.index = index;
        entry.name = record.name;
        entry.normalizedName = record.normalizedName;
        entry.kind = zip::entryKind(record.name.endsWith(u'/'), host, attributes);
        entry.mode = host == zip::unixHost || host == zip::macOSHost ? zip::unixPermissions(attributes) : 0;
        entry.size = stat.size > zip_uint64_t(std::numeric_limits<std::int64_t>::max()) ? -1 : std::int64_t(stat.size);
        entries.append(std::move(entry));
    }
    return entries;
}

QString absoluteClean(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool isInside(const QString &root, const QString &candidate)
{
    if (candidate == root) {
        return true;
    }
    return candidate.startsWith(root.endsWith(u'/') ? root : root + u'/');
}

// How the file system of an unpacked bundle compares names: macOS volumes ignore case and
// Unicode composition by default, so "A" and "a" name one object there.
QString fileSystemKey(const QString &path)
{
    return path.normalized(QString::NormalizationForm_C).toCaseFolded();
}

// True when the link at `linkPath` (normalised, relative to the root) resolves inside the
// root, following the archive's other links the way the file system would.
bool linkStaysInside(const QString &linkPath, const QString &target, const QHash<QString, QString> &linkTargets)
{
    if (target.startsWith(u'/')) {
        return false;
    }
    QStringList resolved = linkPath.split(u'/');
    resolved.removeLast();
    QStringList pending = target.split(u'/', Qt::SkipEmptyParts);
    int hops = 0;
    while (!pending.isEmpty()) {
        const QString component = pending.takeFirst();
        if (component == u".") {
            continue;
        }
        if (component == u"..") {
            if (resolved.isEmpty()) {
                return false;
            }
            resolved.removeLast();
            continue;
        }
        resolved.append(component);
        const auto link = linkTargets.constFind(fileSystemKey(resolved.join(u'/')));
        if (link == linkTargets.cend()) {
            continue;
        }
        if (++hops > maximumLinkHops || link->startsWith(u'/')) {
            return false;
        }
        resolved.removeLast();
        pending = link->split(u'/', Qt::SkipEmptyParts) + pending;
    }
    return true;
}

QString readLinkTarget(const ZipDecoder &decoder, const DecodedEntry &entry)
{
    if (entry.size < 0 || entry.size > maximumLinkTargetBytes) {
        refuse(QStringLiteral("ZIP entry escapes staging root: %1").arg(entry.name));
    }
    ZipEntryReader reader(decoder, entry.index, entry.name);
    QByteArray target(maximumLinkTargetBytes + 1, '\0');
    qint64 total = 0;
    while (total < target.size()) {
        const qint64 got = reader.read(target.data() + total, target.size() - total);
        if (got == 0) {
            break;
        }
        total += got;
    }
    if (total > maximumLinkTargetBytes) {
        refuse(QStringLiteral("ZIP entry escapes staging root: %1").arg(entry.name));
    }
    target.truncate(total);
    return QString::fromUtf8(target);
}

// Links may lead only to places inside the destination, and no entry may be written
// through a link, whatever the order of the entries.
void checkLinks(const ZipDecoder &decoder, const QList<DecodedEntry> &entries)
{
    QHash<QString, QString> linkTargets;
    QHash<zip_uint64_t, QString> targetOfEntry;
    for (const DecodedEntry &entry : entries) {
        if (entry.kind == zip::EntryKind::symbolicLink && !entry.normalizedName.isEmpty()) {
            const QString target = readLinkTarget(decoder, entry);
            linkTargets.insert(fileSystemKey(entry.normalizedName), target);
            targetOfEntry.insert(entry.index, target);
        }
    }
    if (linkTargets.isEmpty()) {
        return;
    }
    for (const DecodedEntry &entry : entries) {
        if (entry.normalizedName.isEmpty()) {
            continue;
        }
        const QStringList segments = entry.normalizedName.split(u'/');
        bool throughLink = false;
        for (qsizetype length = 1; length < segments.size() && !throughLink; ++length) {
            throughLink = linkTargets.contains(fileSystemKey(segments.first(length).join(u'/')));
        }
        const bool isLink = entry.kind == zip::EntryKind::symbolicLink;
        if (throughLink || (!isLink && linkTargets.contains(fileSystemKey(entry.normalizedName)))
            || (isLink && !linkStaysInside(entry.normalizedName, targetOfEntry.value(entry.index), linkTargets))) {
            refuse(QStringLiteral("ZIP entry escapes staging root: %1").arg(entry.name));
        }
    }
}

// A file and a directory of one name cannot both be unpacked; refused before anything is
// written rather than failing half-way.
void checkFileDirectoryConflicts(const QList<DecodedEntry> &entries)
{
    QHash<QString, bool> isDirectory;
    for (const DecodedEntry &entry : entries) {
        if (entry.normalizedName.isEmpty()) {
            continue;
        }
        const QStringList segments = entry.normalizedName.split(u'/');
        for (qsizetype length = 1; length < segments.size(); ++length) {
            const QString parent = segments.first(length).join(u'/');
            const auto known = isDirectory.constFind(parent);
            if (known != isDirectory.cend() && !*known) {
                refuse(QStringLiteral("ZIP entry conflicts with another entry: %1").arg(entry.name));
            }
            isDirectory.insert(parent, true);
        }
        const bool directory = entry.kind == zip::EntryKind::directory;
        const auto known = isDirectory.constFind(entry.normalizedName);
        if (known != isDirectory.cend() && *known != directory) {
            refuse(QStringLiteral("ZIP entry conflicts with another entry: %1").arg(entry.name));
        }
        isDirectory.insert(entry.normalizedName, directory);
    }
}

struct DecodedCheck {
    std::int64_t maxEntries;
    std::int64_t maxTotalBytes;
    std::int64_t maxEntryBytes;
    bool linksAllowed;
};

void checkDecodedEntries(const ZipDecoder &decoder, const QList<DecodedEntry> &entries, const QString &destination,
                         const DecodedCheck &limits)
{
    if (entries.size() > limits.maxEntries) {
        refuse(QStringLiteral("ZIP contains %1 entries; limit is %2.").arg(entries.size()).arg(limits.maxEntries));
    }
    const QString root = absoluteClean(destination);
    std::int64_t total = 0;
    for (const DecodedEntry &entry : entries) {
        if (entry.size < 0 || entry.size > limits.maxEntryBytes) {
            refuse(QStringLiteral("ZIP entry is too large: %1").arg(entry.name));
        }
        total += entry.size;
        if (total > limits.maxTotalBytes) {
            refuse(QStringLiteral("ZIP cumulative uncompressed size is too large."));
        }
        if (entry.normalizedName.isEmpty()) {
            continue;
        }
        if (isReservedControlPlaneName(entry.normalizedName.section(u'/', 0, 0))) {
            refuse(QStringLiteral("ZIP entry uses a reserved updater control-plane file: %1").arg(entry.name));
        }
        if (!limits.linksAllowed && entry.kind == zip::EntryKind::symbolicLink) {
            refuse(QStringLiteral("ZIP entry is a symbolic link: %1").arg(entry.name));
        }
        if (!isInside(root, QDir::cleanPath(root + u'/' + entry.normalizedName))) {
            refuse(QStringLiteral("ZIP entry escapes staging root: %1").arg(entry.name));
        }
    }
    if (limits.linksAllowed) {
        checkLinks(decoder, entries);
    } else {
        checkFileDirectoryConflicts(entries);
    }
}

// Bounds what one entry may write: every write is tested before it happens.
class LimitedOutputStream {
public:
    LimitedOutputStream(QFile &file, std::int64_t limit) : _file(file), _limit(limit) {}

    void write(const char *data, qint64 length)
    {
        if (length < 0 || length > _limit - _written) {
            refuse(QStringLiteral("Decoded ZIP entry exceeds the %1-byte limit.").arg(_limit));
        }
        if (_file.write(data, length) != length) {
            throwWriteFailure(QStringLiteral("Unable to write ZIP entry: %1").arg(_file.errorString()),
                              _file.fileName());
        }
        _written += length;
    }

    std::int64_t written() const { return _written; }

private:
    QFile &_file;
    std::int64_t _limit;
    std::int64_t _written = 0;
};

// Neither the destination nor anything inside it is ever reached through a link.
void requireRealDirectory(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isDir()) {
        throw UpdateFileSystemError(QStringLiteral("ZIP extraction destination must be a real directory"), path);
    }
}

void makeDirectory(const QString &path, const QString &entryName)
{
    if (!QDir().mkpath(path)) {
        throwWriteFailure(QStringLiteral("Unable to create directory for ZIP entry: %1").arg(entryName), path);
    }
}

void applyMode(const QString &path, std::uint32_t mode)
{
    if (::chmod(QFile::encodeName(path).constData(), mode) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        throw UpdateFileSystemError(QStringLiteral("Unable to apply zip entry permissions: chmod %1 %2")
                                        .arg(QString::number(mode, 8).rightJustified(3, u'0'), reason),
                                    path);
    }
}

// Whether anything (a dangling link included) is at the path.
bool occupied(const QFileInfo &info)
{
    return info.isSymLink() || info.exists();
}

void removeExisting(const QFileInfo &info)
{
    const bool removed = info.isDir() && !info.isSymLink() ? QDir(info.filePath()).removeRecursively()
                                                           : QFile::remove(info.filePath());
    if (!removed) {
        throw UpdateFileSystemError(QStringLiteral("Unable to replace existing entry"), info.filePath());
    }
}

void moveIntoPlace(const QString &source, const QString &target)
{
    if (!QDir().rename(source, target)) {
        throw UpdateFileSystemError(QStringLiteral("Unable to move extracted ZIP entry into place"), target);
    }
}

// Moves the unpacked tree into the destination: a directory moves when nothing is there,
// merges into an existing directory and replaces anything else; a file replaces whatever
// is there. Links are never followed, so nothing lands outside the destination.
void mergeInto(const QString &source, const QString &destination)
{
    const auto children = QDir(source).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &child : children) {
        const QFileInfo target(destination + u'/' + child.fileName());
        if (child.isSymLink()) {
            // Only a bundle's own links, checked to stay inside it, are ever unpacked; the
            // link itself moves, nothing is reached through it.
            if (occupied(target)) {
                removeExisting(target);
            }
            moveIntoPlace(child.filePath(), target.filePath());
            continue;
        }
        if (!(child.isDir() || child.isFile())) {
            throw UpdateFileSystemError(QStringLiteral("Unsupported extracted ZIP entity: %1").arg(child.filePath()),
                                        child.filePath());
        }
        if (child.isDir()) {
            if (!occupied(target)) {
                moveIntoPlace(child.filePath(), target.filePath());
            } else if (target.isDir() && !target.isSymLink()) {
                mergeInto(child.filePath(), target.filePath());
            } else {
                removeExisting(target);
                moveIntoPlace(child.filePath(), target.filePath());
            }
            continue;
        }
        if (occupied(target)) {
            removeExisting(target);
        }
        moveIntoPlace(child.filePath(), target.filePath());
    }
}

// Decodes and checks the entries, unpacks them into a temporary directory beside the
// destination with bounded output, applies their modes, makes their links (when allowed)
// and merges the result into the destination. Refusals come before anything is written;
// the temporary directory is removed on every exit.
void unpackChecked(const QString &file, const QList<ZipCentralRecord> &records, const QString &destination,
                   const DecodedCheck &limits, bool applyModes)
{
    const ZipDecoder decoder(file);
    const QList<DecodedEntry> entries = decodeEntries(decoder, records);
    checkDecodedEntries(decoder, entries, destination, limits);

    const QString parent = QFileInfo(destination).absolutePath();
    if (!QDir().mkpath(parent)) {
        throw UpdateFileSystemError(QStringLiteral("Unable to create ZIP extraction directory"), parent);
    }
    QTemporaryDir temporary(parent + QStringLiteral("/.updrover_extract_XXXXXX"));
    if (!temporary.isValid()) {
        throwWriteFailure(QStringLiteral("Unable to create ZIP extraction directory"), parent);
    }
    // Held while it is filled: a process that ends meanwhile leaves it to the next start's cleanup.
    const shared::ScopedWorkFolderClaim held(temporary.path());

    QHash<QString, std::uint32_t> fileModes;
    QList<std::pair<QString, std::uint32_t>> directoryModes;
    QList<std::pair<QString, QString>> links;
    QByteArray buffer(writeBufferBytes, Qt::Uninitialized);
    std::int64_t writtenTotal = 0;
    for (const DecodedEntry &entry : entries) {
        if (entry.normalizedName.isEmpty()) {
            continue;
        }
        const QString target = temporary.path() + u'/' + entry.normalizedName;
        if (entry.kind == zip::EntryKind::directory) {
            makeDirectory(target, entry.name);
            if (entry.mode != 0 && (entry.mode & 0111)) {
                directoryModes.append({entry.normalizedName, entry.mode});
            }
            continue;
        }
        makeDirectory(QFileInfo(target).path(), entry.name);
        if (entry.kind == zip::EntryKind::symbolicLink) {
            // Made after every file: the checks saw to it that nothing is written through one.
            links.append({target, readLinkTarget(decoder, entry)});
            continue;
        }
        QFile output(target);
        if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            throwWriteFailure(QStringLiteral("Unable to write ZIP entry: %1").arg(output.errorString()), target);
        }
        LimitedOutputStream stream(output, std::min(limits.maxTotalBytes - writtenTotal, limits.maxEntryBytes));
        ZipEntryReader reader(decoder, entry.index, entry.name);
        while (const qint64 got = reader.read(buffer.data(), buffer.size())) {
            stream.write(buffer.constData(), got);
        }
        // The last buffered bytes reach the file here; a file system that fills now must not
        // leave a short file behind as if it were whole.
        if (!output.flush()) {
            throwWriteFailure(QStringLiteral("Unable to write ZIP entry: %1").arg(output.errorString()), target);
        }
        if (stream.written() != entry.size) {
            refuse(QStringLiteral("ZIP entry decoded size differs from metadata: %1").arg(entry.name));
        }
        writtenTotal += stream.written();
        // A later entry of the same name decides the mode, as it decided the content.
        if (entry.mode != 0) {
            fileModes.insert(target, entry.mode);
        } else {
            fileModes.remove(target);
        }
    }

    if (applyModes) {
        for (auto file = fileModes.cbegin(); file != fileModes.cend(); ++file) {
            applyMode(file.key(), file.value());
        }
    }
    for (const auto &[path, target] : std::as_const(links)) {
        const QFileInfo existing(path);
        if (occupied(existing)) {
            removeExisting(existing);
        }
        if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) != 0) {
            throw UpdateFileSystemError(
                QStringLiteral("Unable to create ZIP link: %1").arg(QString::fromLocal8Bit(std::strerror(errno))), path);
        }
    }

    if (!QDir().mkpath(destination)) {
        throw UpdateFileSystemError(QStringLiteral("Unable to create ZIP extraction destination"), destination);
    }
    requireRealDirectory(destination);
    mergeInto(temporary.path(), destination);

    // Directory modes last, in their final place: moving a directory to another parent
    // needs write permission on it, and a read-only directory must not stop the merge or
    // the removal of the temporary tree. Deepest first, so a parent that loses its write
    // bit is already complete.
    if (applyModes) {
        QList<std::pair<QString, std::uint32_t>> sorted = directoryModes;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
        for (const auto &[relative, mode] : std::as_const(sorted)) {
            applyMode(destination + u'/' + relative, mode);
        }
    }
}

} // namespace

QCoro::Task<QList<ZipCentralRecord>> SafeZipExtractor::preflight(QString file, bool rejectSymlinks) const
{
    return preflightZipArchive(std::move(file), _maxEntryBytes, _maxTotalBytes, rejectSymlinks, _maxEntries);
}

QCoro::Task<void> SafeZipExtractor::extract(QString file, QString destination, QString platform) const
{
    if (platform.isEmpty() || platform == u"macos") {
        throw UpdateUnsupportedError(QStringLiteral("macOS app zips must be extracted with /usr/bin/ditto."));
    }
    // Copied before the first suspension: nothing after it touches the extractor.
    const DecodedCheck limits{_maxEntries, _maxTotalBytes, _maxEntryBytes, false};
    const QList<ZipCentralRecord> records = co_await preflight(file, true);
    unpackChecked(file, records, destination, limits, platform != u"windows");
}

QCoro::Task<void> SafeZipExtractor::extractMacOSBundle(QString file, QString destination) const
{
    const DecodedCheck limits{_maxEntries, _maxTotalBytes, _maxEntryBytes, true};
    const QList<ZipCentralRecord> records = co_await preflight(file, false);
    unpackChecked(file, records, destination, limits, true);
}

QCoro::Task<void> SafeZipExtractor::extractWithDitto(QString file, QString destination, ToolProcessRunner &runner) const
{
    const DecodedCheck limits{_maxEntries, _maxTotalBytes, _maxEntryBytes, true};
    const QList<ZipCentralRecord> records = co_await preflight(file, false);
    {
        const ZipDecoder decoder(file);
        checkDecodedEntries(decoder, decodeEntries(decoder, records), destination, limits);
    }
    // ditto creates a missing destination; an existing one must not be a link.
    if (QFileInfo(destination).isSymLink()) {
        throw UpdateFileSystemError(QStringLiteral("ZIP extraction destination must be a real directory"), destination);
    }
    co_await runDittoExtractZip(runner, file, destination);
}

QCoro::Task<void> runDittoExtractZip(ToolProcessRunner &runner, QString zipPath, QString destinationPath)
{
    const QStringList arguments{QStringLiteral("-x"), QStringLiteral("-k"), zipPath, destinationPath};
    std::exception_ptr failure;
    QString said;
    try {
        co_await runToolRequiringSuccess(runner, dittoPath, arguments);
    } catch (const UpdateProcessError &error) {
        failure = std::current_exception();
        said = error.message();
    }
    if (failure) {
        // The unpacking is a write of the update like the download: a full disk or a folder
        // that cannot be written is told as such, not as a tool that failed.
        throwStorageProblemNamedIn(said, destinationPath);
        std::rethrow_exception(failure);
    }
}

QString stagedMacOSAppPath(const QString &stageRoot, const QString &appName)
{
    const bool plainSegment = !appName.contains(u'/') && !appName.contains(u'\\') && !appName.contains(QChar(0));
    if (!plainSegment || !appName.endsWith(QStringLiteral(".app"))) {
        throw UpdateFormatError(QStringLiteral("release.json appName must be a simple .app name."));
    }
    return stageRoot + u'/' + appName;
}

} // namespace qv::updrover

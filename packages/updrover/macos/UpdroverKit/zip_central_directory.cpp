#include "zip_central_directory.h"

#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "packages/updrover/macos/UpdroverKit/runtime_file_error.h"
#include "packages/updrover/shared/zip_records.h"

#include <QFile>
#include <QFileDevice>
#include <QSet>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace qv::updroverkit {

namespace zip = updrover::shared::zip;

namespace {

constexpr std::uint64_t int64Max = std::uint64_t(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t maximumLinkTargetBytes = 4096;

[[noreturn]] void unsafe(const char *message)
{
    throw RuntimeError::outcome(RuntimeOutcome::unsafeArchive, QString::fromLatin1(message));
}

// a + b, or "ZIP offset overflowed." when the sum does not fit 64 bits.
std::uint64_t offsetSum(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        unsafe("ZIP offset overflowed.");
    }
    return sum;
}

bool isAsciiLetter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

QList<ZipCentralEntry> readDirectory(QIODevice &archive, std::uint64_t archiveSize, std::uint64_t maximumEntries)
{
    if (archiveSize < std::uint64_t(zip::endRecordSize)) {
        unsafe("ZIP end-of-central-directory record is missing.");
    }
    const auto tailLength = std::min<std::uint64_t>(archiveSize, zip::endRecordSearchBytes);
    const QByteArray tail = readZipBytes(archive, archiveSize - tailLength, qint64(tailLength));
    const auto found = zip::findEndRecord(tail);
    if (!found) {
        unsafe("ZIP end-of-central-directory record is invalid.");
    }
    const std::uint64_t endOffset = archiveSize - tailLength + std::uint64_t(*found);
    const zip::EndRecord end = zip::parseEndRecord(QByteArrayView(tail).sliced(*found));

    std::uint64_t totalEntries = end.totalEntries;
    std::uint64_t directorySize = end.centralDirectorySize;
    std::uint64_t directoryOffset = end.centralDirectoryOffset;
    if (end.selectsZip64()) {
        if (endOffset < std::uint64_t(zip::zip64LocatorSize)) {
            unsafe("ZIP64 locator is missing.");
        }
        const zip::Zip64Locator locator =
            zip::parseZip64Locator(readZipBytes(archive, endOffset - zip::zip64LocatorSize, zip::zip64LocatorSize));
        if (!locator.isSingleDisk()) {
            unsafe("Multi-disk ZIP64 archives are unsupported.");
        }
        const zip::Zip64EndRecord record =
            zip::parseZip64EndRecord(readZipBytes(archive, locator.recordOffset, zip::zip64EndRecordSize));
        if (record.signature != zip::zip64EndRecordSignature || record.recordSize < 44 || record.diskNumber != 0
            || record.centralDirectoryDisk != 0 || record.entriesOnDisk != record.totalEntries) {
            unsafe("ZIP64 central directory is invalid.");
        }
        totalEntries = record.totalEntries;
        directorySize = record.centralDirectorySize;
        directoryOffset = record.centralDirectoryOffset;
    } else if (end.diskNumber != 0 || end.centralDirectoryDisk != 0 || end.entriesOnDisk != end.totalEntries) {
        unsafe("Multi-disk ZIP archives are unsupported.");
    }

    if (totalEntries == 0 || totalEntries > maximumEntries || totalEntries > int64Max) {
        unsafe("ZIP exceeds maximumArchiveEntries.");
    }
    const std::uint64_t directoryEnd = offsetSum(directoryOffset, directorySize);
    if (archiveSize < directoryEnd) {
        unsafe("ZIP central directory escapes the archive.");
    }

    QList<ZipCentralEntry> entries;
    // The count is the archive's claim; the directory's real size bounds what it can hold.
    entries.reserve(qsizetype(std::min<std::uint64_t>(totalEntries, directorySize / zip::centralHeaderSize)));
    QSet<std::uint64_t> localOffsets;
    std::uint64_t position = directoryOffset;
    for (std::uint64_t index = 0; index < totalEntries; ++index) {
        const zip::CentralHeader header =
            zip::parseCentralHeader(readZipBytes(archive, position, zip::centralHeaderSize));
        if (header.signature != zip::centralHeaderSignature) {
            unsafe("ZIP central directory entry is invalid.");
        }
        if (header.flags & zip::encryptedFlag) {
            unsafe("Encrypted ZIP entries are unsupported.");
        }
        if (header.nameLength == 0 || header.diskStart != 0) {
            unsafe("ZIP entry uses an invalid path or disk.");
        }
        const std::uint64_t recordEnd =
            offsetSum(position, zip::centralHeaderSize + std::uint64_t(header.variableLength()));
        if (directoryEnd < recordEnd) {
            unsafe("ZIP central directory entry is truncated.");
        }
        const QByteArray variable = readZipBytes(archive, position + zip::centralHeaderSize, header.variableLength());
        const QByteArray rawName = variable.first(header.nameLength);
        const auto name = zip::decodeStrictUtf8(rawName);
        if (!name) {
            unsafe("ZIP entry path is not valid UTF-8.");
        }
        const Zip64CentralValues values =
            resolveZip64CentralValues(QByteArrayView(variable).sliced(header.nameLength, header.extraLength),
                                      header.uncompressedSize, header.compressedSize, header.localHeaderOffset,
                                      header.diskStart);
        if (localOffsets.contains(values.localHeaderOffset)) {
            unsafe("ZIP uses multiple disks or duplicate local entries.");
        }
        localOffsets.insert(values.localHeaderOffset);

        const zip::LocalHeader local =
            zip::parseLocalHeader(readZipBytes(archive, values.localHeaderOffset, zip::localHeaderSize));
        const std::uint64_t localNameStart = offsetSum(values.localHeaderOffset, zip::localHeaderSize);
        const QByteArray localNameAndExtra =
            readZipBytes(archive, localNameStart, qint64(local.nameLength) + local.extraLength);
        if (local.signature != zip::localHeaderSignature || local.flags != header.flags || local.method != header.method
            || localNameAndExtra.first(local.nameLength) != rawName) {
            unsafe("ZIP local and central directory entries do not match.");
        }
        const std::uint64_t dataStart = offsetSum(localNameStart, std::uint64_t(local.nameLength) + local.extraLength);
        const std::uint64_t dataEnd = offsetSum(dataStart, values.compressedSize);
        if (archiveSize < dataEnd) {
            unsafe("ZIP entry data escapes the archive.");
        }

        ZipCentralEntry entry;
        entry.path = *name;
        entry.uncompressedSize = values.uncompressedSize;
        entry.type = zipEntryType(*name, header.hostSystem(), header.externalAttributes);
        if (entry.type == ZipCentralEntryType::symbolicLink) {
            if (header.method != 0 || values.compressedSize != values.uncompressedSize || values.uncompressedSize < 1
                || values.uncompressedSize > maximumLinkTargetBytes) {
                unsafe("ZIP symlink entry must use a bounded stored target.");
            }
            const auto target = zip::decodeStrictUtf8(readZipBytes(archive, dataStart, qint64(values.uncompressedSize)));
            if (!target) {
                unsafe("ZIP symlink target is invalid or escapes staging.");
            }
            // Only a target already in normalised relative form is kept: what is checked is
            // exactly what the tool will create.
            if (normalizeSafeArchivePath(*target) != *target) {
                unsafe("ZIP symlink target is invalid or escapes staging.");
            }
            entry.symbolicLinkTarget = *target;
        }
        entries.append(std::move(entry));
        position = recordEnd;
    }
    return entries;
}

std::uint64_t archiveSizeOf(const QString &path)
{
    struct stat attributes {};
    if (::stat(QFile::encodeName(path).constData(), &attributes) != 0) {
        throw RuntimeFileError(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    return attributes.st_size < 0 ? 0 : std::uint64_t(attributes.st_size);
}

void checkEntries(const QList<ZipCentralEntry> &entries, const RuntimeArchiveLimits &limits)
{
    QMap<QString, bool> seen;
    std::int64_t total = 0;
    for (const ZipCentralEntry &entry : entries) {
        if (entry.type == ZipCentralEntryType::linkOrSpecial) {
            unsafe("ZIP links and special entries are unsafe.");
        }
        if (entry.uncompressedSize > int64Max) {
            unsafe("ZIP entry size is invalid.");
        }
        // macOS volumes ignore case and Unicode composition by default: names that differ
        // only so would land on one object.
        const QString key = normalizeSafeArchivePath(entry.path).normalized(QString::NormalizationForm_C).toLower();
        checkArchiveConflict(key, entry.type == ZipCentralEntryType::directory, seen);
        const auto size = std::int64_t(entry.uncompressedSize);
        if (size > limits.maximumSingleEntryBytes) {
            unsafe("ZIP exceeds maximumSingleEntryBytes.");
        }
        if (__builtin_add_overflow(total, size, &total) || total > limits.maximumUncompressedBytes) {
            unsafe("ZIP exceeds maximumUncompressedBytes.");
        }
    }
}

void requirePositive(const RuntimeArchiveLimits &limits)
{
    if (limits.maximumArchiveEntries < 1 || limits.maximumUncompressedBytes < 1 || limits.maximumSingleEntryBytes < 1) {
        throw RuntimeError::invalidConfiguration(QStringLiteral("Archive limits must be positive."));
    }
}

} // namespace

void preflightZip(const QUrl &archive, const RuntimeArchiveLimits &limits)
{
    requirePositive(limits);
    checkEntries(readZipCentralDirectory(archive, std::uint64_t(limits.maximumArchiveEntries)), limits);
}

void preflightZip(QIODevice &archive, const RuntimeArchiveLimits &limits)
{
    requirePositive(limits);
    checkEntries(readZipCentralDirectory(archive, std::uint64_t(limits.maximumArchiveEntries)), limits);
}

QList<ZipCentralEntry> readZipCentralDirectory(const QUrl &archive, std::uint64_t maximumEntries)
{
    const QString path = archive.toLocalFile();
    const std::uint64_t size = archiveSizeOf(path);
    if (size < std::uint64_t(zip::endRecordSize)) {
        unsafe("ZIP end-of-central-directory record is missing.");
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw RuntimeFileError(path, file.errorString());
    }
    try {
        return readDirectory(file, size, maximumEntries);
    } catch (const zip::ZipRangeError &) {
        unsafe("ZIP structure is truncated.");
    }
}

QList<ZipCentralEntry> readZipCentralDirectory(QIODevice &archive, std::uint64_t maximumEntries)
{
    try {
        return readDirectory(archive, std::uint64_t(archive.size()), maximumEntries);
    } catch (const zip::ZipRangeError &) {
        unsafe("ZIP structure is truncated.");
    }
}

Zip64CentralValues resolveZip64CentralValues(QByteArrayView extraField, std::uint32_t uncompressed32,
                                             std::uint32_t compressed32, std::uint32_t localOffset32,
                                             std::uint16_t diskStart16)
{
    Zip64CentralValues values{uncompressed32, compressed32, localOffset32, diskStart16};
    zip::Zip64Wanted wanted;
    wanted.uncompressedSize = uncompressed32 == zip::sentinel32;
    wanted.compressedSize = compressed32 == zip::sentinel32;
    wanted.localHeaderOffset = localOffset32 == zip::sentinel32;
    wanted.diskStart = diskStart16 == zip::sentinel16;
    if (!wanted.any()) {
        return values;
    }
    const zip::Zip64Block block = zip::findZip64Block(extraField);
    switch (block.status) {
    case zip::Zip64Block::Status::absent:
    case zip::Zip64Block::Status::headerTruncated:
        unsafe("ZIP64 size field is missing.");
    case zip::Zip64Block::Status::dataOverrun:
        unsafe("ZIP extra field is truncated.");
    case zip::Zip64Block::Status::found:
        break;
    }
    const zip::Zip64Values wide = zip::readZip64Values(block.data, wanted);
    if (wide.missing != zip::Zip64Values::Field::none) {
        unsafe("ZIP64 field is truncated.");
    }
    if (wanted.uncompressedSize) {
        values.uncompressedSize = wide.uncompressedSize;
    }
    if (wanted.compressedSize) {
        values.compressedSize = wide.compressedSize;
    }
    if (wanted.localHeaderOffset) {
        values.localHeaderOffset = wide.localHeaderOffset;
    }
    if (wanted.diskStart) {
        values.diskNumber = wide.diskStart;
    }
    return values;
}

ZipCentralEntryType zipEntryType(const QString &path, std::uint8_t hostSystem, std::uint32_t externalAttributes)
{
    switch (zip::entryKind(path.endsWith(u'/'), hostSystem, externalAttributes)) {
    case zip::EntryKind::regular:
        return ZipCentralEntryType::regular;
    case zip::EntryKind::directory:
        return ZipCentralEntryType::directory;
    case zip::EntryKind::symbolicLink:
        return ZipCentralEntryType::symbolicLink;
    case zip::EntryKind::special:
        break;
    }
    return ZipCentralEntryType::linkOrSpecial;
}

QString normalizeSafeArchivePath(const QString &path)
{
    if (path.isEmpty() || path.contains(QChar(0))) {
        unsafe("ZIP entry path is empty or contains NUL.");
    }
    QString text = path;
    text.replace(u'\\', u'/');
    if (text.startsWith(u'/') || (text.size() >= 2 && isAsciiLetter(text[0]) && text[1] == u':')) {
        unsafe("ZIP entry path is absolute.");
    }
    QStringList components;
    for (const QString &component : text.split(u'/', Qt::SkipEmptyParts)) {
        if (component == u"..") {
            unsafe("ZIP entry path traverses staging.");
        }
        if (component == u".") {
            continue;
        }
        if (component.contains(u':')) {
            unsafe("ZIP entry path contains a drive prefix.");
        }
        components.append(component);
    }
    if (components.isEmpty()) {
        unsafe("ZIP entry path is empty.");
    }
    return components.join(u'/');
}

void checkArchiveConflict(const QString &path, bool isDirectory, QMap<QString, bool> &entries)
{
    if (entries.contains(path)) {
        unsafe("ZIP contains a duplicate archive entry.");
    }
    const QStringList components = path.split(u'/', Qt::SkipEmptyParts);
    QString prefix;
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        prefix += (i == 0 ? QString() : QStringLiteral("/")) + components[i];
        const auto known = entries.constFind(prefix);
        if (known != entries.cend() && !*known) {
            unsafe("ZIP contains a file/directory conflict.");
        }
    }
    if (!isDirectory) {
        // Keys that start with "path/" sort together right after it.
        const QString children = path + u'/';
        const auto next = entries.lowerBound(children);
        if (next != entries.end() && next.key().startsWith(children)) {
            unsafe("ZIP contains a file/directory conflict.");
        }
    }
    entries.insert(path, isDirectory);
}

QByteArray readZipBytes(QIODevice &handle, std::uint64_t offset, qint64 count)
{
    zip::PositionedRead read = zip::readAt(handle, offset, count);
    switch (read.status) {
    case zip::PositionedRead::Status::ok:
        break;
    case zip::PositionedRead::Status::shortRead:
        unsafe("ZIP structure is truncated.");
    case zip::PositionedRead::Status::failed: {
        const auto *file = qobject_cast<QFileDevice *>(&handle);
        throw RuntimeFileError(file ? file->fileName() : QString(), read.error);
    }
    }
    return std::move(read.bytes);
}

std::uint32_t zipUInt32(QByteArrayView bytes, qsizetype offset)
{
    return zip::readUInt32(bytes, offset);
}

} // namespace qv::updroverkit

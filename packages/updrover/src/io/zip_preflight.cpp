#include "zip_preflight.h"

#include "packages/updrover/shared/zip_records.h"
#include "packages/updrover/src/core/update_errors.h"
#include "packages/updrover/src/io/zip_metadata_inspector.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace qv::updrover {

namespace zip = shared::zip;

namespace {

constexpr std::uint64_t int64Max = std::uint64_t(std::numeric_limits<std::int64_t>::max());

[[noreturn]] void refusePreflight(const QString &message)
{
    throw UpdateFormatError(message);
}

// a + b when the sum fits a signed 64-bit value.
std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return std::nullopt;
    }
    return sum;
}

bool isAsciiLetter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// The ZIP64 values a header's sentinels ask for; `extra` is the header's extra field.
zip::Zip64Values resolveZip64(QByteArrayView extra, zip::Zip64Wanted wanted)
{
    if (!wanted.any()) {
        return {};
    }
    const zip::Zip64Block block = zip::findZip64Block(extra);
    switch (block.status) {
    case zip::Zip64Block::Status::headerTruncated:
        refusePreflight(QStringLiteral("ZIP extra field is truncated."));
    case zip::Zip64Block::Status::dataOverrun:
        refusePreflight(QStringLiteral("ZIP extra field length is invalid."));
    case zip::Zip64Block::Status::absent:
        refusePreflight(QStringLiteral("Required ZIP64 entry metadata is missing."));
    case zip::Zip64Block::Status::found:
        break;
    }
    const zip::Zip64Values values = zip::readZip64Values(block.data, wanted);
    switch (values.missing) {
    case zip::Zip64Values::Field::none:
        return values;
    case zip::Zip64Values::Field::uncompressedSize:
        refusePreflight(QStringLiteral("ZIP64 uncompressed size is missing."));
    case zip::Zip64Values::Field::compressedSize:
        refusePreflight(QStringLiteral("ZIP64 compressed size is missing."));
    case zip::Zip64Values::Field::localHeaderOffset:
        refusePreflight(QStringLiteral("ZIP64 local-header offset is missing."));
    case zip::Zip64Values::Field::diskStart:
        refusePreflight(QStringLiteral("ZIP64 disk number is missing."));
    }
    return values;
}

} // namespace

QByteArray ZipMetadataInspector::read(std::int64_t offset, std::int64_t length)
{
    if (offset < 0 || length < 0) {
        refusePreflight(QStringLiteral("ZIP metadata range is invalid."));
    }
    zip::PositionedRead result = zip::readAt(_archive, std::uint64_t(offset), length);
    switch (result.status) {
    case zip::PositionedRead::Status::ok:
        break;
    case zip::PositionedRead::Status::shortRead:
        refusePreflight(QStringLiteral("ZIP metadata is truncated."));
    case zip::PositionedRead::Status::failed:
        refusePreflight(QStringLiteral("Unable to read ZIP metadata: %1").arg(result.error));
    }
    return std::move(result.bytes);
}

void ZipMetadataInspector::locateDirectory()
{
    const std::int64_t size = _archive.size();
    if (size < zip::endRecordSize) {
        refusePreflight(QStringLiteral("ZIP end-of-central-directory is missing."));
    }
    const std::int64_t tailLength = std::min<std::int64_t>(size, zip::endRecordSearchBytes);
    const QByteArray tail = read(size - tailLength, tailLength);
    const auto found = zip::findEndRecord(tail);
    if (!found) {
        refusePreflight(QStringLiteral("ZIP end-of-central-directory is malformed."));
    }
    const std::int64_t endOffset = size - tailLength + *found;
    const zip::EndRecord end = zip::parseEndRecord(QByteArrayView(tail).sliced(*found));
    if (end.diskNumber != 0 || end.centralDirectoryDisk != 0 || end.entriesOnDisk != end.totalEntries) {
        refusePreflight(QStringLiteral("Multi-disk ZIP archives are unsupported."));
    }

    std::uint64_t count = end.totalEntries;
    std::uint64_t directorySize = end.centralDirectorySize;
    std::uint64_t directoryOffset = end.centralDirectoryOffset;
    std::int64_t bound = endOffset;
    if (end.selectsZip64()) {
        if (endOffset < zip::zip64LocatorSize) {
            refusePreflight(QStringLiteral("ZIP64 locator is missing."));
        }
        const std::int64_t locatorOffset = endOffset - zip::zip64LocatorSize;
        const zip::Zip64Locator locator = zip::parseZip64Locator(read(locatorOffset, zip::zip64LocatorSize));
        if (!locator.isSingleDisk()) {
            refusePreflight(QStringLiteral("ZIP64 locator is malformed."));
        }
        if (locator.recordOffset > int64Max || locatorOffset < zip::zip64EndRecordSize
            || std::int64_t(locator.recordOffset) > locatorOffset - zip::zip64EndRecordSize) {
            refusePreflight(QStringLiteral("ZIP64 directory record range is invalid."));
        }
        const auto recordOffset = std::int64_t(locator.recordOffset);
        const zip::Zip64EndRecord record = zip::parseZip64EndRecord(read(recordOffset, zip::zip64EndRecordSize));
        // The record's size field counts what follows its first 12 bytes.
        const bool endsBeforeLocator = record.recordSize <= std::uint64_t(locatorOffset - recordOffset)
            && record.recordSize + 12 <= std::uint64_t(locatorOffset - recordOffset);
        if (record.signature != zip::zip64EndRecordSignature || record.recordSize < 44 || !endsBeforeLocator
            || record.diskNumber != 0 || record.centralDirectoryDisk != 0) {
            refusePreflight(QStringLiteral("ZIP64 directory record is malformed."));
        }
        if (record.entriesOnDisk != record.totalEntries || record.totalEntries > int64Max) {
            refusePreflight(QStringLiteral("ZIP64 entry count is invalid."));
        }
        count = record.totalEntries;
        directorySize = record.centralDirectorySize;
        directoryOffset = record.centralDirectoryOffset;
        bound = recordOffset;
    }
    if (count > std::uint64_t(_maxEntries)) {
        refusePreflight(QStringLiteral("ZIP contains %1 entries; limit is %2.").arg(count).arg(_maxEntries));
    }
    if (directorySize > int64Max || directoryOffset > int64Max) {
        refusePreflight(QStringLiteral("ZIP64 directory metadata overflows."));
    }
    const auto directoryEnd = checkedAdd(std::int64_t(directoryOffset), std::int64_t(directorySize));
    if (!directoryEnd || *directoryEnd > bound) {
        refusePreflight(QStringLiteral("ZIP central-directory range is invalid."));
    }
    _entryCount = std::int64_t(count);
    _directoryOffset = std::int64_t(directoryOffset);
    _directoryEnd = *directoryEnd;
    _position = _directoryOffset;
    // What the directory can hold bounds the list, whatever the count claims.
    _records.reserve(qsizetype(std::min<std::int64_t>(_entryCount, std::int64_t(directorySize) / zip::centralHeaderSize)));
}

bool ZipMetadataInspector::readCentralHeader()
{
    if (_records.size() == _entryCount) {
        if (_position != _directoryEnd) {
            refusePreflight(QStringLiteral("ZIP central-directory size is inconsistent."));
        }
        _byOffset.reserve(_records.size());
        for (const ZipCentralRecord &record : std::as_const(_records)) {
            _byOffset.append(&record);
        }
        std::stable_sort(_byOffset.begin(), _byOffset.end(), [](const ZipCentralRecord *a, const ZipCentralRecord *b) {
            return a->localHeaderOffset < b->localHeaderOffset;
        });
        return false;
    }

    if (_directoryEnd - _position < zip::centralHeaderSize) {
        refusePreflight(QStringLiteral("ZIP central directory is truncated."));
    }
    const zip::CentralHeader header = zip::parseCentralHeader(read(_position, zip::centralHeaderSize));
    if (header.signature != zip::centralHeaderSignature) {
        refusePreflight(QStringLiteral("ZIP central-file header is malformed."));
    }
    const std::int64_t variableStart = _position + zip::centralHeaderSize;
    if (_directoryEnd - variableStart < header.variableLength()) {
        refusePreflight(QStringLiteral("ZIP central-file metadata is truncated."));
    }
    const QByteArray variable = read(variableStart, header.variableLength());
    const QByteArrayView rawName = QByteArrayView(variable).first(header.nameLength);
    const QByteArrayView extra = QByteArrayView(variable).sliced(header.nameLength, header.extraLength);

    zip::Zip64Wanted wanted;
    wanted.uncompressedSize = header.uncompressedSize == zip::sentinel32;
    wanted.compressedSize = header.compressedSize == zip::sentinel32;
    wanted.localHeaderOffset = header.localHeaderOffset == zip::sentinel32;
    wanted.diskStart = header.diskStart == zip::sentinel16;
    const zip::Zip64Values zip64 = resolveZip64(extra, wanted);
    const std::uint64_t uncompressed = wanted.uncompressedSize ? zip64.uncompressedSize : header.uncompressedSize;
    const std::uint64_t compressed = wanted.compressedSize ? zip64.compressedSize : header.compressedSize;
    const std::uint64_t offset = wanted.localHeaderOffset ? zip64.localHeaderOffset : header.localHeaderOffset;
    const std::uint32_t disk = wanted.diskStart ? zip64.diskStart : header.diskStart;
    if (disk != 0) {
        refusePreflight(QStringLiteral("Multi-disk ZIP archives are unsupported."));
    }
    if (uncompressed > int64Max || compressed > int64Max || offset > int64Max) {
        refusePreflight(QStringLiteral("ZIP64 entry metadata overflows."));
    }
    if (uncompressed > std::uint64_t(_maxEntryBytes)) {
        refusePreflight(QStringLiteral("ZIP entry exceeds the %1-byte limit.").arg(_maxEntryBytes));
    }
    // Both terms are at most their limits, so the sum cannot overflow before the test.
    _totalBytes += std::int64_t(uncompressed);
    if (_totalBytes > _maxTotalBytes) {
        refusePreflight(QStringLiteral("ZIP entries exceed the %1-byte cumulative limit.").arg(_maxTotalBytes));
    }

    ZipCentralRecord record;
    if (header.flags & zip::utf8NameFlag) {
        const auto decoded = zip::decodeStrictUtf8(rawName);
        if (!decoded) {
            refusePreflight(QStringLiteral("ZIP entry name is not valid UTF-8."));
        }
        record.name = *decoded;
    } else {
        record.name = QString::fromLatin1(rawName);
    }
    record.normalizedName = normalizeArchivePath(record.name);
    if (_rejectSymlinks && header.hostSystem() == zip::unixHost
        && zip::unixFileType(header.externalAttributes) == zip::unixTypeSymbolicLink) {
        refusePreflight(QStringLiteral("ZIP entry is a symbolic link: %1").arg(record.name));
    }
    record.localHeaderOffset = std::int64_t(offset);
    record.flags = header.flags;
    record.compressionMethod = header.method;
    record.crc32 = header.crc32;
    record.compressedSize = std::int64_t(compressed);
    record.uncompressedSize = std::int64_t(uncompressed);
    record.rawName = rawName.toByteArray();
    record.sizesFromZip64 = wanted.uncompressedSize || wanted.compressedSize;
    record.hostSystem = header.hostSystem();
    record.externalAttributes = header.externalAttributes;
    _records.append(std::move(record));
    _position = variableStart + header.variableLength();
    return true;
}

bool ZipMetadataInspector::validateLocalRecord()
{
    if (_nextLocal == _byOffset.size()) {
        return false;
    }
    const ZipCentralRecord &record = *_byOffset[_nextLocal];
    ++_nextLocal;
    // No entry's header, data or descriptor may reach into the next entry or the directory.
    const std::int64_t boundary =
        _nextLocal < _byOffset.size() ? _byOffset[_nextLocal]->localHeaderOffset : _directoryOffset;
    if (boundary == record.localHeaderOffset) {
        refusePreflight(QStringLiteral("ZIP local-file offsets overlap."));
    }
    const std::int64_t offset = record.localHeaderOffset;
    if (offset > boundary - zip::localHeaderSize) {
        refusePreflight(QStringLiteral("ZIP local-file header range is invalid."));
    }
    const zip::LocalHeader local = zip::parseLocalHeader(read(offset, zip::localHeaderSize));
    if (local.signature != zip::localHeaderSignature) {
        refusePreflight(QStringLiteral("ZIP local-file header is malformed."));
    }
    if (local.flags != record.flags) {
        refusePreflight(QStringLiteral("ZIP local and central general-purpose flags differ."));
    }
    if (local.method != record.compressionMethod) {
        refusePreflight(QStringLiteral("ZIP local and central compression methods differ."));
    }
    const std::int64_t nameStart = offset + zip::localHeaderSize;
    const std::int64_t dataStart = nameStart + local.nameLength + local.extraLength;
    const auto dataEnd = checkedAdd(dataStart, record.compressedSize);
    if (!dataEnd || *dataEnd > boundary) {
        refusePreflight(QStringLiteral("ZIP local-file data range is invalid."));
    }
    if (read(nameStart, local.nameLength) != record.rawName) {
        refusePreflight(QStringLiteral("ZIP local and central filenames differ."));
    }

    std::uint64_t localCompressed = local.compressedSize;
    std::uint64_t localUncompressed = local.uncompressedSize;
    zip::Zip64Wanted wanted;
    wanted.uncompressedSize = local.uncompressedSize == zip::sentinel32;
    wanted.compressedSize = local.compressedSize == zip::sentinel32;
    if (wanted.any()) {
        const QByteArray extra = read(nameStart + local.nameLength, local.extraLength);
        const zip::Zip64Values zip64 = resolveZip64(extra, wanted);
        if (wanted.uncompressedSize) {
            localUncompressed = zip64.uncompressedSize;
        }
        if (wanted.compressedSize) {
            localCompressed = zip64.compressedSize;
        }
        if (localUncompressed > int64Max || localCompressed > int64Max) {
            refusePreflight(QStringLiteral("ZIP64 local entry metadata overflows."));
        }
    }

    const auto centralCompressed = std::uint64_t(record.compressedSize);
    const auto centralUncompressed = std::uint64_t(record.uncompressedSize);
    if (!(record.flags & zip::dataDescriptorFlag)) {
        if (local.crc32 != record.crc32) {
            refusePreflight(QStringLiteral("ZIP local and central CRC values differ."));
        }
        if (localCompressed != centralCompressed) {
            refusePreflight(QStringLiteral("ZIP local and central compressed sizes differ."));
        }
        if (localUncompressed != centralUncompressed) {
            refusePreflight(QStringLiteral("ZIP local and central uncompressed sizes differ."));
        }
        return true;
    }
    // With a data descriptor the local values may be zero; any that are given must agree.
    if (local.crc32 != 0 && local.crc32 != record.crc32) {
        refusePreflight(QStringLiteral("ZIP local and central CRC values differ."));
    }
    if (localCompressed != 0 && localCompressed != centralCompressed) {
        refusePreflight(QStringLiteral("ZIP local and central compressed sizes differ."));
    }
    if (localUncompressed != 0 && localUncompressed != centralUncompressed) {
        refusePreflight(QStringLiteral("ZIP local and central uncompressed sizes differ."));
    }
    validateDataDescriptor(record, *dataEnd, boundary);
    return true;
}

void ZipMetadataInspector::validateDataDescriptor(const ZipCentralRecord &record, std::int64_t dataEnd,
                                                  std::int64_t boundary)
{
    const bool zip64 = record.sizesFromZip64;
    const std::int64_t sizeWidth = zip64 ? 8 : 4;
    const std::int64_t unsignedLength = 4 + 2 * sizeWidth;
    const std::int64_t signedLength = unsignedLength + 4;
    const std::int64_t room = boundary - dataEnd;
    if (room < unsignedLength) {
        refusePreflight(QStringLiteral("ZIP data descriptor is truncated."));
    }
    const QByteArray bytes = read(dataEnd, std::min(room, signedLength));

    struct Candidate {
        std::uint32_t crc;
        std::uint64_t compressed;
        std::uint64_t uncompressed;
    };
    const auto candidateAt = [&](qsizetype at) {
        const auto size = [&](qsizetype position) {
            return zip64 ? zip::readUInt64(bytes, position) : std::uint64_t(zip::readUInt32(bytes, position));
        };
        return Candidate{zip::readUInt32(bytes, at), size(at + 4), size(at + 4 + sizeWidth)};
    };
    QList<Candidate> candidates;
    const bool hasSignature = zip::readUInt32(bytes, 0) == zip::dataDescriptorSignature;
    const bool signedFits = bytes.size() >= signedLength;
    if (hasSignature && signedFits) {
        candidates.append(candidateAt(4));
    }
    candidates.append(candidateAt(0));

    bool overflow = false;
    for (const Candidate &candidate : std::as_const(candidates)) {
        if (candidate.compressed > int64Max || candidate.uncompressed > int64Max) {
            overflow = true;
            continue;
        }
        if (candidate.crc == record.crc32 && candidate.compressed == std::uint64_t(record.compressedSize)
            && candidate.uncompressed == std::uint64_t(record.uncompressedSize)) {
            return;
        }
    }
    if (overflow) {
        refusePreflight(QStringLiteral("ZIP64 data descriptor metadata overflows."));
    }
    if (hasSignature && !signedFits) {
        refusePreflight(QStringLiteral("ZIP data descriptor is truncated."));
    }
    refusePreflight(QStringLiteral("ZIP data descriptor and central metadata differ."));
}


namespace {

// A read of a value beyond its buffer would be a fault of this reader, not of the archive;
// it still ends as a refusal.
template <typename Step>
auto mapRangeErrors(Step step)
{
    try {
        return step();
    } catch (const zip::ZipRangeError &) {
        throw UpdateFormatError(QStringLiteral("ZIP metadata contains an invalid range."));
    }
}

} // namespace

void ZipMetadataInspector::readDirectoryLocation()
{
    mapRangeErrors([this] { locateDirectory(); });
}

bool ZipMetadataInspector::readNextCentralHeader()
{
    return mapRangeErrors([this] { return readCentralHeader(); });
}

bool ZipMetadataInspector::validateNextLocalRecord()
{
    return mapRangeErrors([this] { return validateLocalRecord(); });
}

QString normalizeArchivePath(const QString &name)
{
    QString text = name;
    text.replace(u'\\', u'/');
    const bool absolute = text.startsWith(u'/') || (text.size() >= 2 && isAsciiLetter(text[0]) && text[1] == u':');
    QStringList segments;
    bool traverses = false;
    for (const QString &segment : text.split(u'/', Qt::SkipEmptyParts)) {
        if (segment == u".") {
            continue;
        }
        traverses = traverses || segment == u"..";
        segments.append(segment);
    }
    if (absolute || traverses) {
        throw UpdateFormatError(QStringLiteral("Unsafe update path: %1").arg(name));
    }
    return segments.join(u'/');
}

QList<ZipCentralRecord> preflightZipMetadata(QIODevice &archive, std::int64_t maxEntryBytes, std::int64_t maxTotalBytes,
                                             bool rejectSymlinks, std::int64_t maxEntries)
{
    ZipMetadataInspector inspector(archive, maxEntryBytes, maxTotalBytes, rejectSymlinks, maxEntries);
    inspector.readDirectoryLocation();
    while (inspector.readNextCentralHeader()) {
    }
    while (inspector.validateNextLocalRecord()) {
    }
    return inspector.takeRecords();
}

} // namespace qv::updrover

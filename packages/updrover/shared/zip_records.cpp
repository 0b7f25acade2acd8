#include "zip_records.h"

#include <QStringDecoder>

namespace qv::updrover::shared::zip {

namespace {

std::uint64_t readLittleEndian(QByteArrayView bytes, qsizetype offset, qsizetype width)
{
    if (offset < 0 || offset > bytes.size() || width > bytes.size() - offset) {
        throw ZipRangeError("ZIP value read outside its buffer");
    }
    std::uint64_t value = 0;
    for (qsizetype i = width - 1; i >= 0; --i) {
        value = (value << 8) | std::uint8_t(bytes[offset + i]);
    }
    return value;
}

} // namespace

std::uint16_t readUInt16(QByteArrayView bytes, qsizetype offset)
{
    return std::uint16_t(readLittleEndian(bytes, offset, 2));
}

std::uint32_t readUInt32(QByteArrayView bytes, qsizetype offset)
{
    return std::uint32_t(readLittleEndian(bytes, offset, 4));
}

std::uint64_t readUInt64(QByteArrayView bytes, qsizetype offset)
{
    return readLittleEndian(bytes, offset, 8);
}

std::optional<qsizetype> findEndRecord(QByteArrayView tail)
{
    for (qsizetype position = tail.size() - endRecordSize; position >= 0; --position) {
        if (readUInt32(tail, position) != endRecordSignature) {
            continue;
        }
        if (position + endRecordSize + readUInt16(tail, position + 20) == tail.size()) {
            return position;
        }
    }
    return std::nullopt;
}

EndRecord parseEndRecord(QByteArrayView bytes)
{
    EndRecord record;
    record.diskNumber = readUInt16(bytes, 4);
    record.centralDirectoryDisk = readUInt16(bytes, 6);
    record.entriesOnDisk = readUInt16(bytes, 8);
    record.totalEntries = readUInt16(bytes, 10);
    record.centralDirectorySize = readUInt32(bytes, 12);
    record.centralDirectoryOffset = readUInt32(bytes, 16);
    record.commentLength = readUInt16(bytes, 20);
    return record;
}

Zip64Locator parseZip64Locator(QByteArrayView bytes)
{
    Zip64Locator locator;
    locator.signature = readUInt32(bytes, 0);
    locator.recordDisk = readUInt32(bytes, 4);
    locator.recordOffset = readUInt64(bytes, 8);
    locator.totalDisks = readUInt32(bytes, 16);
    return locator;
}

Zip64EndRecord parseZip64EndRecord(QByteArrayView bytes)
{
    Zip64EndRecord record;
    record.signature = readUInt32(bytes, 0);
    record.recordSize = readUInt64(bytes, 4);
    record.diskNumber = readUInt32(bytes, 16);
    record.centralDirectoryDisk = readUInt32(bytes, 20);
    record.entriesOnDisk = readUInt64(bytes, 24);
    record.totalEntries = readUInt64(bytes, 32);
    record.centralDirectorySize = readUInt64(bytes, 40);
    record.centralDirectoryOffset = readUInt64(bytes, 48);
    return record;
}

CentralHeader parseCentralHeader(QByteArrayView bytes)
{
    CentralHeader header;
    header.signature = readUInt32(bytes, 0);
    header.versionMadeBy = readUInt16(bytes, 4);
    header.flags = readUInt16(bytes, 8);
    header.method = readUInt16(bytes, 10);
    header.crc32 = readUInt32(bytes, 16);
    header.compressedSize = readUInt32(bytes, 20);
    header.uncompressedSize = readUInt32(bytes, 24);
    header.nameLength = readUInt16(bytes, 28);
    header.extraLength = readUInt16(bytes, 30);
    header.commentLength = readUInt16(bytes, 32);
    header.diskStart = readUInt16(bytes, 34);
    header.externalAttributes = readUInt32(bytes, 38);
    header.localHeaderOffset = readUInt32(bytes, 42);
    return header;
}

LocalHeader parseLocalHeader(QByteArrayView bytes)
{
    LocalHeader header;
    header.signature = readUInt32(bytes, 0);
    header.flags = readUInt16(bytes, 6);
    header.method = readUInt16(bytes, 8);
    header.crc32 = readUInt32(bytes, 14);
    header.compressedSize = readUInt32(bytes, 18);
    header.uncompressedSize = readUInt32(bytes, 22);
    header.nameLength = readUInt16(bytes, 26);
    header.extraLength = readUInt16(bytes, 28);
    return header;
}

Zip64Block findZip64Block(QByteArrayView extra)
{
    qsizetype position = 0;
    while (position < extra.size()) {
        if (extra.size() - position < 4) {
            return {Zip64Block::Status::headerTruncated, {}};
        }
        const std::uint16_t id = readUInt16(extra, position);
        const qsizetype dataSize = readUInt16(extra, position + 2);
        const qsizetype dataStart = position + 4;
        if (dataSize > extra.size() - dataStart) {
            return {Zip64Block::Status::dataOverrun, {}};
        }
        if (id == zip64ExtraId) {
            return {Zip64Block::Status::found, extra.sliced(dataStart, dataSize)};
        }
        position = dataStart + dataSize;
    }
    return {Zip64Block::Status::absent, {}};
}

Zip64Values readZip64Values(QByteArrayView blockData, Zip64Wanted wanted)
{
    Zip64Values values;
    qsizetype position = 0;
    const auto take = [&](qsizetype width, Zip64Values::Field field) -> std::optional<std::uint64_t> {
        if (blockData.size() - position < width) {
            values.missing = field;
            return std::nullopt;
        }
        const std::uint64_t value = readLittleEndian(blockData, position, width);
        position += width;
        return value;
    };
    using Field = Zip64Values::Field;
    if (wanted.uncompressedSize) {
        const auto value = take(8, Field::uncompressedSize);
        if (!value) {
            return values;
        }
        values.uncompressedSize = *value;
    }
    if (wanted.compressedSize) {
        const auto value = take(8, Field::compressedSize);
        if (!value) {
            return values;
        }
        values.compressedSize = *value;
    }
    if (wanted.localHeaderOffset) {
        const auto value = take(8, Field::localHeaderOffset);
        if (!value) {
            return values;
        }
        values.localHeaderOffset = *value;
    }
    if (wanted.diskStart) {
        const auto value = take(4, Field::diskStart);
        if (!value) {
            return values;
        }
        values.diskStart = std::uint32_t(*value);
    }
    return values;
}

EntryKind entryKind(bool nameEndsWithSlash, std::uint8_t hostSystem, std::uint32_t externalAttributes)
{
    if (hostSystem == unixHost || hostSystem == macOSHost) {
        switch (unixFileType(externalAttributes)) {
        case 0:
            return nameEndsWithSlash ? EntryKind::directory : EntryKind::regular;
        case unixTypeDirectory:
            return EntryKind::directory;
        case unixTypeRegular:
            return EntryKind::regular;
        case unixTypeSymbolicLink:
            return EntryKind::symbolicLink;
        default:
            return EntryKind::special;
        }
    }
    // MS-DOS attributes: 0x10 marks a directory.
    return nameEndsWithSlash || (externalAttributes & 0x10) ? EntryKind::directory : EntryKind::regular;
}

std::optional<QString> decodeStrictUtf8(QByteArrayView bytes)
{
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size;) {
        const auto lead = std::uint8_t(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        qsizetype length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80; // overlong
            high = lead == 0xED ? 0x9F : 0xBF; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80; // overlong
            high = lead == 0xF4 ? 0x8F : 0xBF; // above U+10FFFF
        } else {
            return std::nullopt;
        }
        if (size - i < length) {
            return std::nullopt;
        }
        const auto second = std::uint8_t(bytes[i + 1]);
        if (second < low || second > high) {
            return std::nullopt;
        }
        for (qsizetype k = 2; k < length; ++k) {
            const auto next = std::uint8_t(bytes[i + k]);
            if (next < 0x80 || next > 0xBF) {
                return std::nullopt;
            }
        }
        i += length;
    }
    // Unlike QString::fromUtf8, keeps a leading byte-order mark: it is part of the name.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

PositionedRead readAt(QIODevice &device, std::uint64_t offset, qint64 count)
{
    const qint64 size = device.size();
    if (count < 0 || offset > std::uint64_t(size) || std::uint64_t(count) > std::uint64_t(size) - offset) {
        return {PositionedRead::Status::shortRead, {}, {}};
    }
    PositionedRead result;
    if (count == 0) {
        return result;
    }
    if (!device.seek(qint64(offset))) {
        return {PositionedRead::Status::failed, {}, device.errorString()};
    }
    result.bytes.resize(count);
    qint64 total = 0;
    while (total < count) {
        const qint64 got = device.read(result.bytes.data() + total, count - total);
        if (got < 0) {
            return {PositionedRead::Status::failed, {}, device.errorString()};
        }
        if (got == 0) {
            result.bytes.truncate(total);
            result.status = PositionedRead::Status::shortRead;
            return result;
        }
        total += got;
    }
    return result;
}

} // namespace qv::updrover::shared::zip

#pragma once

#include "runtime/core/error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QIODevice>
#include <QString>

#include <cstdint>
#include <optional>

// The byte layout of ZIP metadata, read identically by the app's preflight and the
// native kit's central-directory check. Everything here is positioned and bounds-checked;
// the checks and their messages belong to each side.
namespace qv::updrover::shared::zip {

inline constexpr std::uint32_t endRecordSignature = 0x06054b50;
inline constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t zip64EndRecordSignature = 0x06064b50;
inline constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t localHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t dataDescriptorSignature = 0x08074b50;

inline constexpr qsizetype endRecordSize = 22;
inline constexpr qsizetype zip64LocatorSize = 20;
inline constexpr qsizetype zip64EndRecordSize = 56;
inline constexpr qsizetype centralHeaderSize = 46;
inline constexpr qsizetype localHeaderSize = 30;
// The end record with the longest comment a 16-bit length allows.
inline constexpr qint64 endRecordSearchBytes = 65535 + endRecordSize;

inline constexpr std::uint32_t sentinel32 = 0xFFFFFFFF;
inline constexpr std::uint16_t sentinel16 = 0xFFFF;
inline constexpr std::uint16_t zip64ExtraId = 0x0001;

inline constexpr std::uint16_t encryptedFlag = 0x0001;
inline constexpr std::uint16_t dataDescriptorFlag = 0x0008;
inline constexpr std::uint16_t utf8NameFlag = 0x0800;

// Hosts that keep a Unix mode in the high 16 bits of the external attributes.
inline constexpr std::uint8_t unixHost = 3;
inline constexpr std::uint8_t macOSHost = 19;

// A read of a value that the bytes do not hold.
class ZipRangeError : public Error {
public:
    using Error::Error;
};

// Little-endian values at `offset`; ZipRangeError when they run past the bytes.
std::uint16_t readUInt16(QByteArrayView bytes, qsizetype offset);
std::uint32_t readUInt32(QByteArrayView bytes, qsizetype offset);
std::uint64_t readUInt64(QByteArrayView bytes, qsizetype offset);

// The position, within `tail` (the last bytes of the archive), of the end record whose
// comment ends exactly where the tail ends. Scans backwards from the last position where a
// record fits, so a signature inside the comment is tried first and only taken when its
// own comment length happens to reach the end.
std::optional<qsizetype> findEndRecord(QByteArrayView tail);

struct EndRecord {
    std::uint16_t diskNumber = 0;
    std::uint16_t centralDirectoryDisk = 0;
    std::uint16_t entriesOnDisk = 0;
    std::uint16_t totalEntries = 0;
    std::uint32_t centralDirectorySize = 0;
    std::uint32_t centralDirectoryOffset = 0;
    std::uint16_t commentLength = 0;

    bool selectsZip64() const
    {
        return totalEntries == sentinel16 || centralDirectorySize == sentinel32 || centralDirectoryOffset == sentinel32;
    }
};
EndRecord parseEndRecord(QByteArrayView bytes);

struct Zip64Locator {
    std::uint32_t signature = 0;
    std::uint32_t recordDisk = 0;
    std::uint64_t recordOffset = 0;
    std::uint32_t totalDisks = 0;

    bool isSingleDisk() const { return signature == zip64LocatorSignature && recordDisk == 0 && totalDisks == 1; }
};
Zip64Locator parseZip64Locator(QByteArrayView bytes);

struct Zip64EndRecord {
    std::uint32_t signature = 0;
    std::uint64_t recordSize = 0;
    std::uint32_t diskNumber = 0;
    std::uint32_t centralDirectoryDisk = 0;
    std::uint64_t entriesOnDisk = 0;
    std::uint64_t totalEntries = 0;
    std::uint64_t centralDirectorySize = 0;
    std::uint64_t centralDirectoryOffset = 0;
};
Zip64EndRecord parseZip64EndRecord(QByteArrayView bytes);

struct CentralHeader {
    std::uint32_t signature = 0;
    std::uint16_t versionMadeBy = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint16_t nameLength = 0;
    std::uint16_t extraLength = 0;
    std::uint16_t commentLength = 0;
    std::uint16_t diskStart = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t localHeaderOffset = 0;

    std::uint8_t hostSystem() const { return std::uint8_t(versionMadeBy >> 8); }
    qint64 variableLength() const { return qint64(nameLength) + extraLength + commentLength; }
};
CentralHeader parseCentralHeader(QByteArrayView bytes);

struct LocalHeader {
    std::uint32_t signature = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint16_t nameLength = 0;
    std::uint16_t extraLength = 0;
};
LocalHeader parseLocalHeader(QByteArrayView bytes);

// The first ZIP64 block of an extra field.
struct Zip64Block {
    enum class Status {
        found,
        // The walk reached the end of the field without one.
        absent,
        // 1 to 3 bytes were left where a block header (4 bytes) was due.
        headerTruncated,
        // A block's data runs past the end of the field.
        dataOverrun,
    };
    Status status = Status::absent;
    QByteArrayView data;
};
Zip64Block findZip64Block(QByteArrayView extra);

// Which values a ZIP64 block must hold: each field that reads its sentinel.
struct Zip64Wanted {
    bool uncompressedSize = false;
    bool compressedSize = false;
    bool localHeaderOffset = false;
    bool diskStart = false;

    bool any() const { return uncompressedSize || compressedSize || localHeaderOffset || diskStart; }
};

// The wanted values in their fixed order (uncompressed size, compressed size, local
// header offset as 8 bytes each, starting disk as 4); `missing` names the first wanted
// value the block is too short for.
struct Zip64Values {
    enum class Field { none, uncompressedSize, compressedSize, localHeaderOffset, diskStart };
    std::uint64_t uncompressedSize = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t localHeaderOffset = 0;
    std::uint32_t diskStart = 0;
    Field missing = Field::none;
};
Zip64Values readZip64Values(QByteArrayView blockData, Zip64Wanted wanted);

// The Unix file type bits (0xF000 mask) of the external attributes.
inline std::uint32_t unixFileType(std::uint32_t externalAttributes) { return (externalAttributes >> 16) & 0xF000; }
// The permission bits (rwx for owner, group, others) of the external attributes.
inline std::uint32_t unixPermissions(std::uint32_t externalAttributes) { return (externalAttributes >> 16) & 0777; }

inline constexpr std::uint32_t unixTypeDirectory = 0x4000;
inline constexpr std::uint32_t unixTypeRegular = 0x8000;
inline constexpr std::uint32_t unixTypeSymbolicLink = 0xA000;

enum class EntryKind { regular, directory, symbolicLink, special };

// What an entry is from its host and external attributes. Hosts that store a Unix mode
// (Unix, macOS) are read by their file type; others only know "directory" by a trailing
// slash or the MS-DOS directory bit.
EntryKind entryKind(bool nameEndsWithSlash, std::uint8_t hostSystem, std::uint32_t externalAttributes);

// The text of UTF-8 bytes, or none for anything but well-formed UTF-8 (overlong forms,
// surrogates, code points above U+10FFFF and cut sequences are refused). A leading
// byte-order mark is kept as a character.
std::optional<QString> decodeStrictUtf8(QByteArrayView bytes);

// A positioned read of exactly `count` bytes, or why it could not be.
struct PositionedRead {
    enum class Status { ok, shortRead, failed };
    Status status = Status::ok;
    QByteArray bytes;
    // The device's error text when the read failed.
    QString error;
};
// Offsets beyond what the device can seek to read short, like offsets past its end.
PositionedRead readAt(QIODevice &device, std::uint64_t offset, qint64 count);

} // namespace qv::updrover::shared::zip

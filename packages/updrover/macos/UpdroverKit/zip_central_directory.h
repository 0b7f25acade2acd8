#pragma once

#include "packages/updrover/macos/UpdroverKit/runtime_archive_limits.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QIODevice>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

// The kit's own reading of a ZIP artifact's central directory and local headers, done
// before the system tool unpacks anything into a stage. Nothing is decompressed; only a
// symbolic link's stored target is read. Refusals are RuntimeError outcome unsafeArchive;
// file-system failures are RuntimeFileError, passed on unchanged.
namespace qv::updroverkit {

enum class ZipCentralEntryType { regular, directory, symbolicLink, linkOrSpecial };

// One central-directory record as the reader accepted it.
struct ZipCentralEntry {
    // The name exactly as stored, decoded as UTF-8, not normalised.
    QString path;
    // The declared size after ZIP64 resolution.
    std::uint64_t uncompressedSize = 0;
    ZipCentralEntryType type = ZipCentralEntryType::regular;
    // The stored target, for symbolic links only.
    std::optional<QString> symbolicLinkTarget;

    friend bool operator==(const ZipCentralEntry &, const ZipCentralEntry &) = default;
};

struct Zip64CentralValues {
    std::uint64_t uncompressedSize = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t localHeaderOffset = 0;
    std::uint32_t diskNumber = 0;

    friend bool operator==(const Zip64CentralValues &, const Zip64CentralValues &) = default;
};

// Refuses the archive unless every entry is a regular file, a directory or a link to a
// normalised relative path, no two entries collide on a case- and composition-insensitive
// volume, and the declared sizes stay within the limits. A limit below 1 is RuntimeError
// invalidConfiguration "Archive limits must be positive." before the archive is opened.
void preflightZip(const QUrl &archive, const RuntimeArchiveLimits &limits);
// The same over an open, seekable device.
void preflightZip(QIODevice &archive, const RuntimeArchiveLimits &limits);

// The records in central-directory order. The file's size comes from its attributes.
QList<ZipCentralEntry> readZipCentralDirectory(const QUrl &archive, std::uint64_t maximumEntries);
QList<ZipCentralEntry> readZipCentralDirectory(QIODevice &archive, std::uint64_t maximumEntries);

// The four values widened, the sentinel ones taken from the first ZIP64 block.
Zip64CentralValues resolveZip64CentralValues(QByteArrayView extraField, std::uint32_t uncompressed32,
                                             std::uint32_t compressed32, std::uint32_t localOffset32,
                                             std::uint16_t diskStart16);

ZipCentralEntryType zipEntryType(const QString &path, std::uint8_t hostSystem, std::uint32_t externalAttributes);

// The relative path an entry name or link target stands for: backslashes become slashes,
// empty and "." components vanish; empty, NUL, absolute, ".." and drive forms are refused.
QString normalizeSafeArchivePath(const QString &path);

// Records `path` in `entries` (path to whether it is a directory), refusing a duplicate
// and a file that is also a directory of another entry's path.
void checkArchiveConflict(const QString &path, bool isDirectory, QMap<QString, bool> &entries);

// Exactly `count` bytes at `offset`, else "ZIP structure is truncated.".
QByteArray readZipBytes(QIODevice &handle, std::uint64_t offset, qint64 count);

std::uint32_t zipUInt32(QByteArrayView bytes, qsizetype offset);

} // namespace qv::updroverkit

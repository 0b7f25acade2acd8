#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>

#include <cstdint>

namespace qv::updrover {

// One central-directory entry as the preflight accepted it, sizes and offset after ZIP64
// substitution. The extraction matches the decoder's entries against these.
struct ZipCentralRecord {
    std::int64_t localHeaderOffset = 0;
    std::uint16_t flags = 0;
    std::uint16_t compressionMethod = 0;
    std::uint32_t crc32 = 0;
    std::int64_t compressedSize = 0;
    std::int64_t uncompressedSize = 0;
    QByteArray rawName;
    // Either size came from the ZIP64 extra field (the data descriptor then has 8-byte sizes).
    bool sizesFromZip64 = false;
    // The name decoded as stored and as normalizeArchivePath gave it.
    QString name;
    QString normalizedName;
    std::uint8_t hostSystem = 0;
    std::uint32_t externalAttributes = 0;
};

inline constexpr std::int64_t zipPreflightEntryLimit = 100000;

// The relative path an entry name stands for: backslashes become slashes, empty and "."
// segments vanish. A ".." segment, a leading slash or a drive letter is UpdateFormatError
// "Unsafe update path: {name}". The result may be empty.
QString normalizeArchivePath(const QString &name);

// Reads only the ZIP metadata (end records, every central and local header, data
// descriptors) and refuses archives that are ambiguous, inconsistent, multi-disk, beyond
// the limits or that name unsafe paths. Every refusal is UpdateFormatError; nothing is
// decompressed. The device must be open for reading and seekable.
QList<ZipCentralRecord> preflightZipMetadata(QIODevice &archive, std::int64_t maxEntryBytes, std::int64_t maxTotalBytes,
                                             bool rejectSymlinks, std::int64_t maxEntries = zipPreflightEntryLimit);

// preflightZipMetadata over a file, yielding to the event loop between batches of
// headers so archives of many entries do not stall the UI. The file is closed on every exit.
QCoro::Task<QList<ZipCentralRecord>> preflightZipArchive(QString file, std::int64_t maxEntryBytes,
                                                         std::int64_t maxTotalBytes, bool rejectSymlinks,
                                                         std::int64_t maxEntries = zipPreflightEntryLimit);

} // namespace qv::updrover

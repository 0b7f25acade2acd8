#pragma once

#include "packages/updrover/src/io/zip_preflight.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>

#include <cstdint>

namespace qv::updrover {

// The preflight as resumable steps (the directory location, one central header at a
// time, then one local record at a time), so an asynchronous caller can yield between
// them. Every refusal is UpdateFormatError.
class ZipMetadataInspector {
public:
    ZipMetadataInspector(QIODevice &archive, std::int64_t maxEntryBytes, std::int64_t maxTotalBytes,
                         bool rejectSymlinks, std::int64_t maxEntries)
        : _archive(archive),
          _maxEntryBytes(maxEntryBytes),
          _maxTotalBytes(maxTotalBytes),
          _rejectSymlinks(rejectSymlinks),
          _maxEntries(maxEntries)
    {
    }

    void readDirectoryLocation();
    // False once every central header is read and the directory's size checked.
    bool readNextCentralHeader();
    // False once every local record is validated.
    bool validateNextLocalRecord();

    QList<ZipCentralRecord> takeRecords() { return std::move(_records); }

private:
    void locateDirectory();
    bool readCentralHeader();
    bool validateLocalRecord();
    QByteArray read(std::int64_t offset, std::int64_t length);
    void validateDataDescriptor(const ZipCentralRecord &record, std::int64_t dataEnd, std::int64_t boundary);

    QIODevice &_archive;
    const std::int64_t _maxEntryBytes;
    const std::int64_t _maxTotalBytes;
    const bool _rejectSymlinks;
    const std::int64_t _maxEntries;

    std::int64_t _entryCount = 0;
    std::int64_t _directoryOffset = 0;
    std::int64_t _directoryEnd = 0;
    std::int64_t _position = 0;
    std::int64_t _totalBytes = 0;
    QList<ZipCentralRecord> _records;
    // Records in local-header order, filled once the central directory is read.
    QList<const ZipCentralRecord *> _byOffset;
    qsizetype _nextLocal = 0;
};

} // namespace qv::updrover

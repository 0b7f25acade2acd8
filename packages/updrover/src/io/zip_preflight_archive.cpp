#include "packages/updrover/src/core/update_errors.h"
#include "packages/updrover/src/io/zip_metadata_inspector.h"
#include "packages/updrover/src/io/zip_preflight.h"
#include "runtime/core/later_turn.h"

#include <QFile>

namespace qv::updrover {

namespace {

// Headers read between two event-loop turns.
constexpr int headersPerTurn = 512;

} // namespace

QCoro::Task<QList<ZipCentralRecord>> preflightZipArchive(QString file, std::int64_t maxEntryBytes,
                                                         std::int64_t maxTotalBytes, bool rejectSymlinks,
                                                         std::int64_t maxEntries)
{
    QFile archive(file);
    if (!archive.open(QIODevice::ReadOnly)) {
        throw UpdateFormatError(QStringLiteral("Unable to read ZIP metadata: %1").arg(archive.errorString()));
    }
    ZipMetadataInspector inspector(archive, maxEntryBytes, maxTotalBytes, rejectSymlinks, maxEntries);
    inspector.readDirectoryLocation();
    for (int read = 1; inspector.readNextCentralHeader(); ++read) {
        if (read % headersPerTurn == 0) {
            co_await laterTurn();
        }
    }
    for (int read = 1; inspector.validateNextLocalRecord(); ++read) {
        if (read % headersPerTurn == 0) {
            co_await laterTurn();
        }
    }
    co_return inspector.takeRecords();
}

} // namespace qv::updrover

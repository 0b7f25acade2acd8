#pragma once

#include "packages/updrover/src/core/tool_process_runner.h"
#include "packages/updrover/src/io/zip_preflight.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>

#include <cstdint>

namespace qv::updrover {

// Unpacks a ZIP artifact only after its metadata and its decoded entries passed every
// check, and never writes outside the destination or through a link.
class SafeZipExtractor {
public:
    static constexpr std::int64_t defaultMaxEntries = 100000;
    static constexpr std::int64_t defaultMaxTotalBytes = 8589934592; // 8 GiB
    static constexpr std::int64_t defaultMaxEntryBytes = 4294967296; // 4 GiB

    explicit SafeZipExtractor(std::int64_t maxEntries = defaultMaxEntries,
                              std::int64_t maxTotalBytes = defaultMaxTotalBytes,
                              std::int64_t maxEntryBytes = defaultMaxEntryBytes)
        : _maxEntries(maxEntries), _maxTotalBytes(maxTotalBytes), _maxEntryBytes(maxEntryBytes)
    {
    }

    std::int64_t maxEntries() const { return _maxEntries; }
    std::int64_t maxTotalBytes() const { return _maxTotalBytes; }
    std::int64_t maxEntryBytes() const { return _maxEntryBytes; }

    // preflightZipArchive with this extractor's limits.
    QCoro::Task<QList<ZipCentralRecord>> preflight(QString file, bool rejectSymlinks = false) const;

    // Unpacks into a temporary directory beside the destination with bounded output,
    // applies the entries' modes and merges the result into the destination. For every
    // platform but macOS (an empty platform counts as macOS), whose bundles go through
    // extractWithDitto. Refusals are UpdateFormatError before anything is written;
    // the temporary directory is removed on every exit.
    QCoro::Task<void> extract(QString file, QString destination, QString platform) const;

    // The macOS path: the preflight with links allowed (bundles contain them), the check
    // of the decoded entries (reserved names, entries or links leading out of the
    // destination, entries written through a link), then "/usr/bin/ditto" into the
    // destination through the runner.
    QCoro::Task<void> extractWithDitto(QString file, QString destination, ToolProcessRunner &runner) const;

    // What "ditto -x -k" does with a macOS app ZIP, on a system without it: the same
    // preflight and decoded checks as extractWithDitto (links allowed, none leading out of
    // the destination or written through), then the entries, their modes and their links
    // unpacked into a temporary directory beside the destination and merged into it.
    // Refusals are UpdateFormatError before anything is written.
    QCoro::Task<void> extractMacOSBundle(QString file, QString destination) const;

private:
    std::int64_t _maxEntries;
    std::int64_t _maxTotalBytes;
    std::int64_t _maxEntryBytes;
};

// Runs "/usr/bin/ditto" "-x" "-k" {zip} {destination}; a non-zero exit is UpdateProcessError.
QCoro::Task<void> runDittoExtractZip(ToolProcessRunner &runner, QString zipPath, QString destinationPath);

// Where a ZIP artifact's application bundle lands in the stage: {stage root}/{appName}.
// The name comes from the release descriptor, so anything but one plain path segment
// ending in ".app" is UpdateFormatError "release.json appName must be a simple .app name.".
QString stagedMacOSAppPath(const QString &stageRoot, const QString &appName);

} // namespace qv::updrover

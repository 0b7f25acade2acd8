#pragma once

#include "packages/updrover/src/io/update_transport.h"
#include "runtime/async/clock.h"

#include <chrono>

namespace qv::updrover {

// Copies a local file ("file" URLs) under the same bound and part-file rule as a
// download, a piece per event-loop turn so a large file does not stall the loop.
class FileUpdateTransport : public UpdateTransport {
public:
    // The copy gives up after this long on the clock: a year, so in practice only a
    // source that never ends.
    static constexpr std::chrono::seconds copyTimeLimit{31536000};
    static constexpr qint64 pieceBytes = qint64(1) << 20;

    explicit FileUpdateTransport(Clock &clock) : _clock(clock) {}

    QCoro::Task<void> downloadBounded(QUrl url, QString destination, std::int64_t maximumBytes,
                                      UpdateDownloadProgress onProgress = {}) override;

private:
    Clock &_clock;
};

} // namespace qv::updrover

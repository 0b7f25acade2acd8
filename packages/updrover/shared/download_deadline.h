#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace qv::updrover::shared {

// The whole time one download may take, every attempt, pause and redirect included:
// `base` plus one second for every `bytesPerSecond` bytes the download may hold. It
// stands beside the inactivity time-out, so that a server which keeps a reply alive with
// a byte now and then cannot hold a download for ever either.
struct DownloadDeadlinePolicy {
    std::chrono::seconds base{300};
    std::int64_t bytesPerSecond = 64 * 1024;

    std::chrono::seconds allowedFor(std::int64_t maximumBytes) const
    {
        const std::int64_t rate = std::max<std::int64_t>(bytesPerSecond, 1);
        return base + std::chrono::seconds(std::max<std::int64_t>(maximumBytes, 0) / rate);
    }
};

} // namespace qv::updrover::shared

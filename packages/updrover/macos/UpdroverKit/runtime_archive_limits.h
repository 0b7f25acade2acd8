#pragma once

#include <cstdint>

namespace qv::updroverkit {

class RuntimeConfiguration;

// The bounds a ZIP artifact must stay within before the system tool may unpack it.
struct RuntimeArchiveLimits {
    // The largest number of entries an archive may declare.
    std::int64_t maximumArchiveEntries = 0;
    // The largest sum of the declared uncompressed sizes of all entries.
    std::int64_t maximumUncompressedBytes = 0;
    // The largest declared uncompressed size of one entry.
    std::int64_t maximumSingleEntryBytes = 0;

    RuntimeArchiveLimits(std::int64_t maximumArchiveEntries, std::int64_t maximumUncompressedBytes,
                         std::int64_t maximumSingleEntryBytes)
        : maximumArchiveEntries(maximumArchiveEntries),
          maximumUncompressedBytes(maximumUncompressedBytes),
          maximumSingleEntryBytes(maximumSingleEntryBytes)
    {
    }

    // The configuration's fields of the same names.
    explicit RuntimeArchiveLimits(const RuntimeConfiguration &configuration);

    friend bool operator==(const RuntimeArchiveLimits &, const RuntimeArchiveLimits &) = default;
};

} // namespace qv::updroverkit

#include "runtime_archive_limits.h"

#include "runtime_configuration.h"

namespace qv::updroverkit {

RuntimeArchiveLimits::RuntimeArchiveLimits(const RuntimeConfiguration &configuration)
    : RuntimeArchiveLimits(configuration.maximumArchiveEntries(), configuration.maximumUncompressedBytes(),
                           configuration.maximumSingleEntryBytes())
{
}

} // namespace qv::updroverkit

#pragma once

#include "packages/updrover/src/io/safe_zip_extractor.h"

namespace qv::platform {
class SimulatedSystemTools;
}

namespace qv::updrover {

// "/usr/bin/ditto" for a system that lacks it, as a standing behaviour of the simulated
// tools: "ditto -x -k {zip} {destination}" really unpacks the archive with
// `extractor`'s extractMacOSBundle, so a macOS app ZIP is refused or unpacked by the same
// checks as before the tool runs. A refusal exits with status 1 and the reason on standard
// error, as ditto does; any other use of the tool exits with status 2.
void installSimulatedDitto(platform::SimulatedSystemTools &tools, SafeZipExtractor extractor = SafeZipExtractor());

} // namespace qv::updrover

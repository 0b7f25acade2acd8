#pragma once

#include "packages/updrover/shared/stage_provenance_core.h"

namespace qv::updroverkit {

// One object of a stage's inventory as its provenance marker records it: `path`
// (relative to the stage root, "/"-separated), `kind` ("file", "directory" or
// "symlink"), `length` (a file's size in bytes, else 0), `sha256` (a file's digest text)
// and `target` (a link's target text). The app writes the same model, so both sides
// share it.
using StageProvenanceEntry = updrover::shared::StageProvenanceEntry;

} // namespace qv::updroverkit

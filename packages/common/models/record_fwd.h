#pragma once

// What a record header needs: the JSON type by name and the helper that walks fields.
#include "packages/common/models/json_fwd.h"

namespace qv::records {
struct RecordAccess;
} // namespace qv::records

#pragma once

// Records only name the JSON type in their headers; their sources include runtime/core/json.h.
#include <nlohmann/json_fwd.hpp>

namespace qv {
using Json = nlohmann::ordered_json;
} // namespace qv

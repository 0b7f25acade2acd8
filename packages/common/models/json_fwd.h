#pragma once

// Records only name the JSON type in their headers; their sources include runtime/core/json.h.
#include "runtime/core/json_fwd.h"

#pragma once

// All JSON in quorvane goes through qv::Json, nlohmann's ordered variant. This is the
// full header, for sources that build, read or print JSON; headers that only name the
// type include runtime/core/json_fwd.h instead.
#include "runtime/core/json_fwd.h"

#include <nlohmann/json.hpp>

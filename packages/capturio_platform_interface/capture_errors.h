#pragma once

#include "runtime/core/error.h"

namespace qv {

// A map from the native capture end holds a value of the wrong type, lacks a required
// value, or names a member that does not exist; nothing is built from it.
class CaptureMapError : public Error {
public:
    using Error::Error;
};

} // namespace qv

#pragma once

#include "runtime/core/error.h"

namespace qv {

// An operation that the object's current state does not allow
// (adding to a closed stream, a second listener, emitting after close).
class StateError : public Error {
public:
    using Error::Error;
};

} // namespace qv

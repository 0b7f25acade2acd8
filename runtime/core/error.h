#pragma once

#include <stdexcept>

namespace qv {

// Root of quorvane's own exceptions. Each area derives a small hierarchy from it;
// messages are fixed English sentences shown in logs, never to users directly.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace qv

#pragma once

namespace qv {

// Progress of one load or save inside a state holder.
enum class AsyncCommandStatus {
    initial,
    running,
    completed,
    error,
};

} // namespace qv

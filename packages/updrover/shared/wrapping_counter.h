#pragma once

#include <cstdint>
#include <limits>

namespace qv::updrover::shared {

// Binds a result to its origin (generations, stage attempts, hand-off tokens): starts
// at 0, and next() never gives 0, so a value of 0 always means "none issued yet"; after
// the largest value it continues at 1.
class WrappingCounter {
public:
    explicit WrappingCounter(std::uint64_t start = 0) : _value(start) {}

    std::uint64_t current() const { return _value; }

    std::uint64_t next()
    {
        _value = _value == std::numeric_limits<std::uint64_t>::max() ? 1 : _value + 1;
        return _value;
    }

private:
    std::uint64_t _value;
};

} // namespace qv::updrover::shared

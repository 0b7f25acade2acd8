#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace qv {

// Whole seconds since 1970-01-01T00:00:00Z, as the back end's timestamp fields carry them.
struct Timestamp {
    std::int64_t seconds = 0;

    // The instant's milliseconds divided by 1000, rounded to the nearest second (halves away from zero).
    static constexpr Timestamp fromTimePoint(std::chrono::system_clock::time_point instant)
    {
        const auto millis = std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
        return Timestamp{millis >= 0 ? (millis + 500) / 1000 : -((-millis + 500) / 1000)};
    }

    std::chrono::system_clock::time_point toTimePoint() const
    {
        return std::chrono::system_clock::time_point{std::chrono::seconds{seconds}};
    }

    Timestamp plusSeconds(std::int64_t delta) const { return Timestamp{seconds + delta}; }

    friend constexpr auto operator<=>(const Timestamp &, const Timestamp &) = default;
};

} // namespace qv

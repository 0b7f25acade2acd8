#pragma once

#include <QString>

#include <array>
#include <cstdint>

namespace qv {

// Random (version 4) UUIDs in lower case, from the system's secure random source.
class UuidV4 {
public:
    static QString generate();
    // The text of 16 random bytes once the version and variant bits are set.
    static QString fromBytes(std::array<std::uint8_t, 16> bytes);
};

} // namespace qv

#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>

namespace qv::updrover::shared {

// Lower-case version-4 UUID text of 16 bytes: byte 6 gets version 4, byte 8 the RFC
// variant, every byte two hexadecimal digits, grouped 8-4-4-4-12.
QString uuidV4TextFromBytes(std::array<std::uint8_t, 16> bytes);

// Transaction ids and stage nonces: 16 bytes from the system's secure random source.
QString newUuidV4Text();

// True for lower-case version-4 UUID text with the RFC variant and nothing around it.
bool isUuidV4Text(QStringView text);

} // namespace qv::updrover::shared

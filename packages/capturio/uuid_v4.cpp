#include "uuid_v4.h"

#include <QRandomGenerator>

namespace qv {

QString UuidV4::generate()
{
    std::array<std::uint8_t, 16> bytes{};
    for (std::uint8_t &byte : bytes) {
        byte = std::uint8_t(QRandomGenerator::system()->bounded(256));
    }
    return fromBytes(bytes);
}

QString UuidV4::fromBytes(std::array<std::uint8_t, 16> bytes)
{
    bytes[6] = std::uint8_t((bytes[6] & 0x0F) | 0x40);
    bytes[8] = std::uint8_t((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    QString text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.append(QLatin1Char('-'));
        }
        text.append(QLatin1Char(digits[bytes[size_t(i)] >> 4]));
        text.append(QLatin1Char(digits[bytes[size_t(i)] & 0x0F]));
    }
    return text;
}

} // namespace qv

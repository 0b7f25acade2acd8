#include "uuid_v4.h"

#include <sodium.h>

#include "runtime/core/error.h"

namespace qv::updrover::shared {

namespace {

bool isLowerHex(char16_t u) { return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f'); }

} // namespace

QString uuidV4TextFromBytes(std::array<std::uint8_t, 16> bytes)
{
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    static constexpr char digits[] = "0123456789abcdef";
    QString text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.append(u'-');
        }
        text.append(QChar(digits[bytes[i] >> 4]));
        text.append(QChar(digits[bytes[i] & 0xF]));
    }
    return text;
}

QString newUuidV4Text()
{
    if (sodium_init() < 0) {
        throw Error("The secure random source is unavailable.");
    }
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return uuidV4TextFromBytes(bytes);
}

bool isUuidV4Text(QStringView text)
{
    if (text.size() != 36) {
        return false;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (u != u'-') {
                return false;
            }
        } else if (!isLowerHex(u)) {
            return false;
        }
    }
    const char16_t variant = text[19].unicode();
    return text[14] == u'4' && (variant == u'8' || variant == u'9' || variant == u'a' || variant == u'b');
}

} // namespace qv::updrover::shared

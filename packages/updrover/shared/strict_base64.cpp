#include "strict_base64.h"

#include <sodium.h>

#include <QString>

namespace qv::updrover::shared {

std::optional<QByteArray> decodeStrictBase64(QByteArrayView text)
{
    QByteArray out(text.size() / 4 * 3 + 3, Qt::Uninitialized);
    std::size_t length = 0;
    const char *end = nullptr;
    // No ignored characters, and the decoder must consume every byte: libsodium stops
    // quietly at the first character it cannot use when asked where it ended.
    const int status = sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), text.data(),
                                         text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL);
    if (status != 0 || end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.truncate(qsizetype(length));
    return out;
}

std::optional<QByteArray> decodeStrictBase64(QStringView text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7F) {
            return std::nullopt;
        }
    }
    return decodeStrictBase64(QByteArrayView(text.toLatin1()));
}

} // namespace qv::updrover::shared

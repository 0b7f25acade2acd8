#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>

#include <optional>

namespace qv::updrover::shared {

// Standard-alphabet base64 with its "=" padding, decoded only when the whole text is
// exactly that: no white space, no missing or extra padding, no stray characters and
// no set bits left over in the last character. Nothing for anything else.
std::optional<QByteArray> decodeStrictBase64(QByteArrayView text);
std::optional<QByteArray> decodeStrictBase64(QStringView text);

} // namespace qv::updrover::shared

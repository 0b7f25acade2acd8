#pragma once

#include <QByteArrayView>

namespace qv::updrover::shared {

inline constexpr qsizetype ed25519PublicKeyBytes = 32;
inline constexpr qsizetype ed25519SignatureBytes = 64;

// Pure Ed25519 (RFC 8032) over the message bytes. False for a signature that is not
// 64 bytes, a key that is not 32 bytes, or a signature that does not hold.
bool verifyEd25519(QByteArrayView signature, QByteArrayView message, QByteArrayView publicKey);

} // namespace qv::updrover::shared

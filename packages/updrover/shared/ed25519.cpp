#include "ed25519.h"

#include <sodium.h>

namespace qv::updrover::shared {

bool verifyEd25519(QByteArrayView signature, QByteArrayView message, QByteArrayView publicKey)
{
    static_assert(ed25519PublicKeyBytes == crypto_sign_PUBLICKEYBYTES && ed25519SignatureBytes == crypto_sign_BYTES);
    if (signature.size() != ed25519SignatureBytes || publicKey.size() != ed25519PublicKeyBytes) {
        return false;
    }
    // sodium_init is idempotent and thread-safe; it picks the fastest implementation.
    if (sodium_init() < 0) {
        return false;
    }
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.data()),
                                       reinterpret_cast<const unsigned char *>(message.data()),
                                       static_cast<unsigned long long>(message.size()),
                                       reinterpret_cast<const unsigned char *>(publicKey.data()))
        == 0;
}

} // namespace qv::updrover::shared

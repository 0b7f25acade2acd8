#include "release_signature_verifiers.h"

#include "packages/updrover/shared/ed25519.h"
#include "packages/updrover/shared/strict_base64.h"

namespace qv::updrover {

namespace {

// Shared by both checks. The index check also names the key length; for normalised
// keys that test cannot fail, and verifyEd25519 refuses any other length regardless.
bool verifyRelease(const ReleasePublicKeys &keys, const std::optional<ReleaseSignature> &signature,
                   QByteArrayView signedBytes)
{
    if (!signature || signature->algorithm != u"ed25519") {
        return false;
    }
    const QString keyId = signature->publicKeyId.trimmed();
    const QString value = signature->value.trimmed();
    if (keyId.isEmpty() || value.isEmpty()) {
        return false;
    }
    const auto keyText = keys.keyText(keyId);
    if (!keyText || keyText->isEmpty()) {
        return false;
    }
    const auto key = shared::decodeStrictBase64(QStringView(*keyText));
    const auto signatureBytes = shared::decodeStrictBase64(QStringView(value));
    if (!key || !signatureBytes || key->size() != shared::ed25519PublicKeyBytes
        || signatureBytes->size() != shared::ed25519SignatureBytes) {
        return false;
    }
    return shared::verifyEd25519(*signatureBytes, signedBytes, *key);
}

} // namespace

bool Ed25519ReleaseIndexSignatureVerifier::verifySignedBytes(const std::optional<ReleaseSignature> &signature,
                                                             QByteArrayView signedBytes) const
{
    return verifyRelease(_keys, signature, signedBytes);
}

bool Ed25519ReleaseSignatureVerifier::verifySignedBytes(const std::optional<ReleaseSignature> &signature,
                                                        QByteArrayView signedBytes) const
{
    return verifyRelease(_keys, signature, signedBytes);
}

bool Ed25519ReleaseIndexSignatureVerifier::verify(const ReleaseIndex &index) const
{
    return verifySignedBytes(index.signature, index.canonicalSignatureBytes());
}

bool Ed25519ReleaseSignatureVerifier::verify(const ReleaseDescriptor &descriptor,
                                             std::optional<QByteArray> signedBytes) const
{
    if (!signedBytes) {
        signedBytes = descriptor.canonicalSignatureBytes();
    }
    return verifySignedBytes(descriptor.signature, *signedBytes);
}

} // namespace qv::updrover

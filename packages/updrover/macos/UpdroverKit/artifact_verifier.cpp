#include "artifact_verifier.h"

#include "packages/updrover/shared/ed25519.h"
#include "packages/updrover/shared/strict_base64.h"

namespace qv::updroverkit::ArtifactVerifier {

namespace {

using namespace updrover::shared;

// The steps both checks share once the key id test is behind them. The signed bytes are
// built only when the signature has a chance to hold.
template <typename SignedBytes>
bool verify(const ReleaseSignature &signature, const QMap<QString, QByteArray> &keys, SignedBytes signedBytes)
{
    const auto key = keys.constFind(signature.publicKeyId);
    if (key == keys.constEnd() || key->size() != ed25519PublicKeyBytes) {
        return false;
    }
    const auto value = decodeStrictBase64(QStringView(signature.value));
    if (!value || value->size() != ed25519SignatureBytes) {
        return false;
    }
    return verifyEd25519(*value, signedBytes(), *key);
}

} // namespace

bool verifyIndexSignature(const ReleaseIndex &index, const QMap<QString, QByteArray> &pinnedPublicKeysById)
{
    const auto &signature = index.signature();
    if (!signature || signature->algorithm != u"ed25519" || signature->publicKeyId.trimmed().isEmpty()) {
        return false;
    }
    return verify(*signature, pinnedPublicKeysById, [&] { return index.canonicalSignatureBytes(); });
}

bool verifyDescriptorSignature(const ReleaseDescriptor &descriptor,
                               const QMap<QString, QByteArray> &pinnedPublicKeysById)
{
    const auto &signature = descriptor.signature();
    if (!signature || signature->algorithm != u"ed25519") {
        return false;
    }
    return verify(*signature, pinnedPublicKeysById, [&] { return descriptor.canonicalSignatureBytes(); });
}

} // namespace qv::updroverkit::ArtifactVerifier

#include "artifact_verifier.h"

#include "packages/updrover/shared/digest.h"
#include "packages/updrover/src/core/release_signature_verifiers.h"
#include "packages/updrover/src/core/update_errors.h"
#include "runtime/core/later_turn.h"

#include <QFileInfo>

namespace qv::updrover {

ArtifactVerificationPolicy ArtifactVerificationPolicy::requireEd25519Signature(const ReleasePublicKeyEntries &publicKeys)
{
    auto verifier = std::make_shared<const Ed25519ReleaseSignatureVerifier>(normalizeReleasePublicKeys(publicKeys));
    return {true, [verifier](const std::optional<ReleaseSignature> &signature, QByteArrayView signedBytes) {
                return verifier->verifySignedBytes(signature, signedBytes);
            }};
}

void ArtifactVerifier::verifyDescriptor(const ReleaseDescriptor &descriptor) const
{
    descriptor.validate();
    verifyArtifactUrl(descriptor.artifact.url);
    verifyDescriptorSignature(descriptor.signature, descriptor.canonicalSignatureBytes());
}

void ArtifactVerifier::verifyDescriptorSignature(const std::optional<ReleaseSignature> &signature,
                                                 QByteArrayView canonicalSignatureBytes) const
{
    if (!_policy.requireSignature) {
        return;
    }
    if (!signature || signature->value.trimmed().isEmpty()) {
        throw UpdateStateError(QStringLiteral("release.json signature is required in production mode."));
    }
    if (signature->algorithm != u"ed25519") {
        throw UpdateStateError(QStringLiteral("Unsupported release.json signature algorithm: %1").arg(signature->algorithm));
    }
    if (!_policy.verifier) {
        throw UpdateStateError(QStringLiteral("No release signature verifier is configured for production mode."));
    }
    if (!_policy.verifier(signature, canonicalSignatureBytes)) {
        throw UpdateStateError(QStringLiteral("release.json signature verification failed."));
    }
}

QCoro::Task<void> ArtifactVerifier::verifyArtifactFile(QString path, std::int64_t expectedLength,
                                                       QString expectedSha256)
{
    const QFileInfo info(path);
    if (!info.isFile()) {
        throw UpdateFileSystemError(QStringLiteral("Artifact file cannot be read"), path);
    }
    if (info.size() != expectedLength) {
        throw UpdateFileSystemError(
            QStringLiteral("Artifact length mismatch: expected %1, got %2").arg(expectedLength).arg(info.size()), path);
    }
    shared::FileSha256 hash(path);
    try {
        while (hash.hashNextChunk()) {
            co_await laterTurn();
        }
    } catch (const shared::FileDigestError &error) {
        throw UpdateFileSystemError(QStringLiteral("Artifact file cannot be read: %1").arg(error.reason()), path);
    }
    // The file may change between the length check and the last chunk.
    if (hash.bytesHashed() != expectedLength) {
        throw UpdateFileSystemError(
            QStringLiteral("Artifact length mismatch: expected %1, got %2").arg(expectedLength).arg(hash.bytesHashed()),
            path);
    }
    const QString digest = hash.digestText();
    if (digest != expectedSha256) {
        throw UpdateFileSystemError(
            QStringLiteral("Artifact SHA-256 mismatch: expected %1, got %2").arg(expectedSha256, digest), path);
    }
}

QCoro::Task<void> ArtifactVerifier::verifyArtifactFile(ReleaseArtifact artifact, QString path)
{
    verifyArtifactUrl(artifact.url);
    co_await verifyArtifactFile(std::move(path), artifact.length, std::move(artifact.sha256));
}

} // namespace qv::updrover

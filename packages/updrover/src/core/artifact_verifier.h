#pragma once

#include "packages/updrover/src/core/release_descriptor.h"
#include "packages/updrover/src/core/release_public_keys.h"
#include "packages/updrover/src/core/release_signature.h"

#include <qcoro/qcorotask.h>

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace qv::updrover {

// Checks a descriptor's signature block over the bytes it must cover.
using ReleaseSignatureCheck =
    std::function<bool(const std::optional<ReleaseSignature> &signature, QByteArrayView signedBytes)>;

struct ArtifactVerificationPolicy {
    bool requireSignature = false;
    ReleaseSignatureCheck verifier;

    // Normalises the keys (UpdateFormatError as normalizeReleasePublicKeys) and requires
    // a descriptor signature that an Ed25519ReleaseSignatureVerifier over them accepts.
    static ArtifactVerificationPolicy requireEd25519Signature(const ReleasePublicKeyEntries &publicKeys);
};

// Decides whether a parsed descriptor is signed as the policy demands and whether a
// downloaded artifact file has the signed length and digest.
class ArtifactVerifier {
public:
    explicit ArtifactVerifier(ArtifactVerificationPolicy policy) : _policy(std::move(policy)) {}

    const ArtifactVerificationPolicy &policy() const { return _policy; }

    // Checks a parsed descriptor: its own validation, the artifact URL, then the
    // signature as the policy demands. The first refusal is thrown unchanged.
    void verifyDescriptor(const ReleaseDescriptor &descriptor) const;

    // The signature steps of descriptor verification, after the descriptor's own
    // validation and URL check. UpdateStateError when a required signature is missing,
    // names another algorithm, has no verifier, or does not verify.
    void verifyDescriptorSignature(const std::optional<ReleaseSignature> &signature,
                                   QByteArrayView canonicalSignatureBytes) const;

    // The length and digest steps of artifact verification. The length is compared
    // before any hashing; the digest is computed a chunk per event-loop turn so the UI
    // stays responsive for artifacts of gigabytes. UpdateFileSystemError on the file's
    // path for a mismatch or an unreadable file; nothing on disk changes.
    static QCoro::Task<void> verifyArtifactFile(QString path, std::int64_t expectedLength, QString expectedSha256);

    // The artifact's URL is checked again first, then the file's length and digest
    // against the artifact's.
    static QCoro::Task<void> verifyArtifactFile(ReleaseArtifact artifact, QString path);

private:
    ArtifactVerificationPolicy _policy;
};

} // namespace qv::updrover

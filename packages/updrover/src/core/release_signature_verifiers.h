#pragma once

#include "packages/updrover/src/core/release_descriptor.h"
#include "packages/updrover/src/core/release_index.h"
#include "packages/updrover/src/core/release_public_keys.h"
#include "packages/updrover/src/core/release_signature.h"

#include <QByteArrayView>

#include <optional>

namespace qv::updrover {

// Ed25519 check of the release index's signature. Gives false, never an error, unless
// the signature holds: no signature, an algorithm other than exactly "ed25519", a blank
// key id or value, an unknown key id, undecodable base64 or wrong lengths all give false.
// The key id and the value are trimmed before use.
class Ed25519ReleaseIndexSignatureVerifier {
public:
    explicit Ed25519ReleaseIndexSignatureVerifier(ReleasePublicKeys keys) : _keys(std::move(keys)) {}

    // `signedBytes` are the index's canonical signature bytes.
    bool verifySignedBytes(const std::optional<ReleaseSignature> &signature, QByteArrayView signedBytes) const;

    // The index's signature over its canonical signature bytes.
    bool verify(const ReleaseIndex &index) const;

    const ReleasePublicKeys &keys() const { return _keys; }

private:
    ReleasePublicKeys _keys;
};

// The same check for the release descriptor's signature.
class Ed25519ReleaseSignatureVerifier {
public:
    explicit Ed25519ReleaseSignatureVerifier(ReleasePublicKeys keys) : _keys(std::move(keys)) {}

    // `signedBytes` are the descriptor's canonical signature bytes unless the caller
    // passes others.
    bool verifySignedBytes(const std::optional<ReleaseSignature> &signature, QByteArrayView signedBytes) const;

    // The descriptor's signature over `signedBytes`, or over its canonical signature
    // bytes when none are given.
    bool verify(const ReleaseDescriptor &descriptor, std::optional<QByteArray> signedBytes = std::nullopt) const;

    const ReleasePublicKeys &keys() const { return _keys; }

private:
    ReleasePublicKeys _keys;
};

} // namespace qv::updrover

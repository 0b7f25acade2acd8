#pragma once

#include "packages/updrover/macos/UpdroverKit/release_descriptor.h"
#include "packages/updrover/macos/UpdroverKit/release_index.h"

#include <QByteArray>
#include <QMap>
#include <QString>

// Whether downloaded release metadata was signed by one of the pinned release keys.
namespace qv::updroverkit::ArtifactVerifier {

// Ed25519 over the index's canonical signature bytes with the key pinned under the
// signature's key id exactly as written. False, never an error, for every malformed or
// unmatched signature: none, an algorithm other than exactly "ed25519", a blank key id,
// no key pinned under the id, a pinned key that is not 32 bytes, a value that is not
// strict base64 of 64 bytes, or a signature that does not hold.
bool verifyIndexSignature(const ReleaseIndex &index, const QMap<QString, QByteArray> &pinnedPublicKeysById);

// The same check over the descriptor's canonical signature bytes, without the blank
// key id test: a blank id finds a key only when one is pinned under that very id.
bool verifyDescriptorSignature(const ReleaseDescriptor &descriptor,
                               const QMap<QString, QByteArray> &pinnedPublicKeysById);

} // namespace qv::updroverkit::ArtifactVerifier

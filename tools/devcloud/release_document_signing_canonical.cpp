// Signs a document as written, over its canonical JSON with the signature's value empty.
// The updater computes the signed bytes from the document it parsed, so the document must
// already be in its signing form: defaults written out, identity fields trimmed, URLs
// normalised, instants in UTC with milliseconds. Builds with the release model sign
// through it instead (release_document_signing_model.cpp), which normalises first.
#include "packages/updrover/shared/canonical_json.h"
#include "runtime/core/json.h"
#include "tools/devcloud/release_signer.h"

namespace qv::devcloud {

Json signReleaseDocumentWith(ReleaseDocument, const Json &document, const ReleaseSigningKey &key)
{
    Json signedDocument = document;
    signedDocument["signature"] = Json{{"algorithm", "ed25519"}, {"publicKeyId", toStd(key.keyId())}, {"value", ""}};
    const QByteArray signature = key.sign(updrover::shared::canonicalJsonBytes(signedDocument));
    signedDocument["signature"]["value"] = signature.toBase64().toStdString();
    return signedDocument;
}

} // namespace qv::devcloud

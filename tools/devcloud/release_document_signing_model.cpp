// Signs with the release model: the document is read as the updater reads it and signed
// in its normalised form, so what the updater refuses is refused here too.
#include "packages/updrover/src/core/release_signing.h"
#include "packages/updrover/src/core/update_errors.h"
#include "runtime/core/error.h"
#include "runtime/core/json.h"
#include "tools/devcloud/release_signer.h"

namespace qv::devcloud {

Json signReleaseDocumentWith(ReleaseDocument kind, const Json &document, const ReleaseSigningKey &key)
{
    const auto modelKind = kind == ReleaseDocument::index ? updrover::ReleaseDocumentKind::index
                                                          : updrover::ReleaseDocumentKind::descriptor;
    try {
        return updrover::signReleaseDocument(modelKind, document, key.keyId(),
                                             [&key](QByteArrayView bytes) { return key.sign(bytes); });
    } catch (const updrover::UpdateError &error) {
        throw Error(QStringLiteral("The updater would refuse this document: %1").arg(error.description()).toStdString());
    }
}

} // namespace qv::devcloud

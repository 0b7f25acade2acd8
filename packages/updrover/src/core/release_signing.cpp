#include "release_signing.h"

#include "packages/updrover/src/core/release_descriptor.h"
#include "packages/updrover/src/core/release_index.h"
#include "runtime/core/json.h"

namespace qv::updrover {

namespace {

template <typename Document>
Json signDocument(Document model, const QString &publicKeyId, const ReleaseSigner &sign)
{
    model.signature = ReleaseSignature{QStringLiteral("ed25519"), publicKeyId, QString()};
    const QByteArray signature = sign(model.canonicalSignatureBytes());
    model.signature->value = QString::fromLatin1(signature.toBase64());
    return model.toJson();
}

} // namespace

QByteArray releaseSignedBytes(ReleaseDocumentKind kind, const Json &document)
{
    return kind == ReleaseDocumentKind::index ? ReleaseIndex::fromJson(document).canonicalSignatureBytes()
                                              : ReleaseDescriptor::fromJson(document).canonicalSignatureBytes();
}

Json signReleaseDocument(ReleaseDocumentKind kind, const Json &document, const QString &publicKeyId,
                         const ReleaseSigner &sign)
{
    return kind == ReleaseDocumentKind::index ? signDocument(ReleaseIndex::fromJson(document), publicKeyId, sign)
                                              : signDocument(ReleaseDescriptor::fromJson(document), publicKeyId, sign);
}

} // namespace qv::updrover

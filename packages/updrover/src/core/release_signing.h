#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>

namespace qv {
using Json = nlohmann::ordered_json;
} // namespace qv

namespace qv::updrover {

// What a publisher signs, for the tools that publish release feeds.
enum class ReleaseDocumentKind { index, descriptor };

// The bytes the signature of `document` covers: the document read as the updater reads
// it (UpdateFormatError for what it refuses), rebuilt in its signing form (defaults
// written out, identity fields trimmed, URLs normalised, instants in UTC with
// milliseconds, the signature's value emptied) and written as canonical JSON. Members
// the updater does not read are not covered.
QByteArray releaseSignedBytes(ReleaseDocumentKind kind, const Json &document);

// Makes an Ed25519 signature of the given bytes; holds the secret key outside the product.
using ReleaseSigner = std::function<QByteArray(QByteArrayView signedBytes)>;

// The document in its normalised signing form with an "ed25519" signature under
// `publicKeyId` made by `sign` over releaseSignedBytes of that form. A normalised
// document gives the same signed bytes to the app and to the native kit, so both accept
// the signature. Any signature the document carried is replaced.
Json signReleaseDocument(ReleaseDocumentKind kind, const Json &document, const QString &publicKeyId,
                         const ReleaseSigner &sign);

} // namespace qv::updrover

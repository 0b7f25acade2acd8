#pragma once

#include "canonical_json.h"

#include <QByteArrayView>
#include <QString>

namespace qv::updrover::shared {

// Bounds for one update document (index, descriptor, marker, profile). The documents
// are a few levels deep and small; the bounds stop a hostile feed from making the
// reader build an arbitrarily deep or large tree.
struct JsonReadLimits {
    qint64 maximumBytes = qint64(16) << 20;
    int maximumDepth = 64;
};

// Why a document was not read. Each side words it as its own error.
class JsonDocumentError : public Error {
public:
    enum class Reason { tooLarge, tooDeep, malformed };

    JsonDocumentError(Reason reason, QString detail);

    Reason reason() const { return _reason; }
    const QString &detail() const { return _detail; }

private:
    Reason _reason;
    QString _detail;
};

// Parses UTF-8 JSON text keeping integers, fractional numbers, booleans and null apart.
// Malformed UTF-8, an unpaired surrogate escape, numbers beyond a double, trailing text,
// more bytes or deeper nesting than `limits` allow: JsonDocumentError, never anything else.
Json readJsonDocument(QByteArrayView text, const JsonReadLimits &limits = {});

} // namespace qv::updrover::shared

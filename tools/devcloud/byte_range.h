#pragma once

#include "tools/devcloud/http_message.h"

#include <QByteArray>
#include <QByteArrayView>

namespace qv::devcloud {

// What a "Range" header asks of a body of a known size. A header that is absent,
// malformed, in another unit or asks for several ranges is ignored (the whole
// body is served), as HTTP allows.
struct RangeRequest {
    enum class Kind { Whole, Partial, Unsatisfiable };
    Kind kind = Kind::Whole;
    qint64 first = 0; // inclusive byte positions, for Partial only
    qint64 last = 0;

    friend bool operator==(const RangeRequest &, const RangeRequest &) = default;
};

RangeRequest parseRangeHeader(QByteArrayView header, qint64 size);

// Serves `content` honouring the request's Range header: 200 with the whole
// body, 206 with "Content-Range: bytes first-last/size", or 416 with
// "Content-Range: bytes */size". Every answer advertises byte ranges.
HttpResponse byteRangeResponse(const HttpRequest &request, const QByteArray &content,
                               const QByteArray &contentType);

} // namespace qv::devcloud

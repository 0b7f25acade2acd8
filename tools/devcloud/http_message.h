#pragma once

#include "runtime/core/error.h"
#include "runtime/core/json_fwd.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

#include <chrono>
#include <functional>
#include <string>

namespace qv::devcloud {

class BodyWriter;

// Header lists keep the order and the spelling they arrived or were set in.
using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// Looks a header up by name, ignoring case; empty when it is absent.
QByteArray headerValue(const HttpHeaders &headers, QByteArrayView name);

struct HttpRequest {
    QByteArray method;   // upper case, e.g. "GET"
    QByteArray target;   // the request target exactly as sent: raw path, then "?" and the raw query
    QByteArray rawPath;  // the target before "?", still percent-encoded
    QByteArray rawQuery; // the target after "?", still percent-encoded; empty without one
    // Percent-decoded, so an encoded "/" looks like a separator here: routes match
    // on the raw segments and decode each one into pathParameters.
    QString path;
    QUrlQuery query;
    HttpHeaders headers;
    QByteArray body;
    // Values of the {name} segments of the route pattern that matched, percent-decoded.
    QHash<QString, QString> pathParameters;

    QByteArray header(QByteArrayView name) const { return headerValue(headers, name); }
    // The body parsed as JSON; HttpError 400 when it is not JSON.
    Json jsonBody() const;
};

// Writes a streamed body once the head has gone out; see BodyWriter.
using BodyProducer = std::function<QCoro::Task<void>(BodyWriter &)>;

struct HttpResponse {
    int status = 200;
    HttpHeaders headers;
    QByteArray body;
    // When set, this writes the body in pieces instead of `body`. With a
    // "Content-Length" header the pieces must add up to it (a shorter body cuts
    // the connection, as a broken download would); without one the body is sent
    // chunked.
    BodyProducer stream;

    QByteArray header(QByteArrayView name) const { return headerValue(headers, name); }
    // Replaces a header of the same name (any case) or adds it.
    HttpResponse &setHeader(const QByteArray &name, const QByteArray &value);

    // Any JSON document, with any JSON content type (for example AWS's
    // "application/x-amz-json-1.1" error documents).
    static HttpResponse json(const Json &value, int status = 200, const QByteArray &contentType = "application/json");
    static HttpResponse bytes(QByteArray body, const QByteArray &contentType, int status = 200);
    // The JSON error shape every generic failure uses: {"error": message}.
    static HttpResponse error(int status, const QString &message);
    // The same answer with its body sent `pieceSize` bytes at a time, `pause`
    // apart on the server's clock: a slow download.
    static HttpResponse paced(HttpResponse response, qsizetype pieceSize, std::chrono::milliseconds pause);
};

// Thrown by route handlers (and websocket checks) to answer with an error.
class HttpError : public qv::Error {
public:
    // Answers `status` with {"error": message}.
    HttpError(int status, const std::string &message);
    // Answers `response` as it is: any status, body shape and content type.
    explicit HttpError(HttpResponse response, const std::string &message = "HTTP error.");

    int status() const { return _response.status; }
    const HttpResponse &response() const { return _response; }

private:
    HttpResponse _response;
};

} // namespace qv::devcloud

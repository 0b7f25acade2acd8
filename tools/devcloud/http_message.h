#pragma once

#include "runtime/core/error.h"
#include "runtime/core/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

#include <string>

namespace qv::devcloud {

// Header lists keep the order and the spelling they arrived or were set in.
using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// Looks a header up by name, ignoring case; empty when it is absent.
QByteArray headerValue(const HttpHeaders &headers, QByteArrayView name);

struct HttpRequest {
    QByteArray method; // upper case, e.g. "GET"
    QString path;      // percent-decoded
    QUrlQuery query;
    HttpHeaders headers;
    QByteArray body;
    // Values of the {name} segments of the route pattern that matched.
    QHash<QString, QString> pathParameters;

    QByteArray header(QByteArrayView name) const { return headerValue(headers, name); }
    // The body parsed as JSON; HttpError 400 when it is not JSON.
    Json jsonBody() const;
};

struct HttpResponse {
    int status = 200;
    HttpHeaders headers;
    QByteArray body;

    QByteArray header(QByteArrayView name) const { return headerValue(headers, name); }
    // Replaces a header of the same name (any case) or adds it.
    HttpResponse &setHeader(const QByteArray &name, const QByteArray &value);

    static HttpResponse json(const Json &value, int status = 200);
    static HttpResponse bytes(QByteArray body, const QByteArray &contentType, int status = 200);
    // The JSON error shape every generic failure uses: {"error": message}.
    static HttpResponse error(int status, const QString &message);
};

// Thrown by route handlers to answer with a status and a JSON error body.
class HttpError : public qv::Error {
public:
    HttpError(int status, const std::string &message) : qv::Error(message), _status(status) {}
    int status() const { return _status; }

private:
    int _status;
};

} // namespace qv::devcloud

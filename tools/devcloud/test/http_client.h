#pragma once

#include "runtime/core/json.h"
#include "tools/devcloud/http_message.h"

#include "runtime/core/json.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace qv::devcloud::test {

// What the client saw of one answer.
struct ClientReply {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    HttpHeaders headers;
    QByteArray body;

    QByteArray header(QByteArrayView name) const { return headerValue(headers, name); }
    Json json() const { return Json::parse(body.cbegin(), body.cend()); }
};

inline QCoro::Task<ClientReply> send(QNetworkAccessManager &client, QByteArray method, QUrl url,
                                     QByteArray body = {}, HttpHeaders headers = {})
{
    QNetworkRequest request(url);
    for (const auto &[name, value] : headers) {
        request.setRawHeader(name, value);
    }
    std::unique_ptr<QNetworkReply> reply(method == "HEAD" ? client.head(request)
                                                          : client.sendCustomRequest(request, method, body));
    co_await reply.get();
    ClientReply result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.error = reply->error();
    for (const auto &pair : reply->rawHeaderPairs()) {
        result.headers.append(pair);
    }
    result.body = reply->readAll();
    co_return result;
}

} // namespace qv::devcloud::test

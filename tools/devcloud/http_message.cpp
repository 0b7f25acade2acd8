#include "tools/devcloud/http_message.h"

namespace qv::devcloud {

QByteArray headerValue(const HttpHeaders &headers, QByteArrayView name)
{
    for (const auto &[key, value] : headers) {
        if (name.compare(key, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

Json HttpRequest::jsonBody() const
{
    Json value = Json::parse(body.cbegin(), body.cend(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
        throw HttpError(400, "The request body is not valid JSON.");
    }
    return value;
}

HttpResponse &HttpResponse::setHeader(const QByteArray &name, const QByteArray &value)
{
    for (auto &header : headers) {
        if (name.compare(header.first, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return *this;
        }
    }
    headers.append({name, value});
    return *this;
}

HttpResponse HttpResponse::json(const Json &value, int status)
{
    return bytes(QByteArray::fromStdString(value.dump()), "application/json", status);
}

HttpResponse HttpResponse::bytes(QByteArray body, const QByteArray &contentType, int status)
{
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.setHeader("Content-Type", contentType);
    return response;
}

HttpResponse HttpResponse::error(int status, const QString &message)
{
    return json(Json{{"error", toStd(message)}}, status);
}

} // namespace qv::devcloud

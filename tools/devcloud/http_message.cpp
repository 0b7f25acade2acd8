#include "tools/devcloud/http_message.h"

#include "runtime/core/json.h"
#include "tools/devcloud/body_writer.h"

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

HttpResponse HttpResponse::json(const Json &value, int status, const QByteArray &contentType)
{
    return bytes(QByteArray::fromStdString(value.dump()), contentType, status);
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

namespace {

QCoro::Task<void> writePaced(BodyWriter &writer, QByteArray body, qsizetype pieceSize, std::chrono::milliseconds pause)
{
    for (qsizetype offset = 0; offset < body.size(); offset += pieceSize) {
        if (offset > 0) {
            co_await writer.pause(pause);
        }
        if (!writer.write(body.sliced(offset, std::min(pieceSize, body.size() - offset)))) {
            co_return;
        }
    }
}

} // namespace

HttpResponse HttpResponse::paced(HttpResponse response, qsizetype pieceSize, std::chrono::milliseconds pause)
{
    if (pieceSize < 1) {
        throw qv::Error("A paced body needs pieces of at least one byte.");
    }
    response.setHeader("Content-Length", QByteArray::number(response.body.size()));
    response.stream = [body = std::exchange(response.body, {}), pieceSize, pause](BodyWriter &writer) {
        return writePaced(writer, body, pieceSize, pause);
    };
    return response;
}

HttpError::HttpError(int status, const std::string &message)
    : qv::Error(message), _response(HttpResponse::error(status, QString::fromStdString(message)))
{
}

HttpError::HttpError(HttpResponse response, const std::string &message)
    : qv::Error(message), _response(std::move(response))
{
}

} // namespace qv::devcloud

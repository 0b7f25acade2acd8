#include "packages/common/services_api/test/loopback_rest_caller.h"

#include "packages/cloud_client/api/api_exception.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

namespace qv::test {

LoopbackRestCaller::LoopbackRestCaller(std::function<QUrl()> apiAddress)
    : _apiAddress(std::move(apiAddress)), _network(std::make_shared<QNetworkAccessManager>())
{
}

LoopbackRestCaller::~LoopbackRestCaller() = default;

QCoro::Task<RestCallResponse> LoopbackRestCaller::post(QString path, QByteArray body, RestHeaderList headers)
{
    ++_calls;
    if (!_failures.empty()) {
        const std::exception_ptr failure = _failures.front();
        _failures.pop_front();
        std::rethrow_exception(failure);
    }
    const std::shared_ptr<QNetworkAccessManager> network = _network;
    QNetworkRequest request(QUrl(_apiAddress().toString() + path));
    for (const auto &[name, value] : headers) {
        request.setRawHeader(name, value);
    }
    std::unique_ptr<QNetworkReply> reply(network->sendCustomRequest(request, "POST", body));
    co_await reply.get();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        throw cloud::NetworkException(QStringLiteral("The request got no answer: ") + reply->errorString(),
                                      QStringLiteral("Please check your network connection and try again."));
    }
    RestCallResponse response;
    response.statusCode = status.toInt();
    response.body = reply->readAll();
    co_return response;
}

namespace {
// The capture that Qt's message handler writes to; one at a time.
LogCapture *activeCapture = nullptr;
QStringList *activeLines = nullptr;
} // namespace

LogCapture::LogCapture()
{
    activeLines = &_lines;
    activeCapture = this;
    _previous = qInstallMessageHandler(&LogCapture::handle);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(_previous);
    activeCapture = nullptr;
    activeLines = nullptr;
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (activeLines) {
        activeLines->append(message);
    }
    if (activeCapture && activeCapture->_previous) {
        activeCapture->_previous(type, context, message);
    }
}

QStringList LogCapture::linesContaining(const QString &text) const
{
    QStringList found;
    for (const QString &line : _lines) {
        if (line.contains(text)) {
            found.append(line);
        }
    }
    return found;
}

} // namespace qv::test

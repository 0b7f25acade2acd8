#include "packages/crash_reporting/envelope_transport.h"

#include "packages/crash_reporting/crash_event.h"

#include <qcoro/qcoronetworkreply.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace qv::crash {

namespace {
constexpr int kTransferTimeoutMs = 30'000;
}

HttpEnvelopeTransport::HttpEnvelopeTransport(Dsn dsn)
    : _dsn(std::move(dsn)), _network(std::make_shared<QNetworkAccessManager>())
{
}

HttpEnvelopeTransport::~HttpEnvelopeTransport() = default;

QCoro::Task<SendResult> HttpEnvelopeTransport::send(QByteArray envelope)
{
    std::shared_ptr<QNetworkAccessManager> network = _network;
    QNetworkRequest request(_dsn.envelopeUrl());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-sentry-envelope"));
    request.setRawHeader(kAuthHeaderName,
                         _dsn.authHeader(QStringLiteral("%1/%2").arg(QLatin1StringView(kClientName),
                                                                     QLatin1StringView(kClientVersion))));
    request.setTransferTimeout(kTransferTimeoutMs);
    std::unique_ptr<QNetworkReply> reply(network->post(request, envelope));
    co_await reply.get();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 200 && status < 300) {
        co_return SendResult::Sent;
    }
    // 408 and 429 ask to come back later; other client errors will not get better.
    if (status >= 400 && status < 500 && status != 408 && status != 429) {
        qWarning("[CrashReporting] The service refused a report with HTTP status %d.", status);
        co_return SendResult::Rejected;
    }
    co_return SendResult::Failed;
}

} // namespace qv::crash

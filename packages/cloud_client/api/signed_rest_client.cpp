#include "packages/cloud_client/api/signed_rest_client.h"

#include "packages/cloud_client/api/api_exception.h"
#include "packages/cloud_client/plugins.h"
#include "packages/cloud_signing/sigv4.h"
#include "packages/common/net/bounded_reply.h"
#include "packages/common/net/network_limits.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimeZone>

namespace qv::cloud {

SignedRestClient::SignedRestClient(CloudClient &client, Clock &clock)
    : _client(client), _clientAlive(client.alive()), _clock(clock), _network(std::make_shared<QNetworkAccessManager>())
{
}

SignedRestClient::~SignedRestClient() = default;

QCoro::Task<RestResponse> SignedRestClient::post(QString path, QByteArray body, QList<QPair<QByteArray, QByteArray>> headers)
{
    if (_clientAlive.expired()) {
        throw ApiOperationException(QStringLiteral("The cloud client was closed."),
                                    QStringLiteral("Open the window again and retry."));
    }
    const std::shared_ptr<ApiPlugin> api = _client.plugin<ApiPlugin>();
    const std::shared_ptr<CognitoAuthPlugin> identity = _client.plugin<CognitoAuthPlugin>();
    const std::optional<ApiEndpoint> endpoint = api ? api->endpoint(EndpointType::Rest) : std::nullopt;
    if (!endpoint || !identity) {
        throw InvalidStateError("The cloud client has no REST API configured.");
    }
    const std::optional<AwsTemporaryCredentials> credentials = identity->federatedCredentials();
    if (!credentials) {
        throw InvalidStateError("There are no identity pool credentials to sign the request with.");
    }
    const QUrl url(endpoint->url.toString() + path);
    QByteArray host = url.host().toUtf8();
    const int defaultPort = url.scheme() == u"https" ? 443 : 80;
    if (url.port(defaultPort) != defaultPort) {
        host += ':' + QByteArray::number(url.port());
    }
    signing::SigningRequest toSign{"POST", url.path(QUrl::FullyEncoded).toLatin1(), url.query(QUrl::FullyEncoded).toLatin1(),
                                   {{"Host", host}}, body};
    toSign.headers.append(headers);
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(_clock.now().time_since_epoch()).count(), QTimeZone::utc());
    const signing::AwsCredentials signingCredentials{credentials->accessKeyId, credentials->secretAccessKey,
                                                     credentials->sessionToken};
    signing::sign(toSign, signingCredentials, {endpoint->region, QStringLiteral("execute-api")}, now);

    QNetworkRequest request(url);
    for (const auto &[name, value] : toSign.headers) {
        if (name != "Host") {
            request.setRawHeader(name, value);
        }
    }
    request.setTransferTimeout(60'000);
    const std::shared_ptr<QNetworkAccessManager> network = _network;
    std::unique_ptr<QNetworkReply> reply(network->post(request, body));
    const net::ReplyLimits limits{net::kMaxApiReplyBytes, net::kRequestDeadline};
    const net::BoundedReply read = co_await net::readBoundedReply(std::move(reply), _clock, limits);
    if (!read.ok()) {
        throw NetworkException(QStringLiteral("The request got no answer: ") + read.failureText(),
                               QStringLiteral("Please check your network connection and try again."));
    }
    RestResponse response{read.status, read.body};
    co_return response;
}

} // namespace qv::cloud

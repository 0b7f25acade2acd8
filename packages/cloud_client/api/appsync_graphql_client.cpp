#include "packages/cloud_client/api/appsync_graphql_client.h"

#include "packages/cloud_client/api/api_exception.h"
#include "packages/cloud_client/api/subscription_state_machine.h"
#include "packages/cloud_client/plugins.h"
#include "packages/common/net/bounded_reply.h"
#include "packages/common/net/network_limits.h"
#include "runtime/core/json.h"

#include <qcoro/qcoronetworkreply.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace qv::cloud {

namespace {

ApiOperationException notConfigured()
{
    return ApiOperationException(QStringLiteral("The cloud client is not configured."),
                                 QStringLiteral("Configure the cloud client before calling the GraphQL API."));
}

QUrl graphQLEndpoint(const ApiPlugin &plugin)
{
    const auto endpoint = plugin.endpoint(EndpointType::GraphQL);
    if (!endpoint) {
        throw ApiOperationException(QStringLiteral("The cloud client configuration names no GraphQL API."),
                                    QStringLiteral("Add the GraphQL API to the configuration document."));
    }
    return endpoint->url;
}

// Holds everything by value: the client may be gone when the answer arrives.
QCoro::Task<RawGraphQLResponse> post(std::shared_ptr<QNetworkAccessManager> network, QUrl url,
                                     std::shared_ptr<OidcTokenProvider> tokens, GraphQLRequestBase request)
{
    if (!tokens) {
        throw ApiOperationException(QStringLiteral("The GraphQL API has no access-token provider."),
                                    QStringLiteral("Configure the API plugin with its OpenID Connect token provider."));
    }
    QCoro::Task<std::optional<QString>> fetching = tokens->getLatestAuthToken();
    const std::optional<QString> token = co_await std::move(fetching);
    if (!token || token->isEmpty()) {
        throw ApiOperationException(QStringLiteral("No access token is available for the GraphQL API."),
                                    QStringLiteral("Sign in again."));
    }

    QNetworkRequest httpRequest(url);
    httpRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    httpRequest.setRawHeader(QByteArrayLiteral("Authorization"), token->toUtf8());
    httpRequest.setTransferTimeout(AppSyncGraphQLClient::kTransferTimeoutMs);
    const Json body{{"query", toStd(request.document())}, {"variables", request.variables()}};
    std::unique_ptr<QNetworkReply> reply(network->post(httpRequest, QByteArray::fromStdString(body.dump())));
    // The frame's own clock: the client's may be gone by now.
    SystemClock deadlineClock;
    const net::ReplyLimits limits{net::kMaxApiReplyBytes, net::kRequestDeadline};
    const net::BoundedReply read = co_await net::readBoundedReply(std::move(reply), deadlineClock, limits);
    if (!read.ok()) {
        throw NetworkException(QStringLiteral("The GraphQL API could not be reached."), std::nullopt, read.failureText());
    }
    const int status = read.status;
    const Json answer = Json::parse(read.body.toStdString(), nullptr, false);
    // AppSync answers refused calls (an expired token, say) with an error status and a
    // GraphQL body: its errors say more than the status does.
    const bool isGraphQLAnswer = answer.is_object() && (answer.contains("data") || answer.contains("errors"));
    if (isGraphQLAnswer) {
        RawGraphQLResponse response = readGraphQLAnswer(answer, request.decodePath());
        if ((status >= 200 && status < 300) || !response.errors.empty()) {
            co_return response;
        }
    }
    if (status < 200 || status >= 300) {
        throw HttpStatusException(status, QStringLiteral("The GraphQL API answered with HTTP status %1.").arg(status));
    }
    throw ApiOperationException(QStringLiteral("The GraphQL API's answer is not a GraphQL response."));
}

} // namespace

AppSyncGraphQLClient::AppSyncGraphQLClient(const CloudClient &client, Clock &clock)
    : _client(client), _clientAlive(client.alive()), _network(std::make_shared<QNetworkAccessManager>())
{
    _subscriptions = SubscriptionStateMachine::create(clock, [this] {
        const auto plugin = apiPlugin();
        return RealtimeConnectionSettings{graphQLEndpoint(*plugin), plugin->options().oidcProvider,
                                          plugin->options().subscriptionOptions};
    });
}

AppSyncGraphQLClient::~AppSyncGraphQLClient() = default;

std::shared_ptr<ApiPlugin> AppSyncGraphQLClient::apiPlugin() const
{
    if (_clientAlive.expired()) {
        throw ApiOperationException(QStringLiteral("The cloud client was closed."),
                                    QStringLiteral("Open the window again and retry."));
    }
    auto plugin = _client.plugin<ApiPlugin>();
    if (!plugin || !_client.isConfigured()) {
        throw notConfigured();
    }
    return plugin;
}

const ModelProvider &AppSyncGraphQLClient::modelProvider() const
{
    const auto plugin = apiPlugin();
    if (!plugin->options().modelProvider) {
        throw ApiOperationException(QStringLiteral("The API plugin has no model registry."),
                                    QStringLiteral("Configure the API plugin with the model catalogue."));
    }
    return *plugin->options().modelProvider;
}

QCoro::Task<RawGraphQLResponse> AppSyncGraphQLClient::send(GraphQLRequestType type, GraphQLRequestBase request)
{
    if (type == GraphQLRequestType::subscription) {
        throw ApiOperationException(QStringLiteral("A subscription cannot be sent as a query."),
                                    QStringLiteral("Subscribe to it instead."));
    }
    // Everything this object gives is taken before the first wait.
    const auto plugin = apiPlugin();
    QCoro::Task<RawGraphQLResponse> posting =
        post(_network, graphQLEndpoint(*plugin), plugin->options().oidcProvider, std::move(request));
    RawGraphQLResponse response = co_await std::move(posting);
    co_return response;
}

Stream<RawGraphQLResponse> AppSyncGraphQLClient::subscribeRaw(GraphQLRequestBase request,
                                                              std::function<void()> onEstablished)
{
    return _subscriptions->subscribe(std::move(request), std::move(onEstablished));
}

} // namespace qv::cloud

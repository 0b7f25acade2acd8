#pragma once

#include "packages/cloud_client/api/graphql_api.h"
#include "runtime/async/clock.h"

#include <memory>

QT_FORWARD_DECLARE_CLASS(QNetworkAccessManager)

namespace qv::cloud {

class ApiPlugin;
class CloudClient;
class SubscriptionStateMachine;

// The GraphQL API of the configured cloud client: queries and mutations as HTTP POSTs of
// {"query", "variables"} to the GraphQL endpoint, subscriptions over its realtime socket;
// both authorised with the API plugin's OpenID Connect token ("Authorization" header).
// Reads the API plugin at every call, so it may be made before the client is configured.
class AppSyncGraphQLClient final : public GraphQLApi {
public:
    // How long one request may take before it fails.
    static constexpr int kTransferTimeoutMs = 30'000;

    // `clock` must outlive this object. `client` may go first: every call after that
    // fails with ApiOperationException (a request still running keeps this object).
    AppSyncGraphQLClient(const CloudClient &client, Clock &clock);
    ~AppSyncGraphQLClient() override;

    const ModelProvider &modelProvider() const override;
    QCoro::Task<RawGraphQLResponse> send(GraphQLRequestType type, GraphQLRequestBase request) override;
    Stream<RawGraphQLResponse> subscribeRaw(GraphQLRequestBase request, std::function<void()> onEstablished) override;

    const SubscriptionStateMachine &subscriptions() const { return *_subscriptions; }

private:
    // The configured API plugin; ApiOperationException before configuration and once
    // the client is gone.
    std::shared_ptr<ApiPlugin> apiPlugin() const;

    const CloudClient &_client;
    const std::weak_ptr<const bool> _clientAlive;
    std::shared_ptr<QNetworkAccessManager> _network;
    std::shared_ptr<SubscriptionStateMachine> _subscriptions;
};

} // namespace qv::cloud

#pragma once

// A cloud client configured from the local deployment's document, with its GraphQL
// endpoint moved to a test server, and an access-token provider the test controls.
#include "deployments/deployment.h"
#include "packages/cloud_client/cloud_client.h"
#include "packages/cloud_client/plugins.h"
#include "packages/common/models/catalogue/model_provider.h"
#include "runtime/core/json.h"
#include "testkit/testkit.h"

#include <QUrl>

#include <memory>
#include <optional>
#include <stdexcept>

namespace qv::cloud::test {

class FakeTokenProvider final : public OidcTokenProvider {
public:
    explicit FakeTokenProvider(std::optional<QString> token = QStringLiteral("token-1")) : token(std::move(token)) {}

    QCoro::Task<std::optional<QString>> getLatestAuthToken() override
    {
        ++calls;
        std::optional<QString> current = token;
        co_return current;
    }

    std::optional<QString> token;
    int calls = 0;
};

// The session's rule as a test sees it: a renewal moves `tokens` on to "token-2" (or
// fails, with `renewalFails`); both are counted.
class FakeSessionRenewal final : public SessionRenewal {
public:
    explicit FakeSessionRenewal(std::shared_ptr<FakeTokenProvider> tokens) : tokens(std::move(tokens)) {}

    QCoro::Task<void> renewRefusedCredentials() override
    {
        ++renewals;
        if (renewalFails) {
            throw std::runtime_error("The renewal was refused.");
        }
        tokens->token = QStringLiteral("token-2");
        co_return;
    }
    QCoro::Task<void> endRefusedSession() override
    {
        ++ends;
        co_return;
    }

    std::shared_ptr<FakeTokenProvider> tokens;
    bool renewalFails = false;
    int renewals = 0;
    int ends = 0;
};

inline QString documentWithGraphQLEndpoint(const QUrl &endpoint)
{
    Json document = Json::parse(deployment::cloudConfigurationDocument().toStdString());
    for (auto &[name, entry] : document["api"]["plugins"]["awsAPIPlugin"].items()) {
        if (entry["endpointType"] == "GraphQL") {
            entry["endpoint"] = toStd(endpoint.toString());
        }
    }
    return fromStd(document.dump());
}

// A configured client whose GraphQL API is `endpoint`.
inline std::unique_ptr<CloudClient> configuredClient(const QUrl &endpoint, std::shared_ptr<OidcTokenProvider> tokens,
                                                     SubscriptionOptions subscriptionOptions = {},
                                                     std::shared_ptr<SessionRenewal> renewal = nullptr)
{
    auto client = std::make_unique<CloudClient>();
    ApiPluginOptions options;
    options.oidcProvider = std::move(tokens);
    options.sessionRenewal = std::move(renewal);
    options.modelProvider = std::make_shared<ModelProvider>();
    options.subscriptionOptions = subscriptionOptions;
    qv::test::runTask(client->addPlugins({std::make_shared<CognitoAuthPlugin>(), std::make_shared<S3StoragePlugin>(),
                                          std::make_shared<ApiPlugin>(std::move(options))}));
    qv::test::runTask(client->configure(documentWithGraphQLEndpoint(endpoint)));
    return client;
}

} // namespace qv::cloud::test

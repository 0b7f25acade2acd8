#pragma once

#include "packages/cloud_client/cloud_client.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qv {
class ModelProvider;
}

namespace qv::cloud {

// Where the identity plugin keeps the user's credentials: the system's secure
// credential store under `serviceName`; the data-protection store stays off.
struct CredentialStorageOptions {
    QString serviceName = QStringLiteral("quorvane");
    bool useDataProtection = false;
};

struct RegionalId {
    QString id;
    QString region;
};

// Identity: the identity pool whose temporary credentials sign REST calls, and the
// legacy user pool (sign-in itself goes through the identity service of the app).
class CognitoAuthPlugin final : public CloudPlugin {
public:
    explicit CognitoAuthPlugin(CredentialStorageOptions storage = {}) : _storage(std::move(storage)) {}

    QString category() const override { return QStringLiteral("auth"); }
    QString configurationKey() const override { return QStringLiteral("awsCognitoAuthPlugin"); }
    void configure(const nlohmann::ordered_json &section) override;

    const CredentialStorageOptions &credentialStorage() const { return _storage; }
    // Available once configured.
    const RegionalId &identityPool() const { return _identityPool; }
    const RegionalId &userPool() const { return _userPool; }
    const QString &userPoolClientId() const { return _userPoolClientId; }

private:
    CredentialStorageOptions _storage;
    RegionalId _identityPool;
    RegionalId _userPool;
    QString _userPoolClientId;
};

// Storage: configured, not used by any operation of the app.
class S3StoragePlugin final : public CloudPlugin {
public:
    QString category() const override { return QStringLiteral("storage"); }
    QString configurationKey() const override { return QStringLiteral("awsS3StoragePlugin"); }
    void configure(const nlohmann::ordered_json &section) override;

    const QString &bucket() const { return _bucket; }
    const QString &region() const { return _region; }

private:
    QString _bucket;
    QString _region;
};

// Gives the current access token for GraphQL requests, or nothing when there is none.
class OidcTokenProvider {
public:
    virtual ~OidcTokenProvider() = default;
    virtual QCoro::Task<std::optional<QString>> getLatestAuthToken() = 0;
};

// How the client keeps its subscription connection.
struct SubscriptionOptions {
    std::chrono::milliseconds pollInterval{30'000};
    std::chrono::milliseconds retryDelayFactor{200};
    double retryRandomizationFactor = 0.25;
    std::chrono::milliseconds retryMaxDelay{30'000};
    int retryMaxAttempts = 5;
};

struct ApiPluginOptions {
    // The one token provider of the GraphQL API's OpenID Connect authorisation.
    std::shared_ptr<OidcTokenProvider> oidcProvider;
    // The record types through which documents are built and responses decoded.
    std::shared_ptr<const ModelProvider> modelProvider;
    SubscriptionOptions subscriptionOptions;
};

enum class EndpointType { Rest, GraphQL };

struct ApiEndpoint {
    QString name;
    EndpointType type = EndpointType::Rest;
    QUrl url;
    QString region;
    QString authorizationType; // "AWS_IAM" or "OPENID_CONNECT"
};

// The APIs of the back end: the REST API (requests signed with identity-pool
// credentials) and the GraphQL API (authorised with the OpenID Connect token).
class ApiPlugin final : public CloudPlugin {
public:
    explicit ApiPlugin(ApiPluginOptions options) : _options(std::move(options)) {}

    QString category() const override { return QStringLiteral("api"); }
    QString configurationKey() const override { return QStringLiteral("awsAPIPlugin"); }
    void configure(const nlohmann::ordered_json &section) override;

    const ApiPluginOptions &options() const { return _options; }
    // The endpoints in the order of the document; available once configured.
    const std::vector<ApiEndpoint> &endpoints() const { return _endpoints; }
    // The first endpoint of `type`, or nothing.
    std::optional<ApiEndpoint> endpoint(EndpointType type) const;

private:
    ApiPluginOptions _options;
    std::vector<ApiEndpoint> _endpoints;
};

} // namespace qv::cloud

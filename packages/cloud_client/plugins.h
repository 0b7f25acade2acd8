#pragma once

#include "packages/cloud_client/auth/identity_pool_session.h"
#include "packages/cloud_client/auth/session_renewal.h"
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
namespace platform {
class CredentialStore;
}
} // namespace qv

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

class CognitoIdentityClient;

// What the identity plugin works with besides its configuration.
struct CognitoAuthServices {
    // Where a sign-in of the legacy user pool is kept; in memory when not given.
    std::shared_ptr<platform::CredentialStore> store;
    // The identity pool's API address; the region's AWS address when not given.
    std::optional<QUrl> identityEndpoint;
};

// Identity: the identity pool whose temporary credentials sign REST calls, and the
// legacy user pool (sign-in itself goes through the identity service of the app).
// The federated identity and its temporary credentials live in memory only.
class CognitoAuthPlugin final : public CloudPlugin {
public:
    // The key under which a legacy user-pool sign-in is stored.
    static constexpr const char *kUserPoolTokensKey = "cognito.userpool.tokens";

    explicit CognitoAuthPlugin(CredentialStorageOptions storage = {}, CognitoAuthServices services = {});
    ~CognitoAuthPlugin() override;

    // The session as it stands: a user-pool sign-in if one is stored, the federated
    // identity and its credentials (SignedOutError in their place when there are none).
    QCoro::Task<IdentityPoolSession> fetchAuthSession();
    // Federates `token` of the identity provider `providerName`: the identity id and
    // temporary credentials that the REST calls use from now on. InvalidStateError
    // ("... active user session ...") while a user-pool sign-in is stored;
    // IdentityPoolServiceError when the pool refuses.
    QCoro::Task<FederationResult> federateToIdentityPool(QString token, QString providerName);
    // Forgets the federated identity and its credentials.
    QCoro::Task<void> clearFederationToIdentityPool();
    // Signs out of the user pool and forgets the federation.
    QCoro::Task<void> signOut();
    // The credentials of the current federation, for signing.
    std::optional<AwsTemporaryCredentials> federatedCredentials() const;

    QString category() const override { return QStringLiteral("auth"); }
    QString configurationKey() const override { return QStringLiteral("awsCognitoAuthPlugin"); }
    void configure(const nlohmann::ordered_json &section) override;

    const CredentialStorageOptions &credentialStorage() const { return _storage; }
    // Available once configured.
    const RegionalId &identityPool() const { return _identityPool; }
    const RegionalId &userPool() const { return _userPool; }
    const QString &userPoolClientId() const { return _userPoolClientId; }

private:
    struct Federation;

    CredentialStorageOptions _storage;
    CognitoAuthServices _services;
    std::shared_ptr<Federation> _federation;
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
    // What the GraphQL API and its realtime socket do when the back end refuses the token;
    // without it a refusal is only the call's failure.
    std::shared_ptr<SessionRenewal> sessionRenewal;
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

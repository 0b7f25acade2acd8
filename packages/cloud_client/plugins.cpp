#include "packages/cloud_client/plugins.h"

#include "packages/cloud_client/auth/cognito_identity_client.h"
#include "platform/keychain/memory_credential_store.h"
#include "runtime/core/json.h"

namespace qv::cloud {

struct CognitoAuthPlugin::Federation {
    std::optional<QString> identityId;
    std::optional<AwsTemporaryCredentials> credentials;
    std::unique_ptr<CognitoIdentityClient> client;
    std::shared_ptr<platform::CredentialStore> store;
};


namespace {

// The text at `pointer` inside `section`; ConfigurationError naming `what` when absent.
QString requireText(const Json &section, const std::string &pointer, const std::string &what)
{
    const Json::json_pointer at(pointer);
    if (!section.contains(at) || !section.at(at).is_string() || section.at(at).get<std::string>().empty()) {
        throw ConfigurationError("The cloud client configuration lacks " + what + ".");
    }
    return fromStd(section.at(at).get<std::string>());
}

} // namespace

void CognitoAuthPlugin::configure(const Json &section)
{
    _identityPool.id = requireText(section, "/CredentialsProvider/CognitoIdentity/Default/PoolId", "the identity pool id");
    _identityPool.region =
        requireText(section, "/CredentialsProvider/CognitoIdentity/Default/Region", "the identity pool's region");
    _userPool.id = requireText(section, "/CognitoUserPool/Default/PoolId", "the user pool id");
    _userPool.region = requireText(section, "/CognitoUserPool/Default/Region", "the user pool's region");
    _userPoolClientId = requireText(section, "/CognitoUserPool/Default/AppClientId", "the user pool's app client id");
    _federation->client = std::make_unique<CognitoIdentityClient>(
        _services.identityEndpoint ? *_services.identityEndpoint : CognitoIdentityClient::regionalEndpoint(_identityPool.region));
}

CognitoAuthPlugin::CognitoAuthPlugin(CredentialStorageOptions storage, CognitoAuthServices services)
    : _storage(std::move(storage)), _services(std::move(services)), _federation(std::make_shared<Federation>())
{
    _federation->store = _services.store ? _services.store : std::make_shared<platform::MemoryCredentialStore>();
}

CognitoAuthPlugin::~CognitoAuthPlugin() = default;

namespace {

std::optional<UserPoolTokens> userPoolTokensOf(const std::optional<QByteArray> &document)
{
    if (!document) {
        return std::nullopt;
    }
    const Json json = Json::parse(document->toStdString(), nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    UserPoolTokens tokens;
    tokens.idToken = fromStd(json.value("idToken", std::string()));
    tokens.accessToken = fromStd(json.value("accessToken", std::string()));
    tokens.refreshToken = fromStd(json.value("refreshToken", std::string()));
    if (tokens.accessToken.isEmpty() && tokens.refreshToken.isEmpty()) {
        return std::nullopt;
    }
    return tokens;
}

} // namespace

QCoro::Task<IdentityPoolSession> CognitoAuthPlugin::fetchAuthSession()
{
    const std::shared_ptr<Federation> federation = _federation;
    IdentityPoolSession session;
    const std::optional<QByteArray> stored = co_await federation->store->read(QString::fromLatin1(kUserPoolTokensKey));
    if (const std::optional<UserPoolTokens> tokens = userPoolTokensOf(stored)) {
        session.userPoolTokens = *tokens;
        session.isSignedIn = true;
    }
    if (federation->identityId) {
        session.isSignedIn = true;
        session.identityId = *federation->identityId;
    } else {
        session.identityId = std::make_exception_ptr(SignedOutError("There is no federated identity."));
    }
    if (federation->credentials) {
        session.awsCredentials = *federation->credentials;
    } else {
        session.awsCredentials = std::make_exception_ptr(SignedOutError("There are no identity pool credentials."));
    }
    co_return session;
}

QCoro::Task<FederationResult> CognitoAuthPlugin::federateToIdentityPool(QString token, QString providerName)
{
    const std::shared_ptr<Federation> federation = _federation;
    if (!federation->client) {
        throw InvalidStateError("The identity plugin is not configured.");
    }
    const QString poolId = _identityPool.id;
    const std::optional<QByteArray> stored = co_await federation->store->read(QString::fromLatin1(kUserPoolTokensKey));
    if (userPoolTokensOf(stored)) {
        throw InvalidStateError("There is already an active user session. Sign out of the user pool before federating to "
                                "the identity pool.");
    }
    const CognitoIdentityClient::Logins logins{{providerName, token}};
    const QString identityId = co_await federation->client->getId(poolId, logins);
    const AwsTemporaryCredentials credentials = co_await federation->client->getCredentialsForIdentity(identityId, logins);
    federation->identityId = identityId;
    federation->credentials = credentials;
    FederationResult result{identityId, credentials};
    co_return result;
}

QCoro::Task<void> CognitoAuthPlugin::clearFederationToIdentityPool()
{
    _federation->identityId.reset();
    _federation->credentials.reset();
    co_return;
}

QCoro::Task<void> CognitoAuthPlugin::signOut()
{
    const std::shared_ptr<Federation> federation = _federation;
    federation->identityId.reset();
    federation->credentials.reset();
    co_await federation->store->remove(QString::fromLatin1(kUserPoolTokensKey));
}

std::optional<AwsTemporaryCredentials> CognitoAuthPlugin::federatedCredentials() const
{
    return _federation->credentials;
}

void S3StoragePlugin::configure(const Json &section)
{
    _bucket = requireText(section, "/bucket", "the storage bucket");
    _region = requireText(section, "/region", "the storage region");
}

void ApiPlugin::configure(const Json &section)
{
    std::vector<ApiEndpoint> endpoints;
    for (const auto &[name, entry] : section.items()) {
        const std::string what = "the API " + name + "'s ";
        ApiEndpoint endpoint;
        endpoint.name = fromStd(name);
        const QString type = requireText(entry, "/endpointType", what + "endpoint type");
        if (type == u"REST") {
            endpoint.type = EndpointType::Rest;
        } else if (type == u"GraphQL") {
            endpoint.type = EndpointType::GraphQL;
        } else {
            throw ConfigurationError("The cloud client configuration names an unknown endpoint type for the API " + name + ".");
        }
        endpoint.url = QUrl(requireText(entry, "/endpoint", what + "endpoint"), QUrl::StrictMode);
        if (!endpoint.url.isValid() || (endpoint.url.scheme() != u"https" && endpoint.url.scheme() != u"http")) {
            throw ConfigurationError("The cloud client configuration has no http(s) endpoint for the API " + name + ".");
        }
        endpoint.region = requireText(entry, "/region", what + "region");
        endpoint.authorizationType = requireText(entry, "/authorizationType", what + "authorization type");
        endpoints.push_back(std::move(endpoint));
    }
    if (endpoints.empty()) {
        throw ConfigurationError("The cloud client configuration names no API.");
    }
    _endpoints = std::move(endpoints);
}

std::optional<ApiEndpoint> ApiPlugin::endpoint(EndpointType type) const
{
    for (const ApiEndpoint &endpoint : _endpoints) {
        if (endpoint.type == type) {
            return endpoint;
        }
    }
    return std::nullopt;
}

} // namespace qv::cloud

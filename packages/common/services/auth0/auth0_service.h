#pragma once

#include "packages/auth0_client/credentials.h"
#include "packages/auth0_client/web_auth.h"
#include "packages/cloud_client/auth/identity_pool_session.h"
#include "packages/common/services/analytics/analytics_event_logger.h"
#include "runtime/async/stream.h"
#include "runtime/core/error.h"
#include "runtime/core/error_reporter.h"

#include <qcoro/qcorotask.h>

#include <QMap>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace qv {

class Clock;
class EnvironmentFile;
class IdentityPoolPlugin;
namespace platform {
class CredentialStore;
}

namespace auth0 {
class AuthenticationApi;
class CredentialsManager;
} // namespace auth0

// The identity service's settings are incomplete (a key of the environment file).
class Auth0ConfigurationError : public Error {
public:
    using Error::Error;
};

// The identity service's client as the session service uses it.
class Auth0ServicePlatformApi {
public:
    virtual ~Auth0ServicePlatformApi() = default;
    virtual QCoro::Task<std::optional<auth0::Credentials>> initialize() = 0;
    virtual QCoro::Task<std::optional<auth0::Credentials>> login(auth0::WebLoginOptions options) = 0;
    virtual QCoro::Task<auth0::Credentials> credentials() = 0;
    // Renews the stored credentials through the refresh token now.
    virtual QCoro::Task<auth0::Credentials> renewCredentials() = 0;
    virtual QCoro::Task<void> logout() = 0;
    virtual bool isRetryableError(std::exception_ptr error) const = 0;
    virtual QCoro::Task<cloud::FederationResult> federateToIdentityPool(std::shared_ptr<IdentityPoolPlugin> plugin,
                                                                        QString domain) = 0;
};

// Over our identity-service client: the browser login, the credentials manager, and the
// federation with the stored access token. Sign-out clears the local credentials first
// and then revokes the refresh token at the service when it can be reached, so a copied
// refresh token stops working too.
class NativeAuth0ServicePlatformApi final : public Auth0ServicePlatformApi {
public:
    NativeAuth0ServicePlatformApi(std::shared_ptr<auth0::AuthenticationApi> api,
                                  std::shared_ptr<auth0::CredentialsManager> manager, auth0::WebAuth::UrlOpener opener,
                                  std::weak_ptr<ErrorReporter> errors);
    ~NativeAuth0ServicePlatformApi() override;

    QCoro::Task<std::optional<auth0::Credentials>> initialize() override;
    QCoro::Task<std::optional<auth0::Credentials>> login(auth0::WebLoginOptions options) override;
    QCoro::Task<auth0::Credentials> credentials() override;
    QCoro::Task<auth0::Credentials> renewCredentials() override;
    QCoro::Task<void> logout() override;
    bool isRetryableError(std::exception_ptr error) const override;
    QCoro::Task<cloud::FederationResult> federateToIdentityPool(std::shared_ptr<IdentityPoolPlugin> plugin,
                                                                QString domain) override;

    auth0::WebAuth &webAuth() const { return *_webAuth; }

private:
    std::shared_ptr<auth0::AuthenticationApi> _api;
    std::shared_ptr<auth0::CredentialsManager> _manager;
    std::unique_ptr<auth0::WebAuth> _webAuth;
    std::weak_ptr<ErrorReporter> _errors;
};

// The app's session service over the identity service: login, the stored credentials
// and what they give (access token, user id, attributes), sign-out, the federation call,
// and the news that the stored session became unusable.
class Auth0Service {
public:
    // What the identity pool's plugin is, once the cloud client is configured.
    using IdentityPlugin = std::function<std::shared_ptr<IdentityPoolPlugin>()>;

    Auth0Service(std::unique_ptr<Auth0ServicePlatformApi> platform, QString domain, const EnvironmentFile &environment,
                 IdentityPlugin identityPlugin, std::weak_ptr<AnalyticsService> analytics,
                 std::weak_ptr<ErrorReporter> errors);
    ~Auth0Service();

    const QString &domain() const { return _state->domain; }

    QCoro::Task<std::optional<auth0::Credentials>> initialize();
    QCoro::Task<std::optional<auth0::Credentials>> login();
    QCoro::Task<auth0::Credentials> credentials();
    // The back end refused the credentials: renews them through the refresh token. A
    // failure is handled as one of `credentials` (a refused renewal ends the session).
    QCoro::Task<void> renewCredentials();
    // The session cannot be used any more: announced on `sessionInvalidated`, then signed out.
    QCoro::Task<void> invalidateSession();
    QCoro::Task<QString> accessToken();
    QCoro::Task<QString> userId();
    QCoro::Task<QMap<QString, QString>> userAttributes();
    QCoro::Task<cloud::FederationResult> federateToIdentityPool(std::shared_ptr<IdentityPoolPlugin> plugin);
    // Never fails: each step reports its own failure and the next one runs.
    QCoro::Task<void> signOut();
    // Broadcast; delivered before the sign-out of an invalidated session starts.
    Stream<std::monostate> sessionInvalidated() const { return _state->invalidated.stream(); }

    // The options of a login as the environment gives them; Auth0ConfigurationError
    // without AUTH0_CONNECTION_NAME.
    auth0::WebLoginOptions loginOptions() const;

private:
    struct State {
        std::unique_ptr<Auth0ServicePlatformApi> platform;
        QString domain;
        std::optional<QString> audience;
        std::optional<QString> connection;
        std::optional<QString> useHttpsCallbacks;
        IdentityPlugin identityPlugin;
        AnalyticsEventLogger analytics;
        std::weak_ptr<ErrorReporter> errors;
        StreamController<std::monostate> invalidated = StreamController<std::monostate>::broadcast();
    };
    // A failed lookup or renewal of the credentials: told, and the session invalidated when
    // the failure is final. The caller rethrows it.
    static QCoro::Task<void> credentialsFailed(std::shared_ptr<State> state, std::exception_ptr failure);
    static QCoro::Task<void> invalidateSession(std::shared_ptr<State> state);
    static QCoro::Task<void> signOutOf(std::shared_ptr<State> state);

    std::shared_ptr<State> _state;
};

// Reads AUTH0_DOMAIN and AUTH0_NATIVE_CLIENT_ID from the loaded environment file (its
// error when the file is not loaded or a key is missing) and builds the service over our
// identity-service client, its tokens kept in `store`.
std::unique_ptr<Auth0Service> createAuth0Service(const EnvironmentFile &environment,
                                                 std::shared_ptr<platform::CredentialStore> store, Clock &clock,
                                                 auth0::WebAuth::UrlOpener opener, Auth0Service::IdentityPlugin identityPlugin,
                                                 std::weak_ptr<AnalyticsService> analytics,
                                                 std::weak_ptr<ErrorReporter> errors);

} // namespace qv

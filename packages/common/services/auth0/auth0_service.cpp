#include "packages/common/services/auth0/auth0_service.h"

#include "packages/auth0_client/auth0_errors.h"
#include "packages/auth0_client/authentication_api.h"
#include "packages/auth0_client/credentials_manager.h"
#include "packages/common/services/auth0/identity_pool_plugin.h"
#include "packages/common/utils/environment_file.h"
#include "runtime/async/cubit.h"

#include <QDebug>

namespace qv {

namespace {

// The class name of a failure, for analytics ("error_type").
QString failureTypeName(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return detail::unqualifiedTypeName(typeid(e));
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

void logFailure(const QString &line, std::exception_ptr error)
{
    // The error's text never carries a token (our clients' messages leave them out).
    qWarning().noquote() << line << describeError(error);
}

} // namespace

// ---- platform ---------------------------------------------------------------------------

NativeAuth0ServicePlatformApi::NativeAuth0ServicePlatformApi(std::shared_ptr<auth0::AuthenticationApi> api,
                                                             std::shared_ptr<auth0::CredentialsManager> manager,
                                                             auth0::WebAuth::UrlOpener opener,
                                                             std::weak_ptr<ErrorReporter> errors)
    : _api(std::move(api)), _manager(std::move(manager)),
      _webAuth(std::make_unique<auth0::WebAuth>(_api, _manager, std::move(opener))), _errors(std::move(errors))
{
}

NativeAuth0ServicePlatformApi::~NativeAuth0ServicePlatformApi() = default;

QCoro::Task<std::optional<auth0::Credentials>> NativeAuth0ServicePlatformApi::initialize()
{
    const std::shared_ptr<auth0::CredentialsManager> manager = _manager;
    if (!co_await manager->hasValid()) {
        co_return std::nullopt;
    }
    std::optional<auth0::Credentials> stored = co_await manager->stored();
    co_return stored;
}

QCoro::Task<std::optional<auth0::Credentials>> NativeAuth0ServicePlatformApi::login(auth0::WebLoginOptions options)
{
    auth0::Credentials credentials = co_await _webAuth->login(std::move(options));
    std::optional<auth0::Credentials> result = std::move(credentials);
    co_return result;
}

QCoro::Task<auth0::Credentials> NativeAuth0ServicePlatformApi::credentials()
{
    const std::shared_ptr<auth0::CredentialsManager> manager = _manager;
    auth0::Credentials credentials = co_await manager->credentials();
    co_return credentials;
}

QCoro::Task<auth0::Credentials> NativeAuth0ServicePlatformApi::renewCredentials()
{
    const std::shared_ptr<auth0::CredentialsManager> manager = _manager;
    auth0::Credentials credentials = co_await manager->renew();
    co_return credentials;
}

QCoro::Task<void> NativeAuth0ServicePlatformApi::logout()
{
    const std::shared_ptr<auth0::CredentialsManager> manager = _manager;
    const std::shared_ptr<auth0::AuthenticationApi> api = _api;
    const std::weak_ptr<ErrorReporter> errors = _errors;
    std::optional<auth0::Credentials> stored;
    try {
        stored = co_await manager->stored();
    } catch (...) {
        reportHandledError(errors, std::current_exception(), QStringLiteral("Auth0Service"));
    }
    // The local clean-up comes first and always happens; revoking needs the network.
    co_await manager->clear();
    if (stored && stored->refreshToken && !stored->refreshToken->isEmpty()) {
        try {
            co_await api->revoke(*stored->refreshToken);
        } catch (...) {
            logFailure(QStringLiteral("Auth0Service: refresh token revocation failed"), std::current_exception());
        }
    }
}

bool NativeAuth0ServicePlatformApi::isRetryableError(std::exception_ptr error) const
{
    try {
        std::rethrow_exception(error);
    } catch (const auth0::CredentialsManagerError &e) {
        return e.isRetryable();
    } catch (const auth0::WebAuthError &e) {
        return e.isRetryable();
    } catch (...) {
        return true;
    }
}

QCoro::Task<cloud::FederationResult> NativeAuth0ServicePlatformApi::federateToIdentityPool(
    std::shared_ptr<IdentityPoolPlugin> plugin, QString domain)
{
    const std::shared_ptr<auth0::CredentialsManager> manager = _manager;
    const std::weak_ptr<ErrorReporter> errors = _errors;
    for (int attempt = 0;; ++attempt) {
        // Straight from the credentials manager, without the session's invalidation rules.
        const auth0::Credentials credentials = co_await manager->credentials();
        try {
            cloud::FederationResult result = co_await plugin->federateToIdentityPool(credentials.accessToken, domain);
            co_return result;
        } catch (const cloud::InvalidStateError &error) {
            if (attempt > 0 || !QString::fromUtf8(error.what()).toLower().contains(u"active user session")) {
                throw;
            }
        }
        qInfo().noquote() << QStringLiteral("Auth0Service: active Cognito user session detected. Signing out before "
                                            "federation retry.");
        try {
            co_await plugin->signOut();
        } catch (...) {
            reportHandledError(errors, std::current_exception(), QStringLiteral("Auth0Service"));
        }
    }
}

// ---- service ----------------------------------------------------------------------------

Auth0Service::Auth0Service(std::unique_ptr<Auth0ServicePlatformApi> platform, QString domain,
                           const EnvironmentFile &environment, IdentityPlugin identityPlugin,
                           std::weak_ptr<AnalyticsService> analytics, std::weak_ptr<ErrorReporter> errors)
    : _state(std::make_shared<State>(State{std::move(platform), std::move(domain),
                                           environment.value(QStringLiteral("AUTH0_QUORVANE_API_AUDIENCE")),
                                           environment.value(QStringLiteral("AUTH0_CONNECTION_NAME")),
                                           environment.value(QStringLiteral("AUTH0_USE_HTTPS_CALLBACKS")),
                                           std::move(identityPlugin),
                                           AnalyticsEventLogger::forType<Auth0Service>(std::move(analytics)),
                                           std::move(errors)}))
{
}

Auth0Service::~Auth0Service() = default;

auth0::WebLoginOptions Auth0Service::loginOptions() const
{
    if (!_state->connection) {
        throw Auth0ConfigurationError("The environment file lacks AUTH0_CONNECTION_NAME.");
    }
    auth0::WebLoginOptions options;
    // HTTPS callbacks unless the setting says exactly "false", in any case.
    const bool https = !_state->useHttpsCallbacks || _state->useHttpsCallbacks->toLower() != u"false";
    options.callbackMode = https ? auth0::CallbackMode::https : auth0::CallbackMode::customScheme;
    options.audience = _state->audience;
    options.parameters.insert(QStringLiteral("connection"), *_state->connection);
    return options;
}

QCoro::Task<std::optional<auth0::Credentials>> Auth0Service::initialize()
{
    const std::shared_ptr<State> state = _state;
    std::optional<auth0::Credentials> credentials = co_await state->platform->initialize();
    co_return credentials;
}

QCoro::Task<std::optional<auth0::Credentials>> Auth0Service::login()
{
    const std::shared_ptr<State> state = _state;
    auth0::WebLoginOptions options = loginOptions();
    std::optional<auth0::Credentials> credentials = co_await state->platform->login(std::move(options));
    co_return credentials;
}

QCoro::Task<auth0::Credentials> Auth0Service::credentials()
{
    const std::shared_ptr<State> state = _state;
    std::exception_ptr failure;
    try {
        auth0::Credentials credentials = co_await state->platform->credentials();
        co_return credentials;
    } catch (...) {
        failure = std::current_exception();
    }
    co_await credentialsFailed(state, failure);
    std::rethrow_exception(failure);
}

QCoro::Task<void> Auth0Service::renewCredentials()
{
    const std::shared_ptr<State> state = _state;
    std::exception_ptr failure;
    try {
        co_await state->platform->renewCredentials();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    co_await credentialsFailed(state, failure);
    std::rethrow_exception(failure);
}

QCoro::Task<void> Auth0Service::credentialsFailed(std::shared_ptr<State> state, std::exception_ptr failure)
{
    const bool retryable = state->platform->isRetryableError(failure);
    state->analytics.logEvent(QStringLiteral("auth0_credentials_lookup_failed"),
                              {{QStringLiteral("is_retryable"), retryable},
                               {QStringLiteral("error_type"), failureTypeName(failure)}});
    logFailure(QStringLiteral("Auth0Service: credential lookup failed"), failure);
    if (!retryable) {
        co_await invalidateSession(state);
    }
}

QCoro::Task<void> Auth0Service::invalidateSession()
{
    co_await invalidateSession(_state);
}

QCoro::Task<void> Auth0Service::invalidateSession(std::shared_ptr<State> state)
{
    state->invalidated.add(std::monostate{});
    co_await signOutOf(state);
    state->analytics.logEvent(QStringLiteral("auth0_session_invalidated"));
}

QCoro::Task<QString> Auth0Service::accessToken()
{
    const auth0::Credentials current = co_await credentials();
    const QString token = current.accessToken;
    co_return token;
}

QCoro::Task<QString> Auth0Service::userId()
{
    const auth0::Credentials current = co_await credentials();
    const QString subject = current.profile.sub;
    co_return subject;
}

QCoro::Task<QMap<QString, QString>> Auth0Service::userAttributes()
{
    const auth0::Credentials current = co_await credentials();
    QMap<QString, QString> attributes{{QStringLiteral("sub"), current.profile.sub}};
    if (current.profile.email) {
        attributes.insert(QStringLiteral("email"), *current.profile.email);
    }
    if (current.profile.name) {
        attributes.insert(QStringLiteral("name"), *current.profile.name);
    }
    if (current.profile.nickname) {
        attributes.insert(QStringLiteral("nickname"), *current.profile.nickname);
    }
    co_return attributes;
}

QCoro::Task<cloud::FederationResult> Auth0Service::federateToIdentityPool(std::shared_ptr<IdentityPoolPlugin> plugin)
{
    const std::shared_ptr<State> state = _state;
    cloud::FederationResult result = co_await state->platform->federateToIdentityPool(plugin, state->domain);
    co_return result;
}

QCoro::Task<void> Auth0Service::signOut()
{
    co_await signOutOf(_state);
}

QCoro::Task<void> Auth0Service::signOutOf(std::shared_ptr<State> state)
{
    try {
        try {
            std::shared_ptr<IdentityPoolPlugin> plugin = state->identityPlugin ? state->identityPlugin() : nullptr;
            if (plugin) {
                co_await plugin->clearFederationToIdentityPool();
            }
        } catch (...) {
            reportHandledError(state->errors, std::current_exception(), QStringLiteral("Auth0Service"));
            logFailure(QStringLiteral("Auth0Service: clearIdentityPoolFederation failed"), std::current_exception());
        }
    } catch (...) {
        reportHandledError(state->errors, std::current_exception(), QStringLiteral("Auth0Service"));
        logFailure(QStringLiteral("Auth0Service: identity pool logout cleanup failed"), std::current_exception());
    }
    try {
        qInfo().noquote() << QStringLiteral("Auth0Service: logging out (native)");
        co_await state->platform->logout();
    } catch (...) {
        reportHandledError(state->errors, std::current_exception(), QStringLiteral("Auth0Service"));
        logFailure(QStringLiteral("Auth0Service: platform logout failed after local cleanup"), std::current_exception());
    }
}

std::unique_ptr<Auth0Service> createAuth0Service(const EnvironmentFile &environment,
                                                 std::shared_ptr<platform::CredentialStore> store, Clock &clock,
                                                 auth0::WebAuth::UrlOpener opener, Auth0Service::IdentityPlugin identityPlugin,
                                                 std::weak_ptr<AnalyticsService> analytics,
                                                 std::weak_ptr<ErrorReporter> errors)
{
    const std::optional<QString> domain = environment.value(QStringLiteral("AUTH0_DOMAIN"));
    const std::optional<QString> clientId = environment.value(QStringLiteral("AUTH0_NATIVE_CLIENT_ID"));
    if (!domain || domain->isEmpty()) {
        throw Auth0ConfigurationError("The environment file lacks AUTH0_DOMAIN.");
    }
    if (!clientId || clientId->isEmpty()) {
        throw Auth0ConfigurationError("The environment file lacks AUTH0_NATIVE_CLIENT_ID.");
    }
    auto api = std::make_shared<auth0::AuthenticationApi>(auth0::Auth0Tenant{*domain, *clientId}, clock);
    auto manager = std::make_shared<auth0::CredentialsManager>(std::move(store), api, clock);
    auto platform = std::make_unique<NativeAuth0ServicePlatformApi>(api, manager, std::move(opener), errors);
    return std::make_unique<Auth0Service>(std::move(platform), *domain, environment, std::move(identityPlugin),
                                          std::move(analytics), std::move(errors));
}

} // namespace qv

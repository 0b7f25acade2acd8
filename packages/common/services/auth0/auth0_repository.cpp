#include "packages/common/services/auth0/auth0_repository.h"

#include "packages/auth0_client/auth0_errors.h"
#include "packages/common/services/auth0/auth0_service.h"
#include "packages/common/services/auth0/identity_pool_plugin.h"
#include "runtime/async/cubit.h"

#include <QDebug>
#include <QTimeZone>

namespace qv {

namespace {

QString errorTypeName(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return detail::unqualifiedTypeName(typeid(e));
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

QDateTime nowOf(const Clock &clock)
{
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count(), QTimeZone::utc());
}

} // namespace

std::optional<QString> getIdentityPoolFederationRefreshReasonIfNeeded(const std::optional<QDateTime> &expiration,
                                                                     bool hasCredentials,
                                                                     const std::optional<QString> &identityId,
                                                                     bool isSignedIn, const QDateTime &now)
{
    if (!isSignedIn) {
        return QStringLiteral("not signed in");
    }
    if (!identityId || identityId->isEmpty()) {
        return QStringLiteral("missing identity id");
    }
    if (!hasCredentials) {
        return QStringLiteral("missing AWS credentials");
    }
    if (!expiration) {
        return QStringLiteral("missing credential expiration");
    }
    if (expiration->toUTC() <= now.toUTC().addSecs(Auth0Repository::kRefederationWindow.count())) {
        return QStringLiteral("credentials expiring");
    }
    return std::nullopt;
}

Auth0Repository::Auth0Repository(std::unique_ptr<Auth0Service> service, IdentityPlugin identityPlugin, Clock &clock,
                                 std::weak_ptr<AnalyticsService> analytics, std::weak_ptr<ErrorReporter> errors)
    : _state(std::make_shared<State>(State{std::move(service), std::move(identityPlugin), &clock,
                                           AnalyticsEventLogger::forType<Auth0Repository>(std::move(analytics)),
                                           std::move(errors), std::nullopt}))
{
}

Auth0Repository::~Auth0Repository() = default;

QCoro::Task<bool> Auth0Repository::initialize()
{
    const std::shared_ptr<State> state = _state;
    std::exception_ptr failure;
    try {
        const std::optional<auth0::Credentials> credentials = co_await state->service->initialize();
        state->analytics.logEvent(QStringLiteral("auth0_initialize_completed"),
                                  {{QStringLiteral("has_credentials"), credentials.has_value()}});
        co_return credentials.has_value();
    } catch (...) {
        failure = std::current_exception();
    }
    state->analytics.logEvent(QStringLiteral("auth0_initialize_failed"),
                              {{QStringLiteral("error_type"), errorTypeName(failure)}});
    qWarning().noquote() << QStringLiteral("Auth0Repository: initialize failed") << describeError(failure);
    std::rethrow_exception(failure);
}

QCoro::Task<bool> Auth0Repository::login()
{
    const std::shared_ptr<State> state = _state;
    std::exception_ptr failure;
    try {
        const std::optional<auth0::Credentials> credentials = co_await state->service->login();
        state->analytics.logEvent(QStringLiteral("auth0_login_completed"),
                                  {{QStringLiteral("has_credentials"), credentials.has_value()},
                                   {QStringLiteral("login_hint_provided"), false}});
        co_return credentials.has_value();
    } catch (...) {
        failure = std::current_exception();
    }
    state->analytics.logEvent(QStringLiteral("auth0_login_failed"),
                              {{QStringLiteral("error_type"), errorTypeName(failure)},
                               {QStringLiteral("login_hint_provided"), false}});
    qWarning().noquote() << QStringLiteral("Auth0Repository: login failed") << describeError(failure);
    std::rethrow_exception(failure);
}

QCoro::Task<void> Auth0Repository::logout()
{
    const std::shared_ptr<State> state = _state;
    co_await state->service->signOut();
}

QCoro::Task<QString> Auth0Repository::getCurrentUserId()
{
    const std::shared_ptr<State> state = _state;
    const QString id = co_await state->service->userId();
    co_return id;
}

QCoro::Task<QMap<QString, QString>> Auth0Repository::getCurrentUserAttributes()
{
    const std::shared_ptr<State> state = _state;
    QMap<QString, QString> attributes = co_await state->service->userAttributes();
    co_return attributes;
}

Stream<std::monostate> Auth0Repository::sessionInvalidated() const
{
    return _state->service->sessionInvalidated();
}

std::optional<QString> Auth0Repository::webAuthErrorCode(std::exception_ptr error) const
{
    try {
        std::rethrow_exception(error);
    } catch (const auth0::WebAuthError &e) {
        return e.code();
    } catch (...) {
        return std::nullopt;
    }
}

QCoro::Task<QString> Auth0Repository::getAccessTokenOrLogOut()
{
    const std::shared_ptr<State> state = _state;
    const QString token = co_await state->service->accessToken();
    co_return token;
}

QCoro::Task<void> Auth0Repository::ensureIdentityPoolFederation()
{
    const std::shared_ptr<State> state = _state;
    const std::shared_ptr<IdentityPoolPlugin> plugin = state->identityPlugin();
    std::optional<QString> reason;
    std::optional<cloud::IdentityPoolSession> session;
    try {
        session = co_await plugin->fetchAuthSession();
    } catch (const std::exception &) {
        reportHandledError(state->errors, std::current_exception(), QStringLiteral("Auth0Repository"));
        qWarning().noquote() << QStringLiteral("Auth0Repository: identity pool session fetch failed, refreshing federation: ")
                                    + describeError(std::current_exception());
        reason = QStringLiteral("session unavailable");
    }
    if (session) {
        if (std::holds_alternative<cloud::UserPoolTokens>(session->userPoolTokens)) {
            qInfo().noquote() << QStringLiteral("Auth0Repository: found legacy Cognito User Pool session. Signing out "
                                                "before Auth0 federation.");
            co_await plugin->signOut();
            reason = QStringLiteral("legacy Cognito user session");
        } else {
            const auto *credentials = std::get_if<cloud::AwsTemporaryCredentials>(&session->awsCredentials);
            const auto *identityId = std::get_if<QString>(&session->identityId);
            reason = getIdentityPoolFederationRefreshReasonIfNeeded(
                credentials ? credentials->expiration : std::nullopt, credentials != nullptr,
                identityId ? std::optional<QString>(*identityId) : std::nullopt, session->isSignedIn,
                nowOf(*state->clock));
        }
    }
    if (!reason) {
        co_return;
    }
    qInfo().noquote() << QStringLiteral("Auth0Repository: re-federating to identity pool (Reason: %1)").arg(*reason);
    co_await state->service->accessToken();
    co_await state->service->federateToIdentityPool(plugin);
    state->analytics.logEvent(QStringLiteral("auth0_identity_pool_refederated"), {{QStringLiteral("reason"), *reason}});
}

QCoro::Task<void> Auth0Repository::renewRefusedCredentials()
{
    const std::shared_ptr<State> state = _state;
    if (state->refusalRenewal) {
        const Completer<void> running = *state->refusalRenewal;
        co_await running.future();
        co_return;
    }
    Completer<void> done;
    state->refusalRenewal = done;
    qInfo().noquote() << QStringLiteral("Auth0Repository: the back end refused the session's credentials; renewing them");
    std::exception_ptr failure;
    try {
        co_await state->service->renewCredentials();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        try {
            co_await state->identityPlugin()->clearFederationToIdentityPool();
        } catch (...) {
            // The next REST call finds the old credentials and is refused once more.
            reportHandledError(state->errors, std::current_exception(), QStringLiteral("Auth0Repository"));
        }
    }
    state->refusalRenewal.reset();
    if (failure) {
        done.completeError(failure);
        std::rethrow_exception(failure);
    }
    done.complete();
}

QCoro::Task<void> Auth0Repository::endRefusedSession()
{
    const std::shared_ptr<State> state = _state;
    qWarning().noquote() << QStringLiteral("Auth0Repository: the back end refused renewed credentials; ending the session");
    co_await state->service->invalidateSession();
}

QCoro::Task<std::optional<QString>> Auth0OidcProvider::getLatestAuthToken()
{
    const std::weak_ptr<ErrorReporter> errors = _errors;
    try {
        const std::shared_ptr<Auth0Repository> repository = _repository();
        const QString token = co_await repository->getAccessTokenOrLogOut();
        co_return token;
    } catch (...) {
        reportHandledError(errors, std::current_exception(), QStringLiteral("Auth0OidcProvider"));
        qWarning().noquote() << QStringLiteral("Auth0OidcProvider: token refresh failed");
    }
    co_return std::nullopt;
}

QCoro::Task<void> Auth0OidcProvider::renewRefusedCredentials()
{
    const std::shared_ptr<Auth0Repository> repository = _repository();
    co_await repository->renewRefusedCredentials();
}

QCoro::Task<void> Auth0OidcProvider::endRefusedSession()
{
    const std::shared_ptr<Auth0Repository> repository = _repository();
    co_await repository->endRefusedSession();
}

} // namespace qv

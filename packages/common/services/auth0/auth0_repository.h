#pragma once

#include "packages/cloud_client/auth/session_renewal.h"
#include "packages/cloud_client/plugins.h"
#include "packages/common/features/authentication/bloc/authentication_repository.h"
#include "packages/common/services/analytics/analytics_event_logger.h"
#include "packages/common/utils/completer.h"
#include "runtime/async/clock.h"
#include "runtime/core/error_reporter.h"

#include <qcoro/qcorotask.h>

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qv {

class Auth0Service;
class IdentityPoolPlugin;

// The one way the app reaches the signed-in identity: sessions for the sign-in state
// holder, the user id and profile for per-user records, the access token for GraphQL,
// and, before every REST call, identity-pool credentials renewed when needed. It also
// holds the rule for credentials the back end refuses (cloud::SessionRenewal).
class Auth0Repository final : public AuthenticationRepository, public cloud::SessionRenewal {
public:
    // Credentials expiring within this window are renewed before a REST call.
    static constexpr std::chrono::seconds kRefederationWindow{120};

    using IdentityPlugin = std::function<std::shared_ptr<IdentityPoolPlugin>()>;

    Auth0Repository(std::unique_ptr<Auth0Service> service, IdentityPlugin identityPlugin, Clock &clock,
                    std::weak_ptr<AnalyticsService> analytics, std::weak_ptr<ErrorReporter> errors);
    ~Auth0Repository() override;

    QCoro::Task<bool> initialize() override;
    QCoro::Task<bool> login() override;
    void cancelLogin() override {}
    QCoro::Task<void> logout() override;
    QCoro::Task<QString> getCurrentUserId() override;
    QCoro::Task<QMap<QString, QString>> getCurrentUserAttributes() override;
    Stream<std::monostate> sessionInvalidated() const override;
    std::optional<QString> webAuthErrorCode(std::exception_ptr error) const override;

    // The current access token; a non-retryable failure signs the user out first.
    QCoro::Task<QString> getAccessTokenOrLogOut();
    // Makes sure the identity plugin holds usable identity-pool credentials.
    QCoro::Task<void> ensureIdentityPoolFederation();

    // The back end refused the session's credentials: the tokens are renewed through the
    // refresh token and the identity-pool credentials made from the refused ones dropped,
    // so the next REST call federates anew. A refused renewal ends the session.
    QCoro::Task<void> renewRefusedCredentials() override;
    QCoro::Task<void> endRefusedSession() override;

    Auth0Service &service() const { return *_state->service; }

private:
    struct State {
        std::unique_ptr<Auth0Service> service;
        IdentityPlugin identityPlugin;
        Clock *clock = nullptr;
        AnalyticsEventLogger analytics;
        std::weak_ptr<ErrorReporter> errors;
        // The renewal after a refusal under way: the refusals that come meanwhile wait for it.
        std::optional<Completer<void>> refusalRenewal;
    };
    std::shared_ptr<State> _state;
};

// Why the identity-pool credentials must be renewed, or nothing: tested in this order —
// not signed in; missing identity id (also an empty one); missing AWS credentials;
// missing credential expiration; credentials expiring (not later than now + 120 s).
std::optional<QString> getIdentityPoolFederationRefreshReasonIfNeeded(const std::optional<QDateTime> &expiration,
                                                                     bool hasCredentials,
                                                                     const std::optional<QString> &identityId,
                                                                     bool isSignedIn, const QDateTime &now);

// Runs `call` once the identity-pool federation is usable. Failures of either step
// reach the caller; nothing is retried.
template <typename T>
QCoro::Task<T> makeCallWithIdentityPoolFederation(std::shared_ptr<Auth0Repository> repository,
                                                  std::function<QCoro::Task<T>()> call)
{
    co_await repository->ensureIdentityPoolFederation();
    T result = co_await call();
    co_return result;
}

// The GraphQL API's token: the current access token, or nothing (reported) when it
// cannot be had; a refused token goes to the identity repository's rule.
class Auth0OidcProvider final : public cloud::OidcTokenProvider, public cloud::SessionRenewal {
public:
    Auth0OidcProvider(std::function<std::shared_ptr<Auth0Repository>()> repository, std::weak_ptr<ErrorReporter> errors)
        : _repository(std::move(repository)), _errors(std::move(errors))
    {
    }
    QCoro::Task<std::optional<QString>> getLatestAuthToken() override;
    QCoro::Task<void> renewRefusedCredentials() override;
    QCoro::Task<void> endRefusedSession() override;

private:
    std::function<std::shared_ptr<Auth0Repository>()> _repository;
    std::weak_ptr<ErrorReporter> _errors;
};

} // namespace qv

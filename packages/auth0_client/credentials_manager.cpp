#include "packages/auth0_client/credentials_manager.h"

#include "packages/auth0_client/auth0_errors.h"
#include "packages/auth0_client/authentication_api.h"

#include <QDebug>
#include <QTimeZone>

namespace qv::auth0 {

namespace {

CredentialsManagerError noCredentials()
{
    return CredentialsManagerError(QString::fromLatin1(CredentialsManagerError::kNoCredentials),
                                   QStringLiteral("No credentials are stored."), false);
}

QDateTime nowOf(const Clock &clock)
{
    const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
}

} // namespace

CredentialsManager::CredentialsManager(std::shared_ptr<platform::CredentialStore> store,
                                       std::shared_ptr<AuthenticationApi> api, Clock &clock)
    : _state(std::make_shared<State>())
{
    _state->store = std::move(store);
    _state->api = std::move(api);
    _state->clock = &clock;
}

QCoro::Task<std::optional<Credentials>> CredentialsManager::stored()
{
    const std::shared_ptr<State> state = _state;
    const std::optional<QByteArray> document = co_await state->store->read(QString::fromLatin1(kStoreKey));
    if (!document) {
        co_return std::nullopt;
    }
    std::optional<Credentials> credentials = Credentials::fromJson(*document);
    co_return credentials;
}

QCoro::Task<bool> CredentialsManager::hasValid(std::chrono::seconds minTtl)
{
    const std::shared_ptr<State> state = _state;
    const std::optional<Credentials> current = co_await stored();
    if (!current) {
        co_return false;
    }
    const bool fresh = current->expiresAt > nowOf(*state->clock).addSecs(minTtl.count());
    co_return fresh || (current->refreshToken && !current->refreshToken->isEmpty());
}

QCoro::Task<Credentials> CredentialsManager::credentials(std::chrono::seconds minTtl)
{
    const std::shared_ptr<State> state = _state;
    const std::optional<Credentials> current = co_await stored();
    if (!current) {
        throw noCredentials();
    }
    if (current->expiresAt > nowOf(*state->clock).addSecs(minTtl.count())) {
        const Credentials valid = *current;
        co_return valid;
    }
    Credentials renewed = co_await renewing(state, *current);
    co_return renewed;
}

QCoro::Task<Credentials> CredentialsManager::renew()
{
    const std::shared_ptr<State> state = _state;
    const std::optional<Credentials> current = co_await stored();
    if (!current) {
        throw noCredentials();
    }
    Credentials renewed = co_await renewing(state, *current);
    co_return renewed;
}

QCoro::Task<Credentials> CredentialsManager::renewing(std::shared_ptr<State> state, Credentials current)
{
    if (!current.refreshToken || current.refreshToken->isEmpty()) {
        throw CredentialsManagerError(QString::fromLatin1(CredentialsManagerError::kNoRefreshToken),
                                      QStringLiteral("The stored credentials cannot be renewed."), false);
    }
    if (!state->renewal) {
        Completer<Credentials> done;
        state->renewal = done;
        static_cast<void>(runRenewal(state, current, done));
    }
    const Completer<Credentials> renewal = *state->renewal;
    Credentials renewed = co_await renewal.future();
    co_return renewed;
}

QCoro::Task<void> CredentialsManager::runRenewal(std::shared_ptr<State> state, Credentials current, Completer<Credentials> done)
{
    const quint64 generation = state->generation;
    // A renewal after a sign-out belongs to the new session; leave it alone.
    const auto release = [&state, generation] {
        if (state->generation == generation) {
            state->renewal.reset();
        }
    };
    try {
        Credentials renewed = co_await state->api->renew(*current.refreshToken);
        if (!renewed.refreshToken) {
            renewed.refreshToken = current.refreshToken;
        }
        if (renewed.idToken.isEmpty()) {
            renewed.idToken = current.idToken;
            renewed.profile = current.profile;
        }
        if (renewed.scopes.isEmpty()) {
            renewed.scopes = current.scopes;
        }
        // Signed out while the renewal ran: its tokens must not bring the session back.
        if (state->generation != generation) {
            throw noCredentials();
        }
        co_await state->store->write(QString::fromLatin1(kStoreKey), renewed.toJson());
        if (state->generation != generation) {
            co_await state->store->remove(QString::fromLatin1(kStoreKey));
            throw noCredentials();
        }
        release();
        done.complete(renewed);
    } catch (const CredentialsManagerError &) {
        release();
        done.completeError(std::current_exception());
    } catch (const Auth0Error &error) {
        release();
        done.completeError(std::make_exception_ptr(
            CredentialsManagerError(QString::fromLatin1(CredentialsManagerError::kRenewFailed),
                                    QStringLiteral("The credentials could not be renewed: ") + QString::fromStdString(reportableMessage(error)),
                                    error.isRetryable())));
    } catch (const std::exception &error) {
        release();
        done.completeError(std::make_exception_ptr(
            CredentialsManagerError(QString::fromLatin1(CredentialsManagerError::kRenewFailed),
                                    QStringLiteral("The credentials could not be renewed: ") + QString::fromStdString(reportableMessage(error)),
                                    true)));
    }
}

QCoro::Task<void> CredentialsManager::store(Credentials credentials)
{
    const std::shared_ptr<State> state = _state;
    try {
        co_await state->store->write(QString::fromLatin1(kStoreKey), credentials.toJson());
    } catch (const platform::CredentialStoreError &error) {
        throw CredentialsManagerError(QString::fromLatin1(CredentialsManagerError::kStoreFailed),
                                      QString::fromUtf8(error.what()), true);
    }
}

QCoro::Task<void> CredentialsManager::clear()
{
    const std::shared_ptr<State> state = _state;
    ++state->generation;
    state->renewal.reset();
    co_await state->store->remove(QString::fromLatin1(kStoreKey));
}

} // namespace qv::auth0

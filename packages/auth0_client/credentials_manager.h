#pragma once

#include "packages/auth0_client/credentials.h"
#include "packages/common/utils/completer.h"
#include "platform/keychain/credential_store.h"
#include "runtime/async/clock.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace qv::auth0 {

class AuthenticationApi;

// Keeps the signed-in user's credentials in the credential store and renews them with
// the refresh token when they are about to expire. Failures are
// CredentialsManagerError, with the retryable flag of what failed underneath.
class CredentialsManager {
public:
    static constexpr const char *kStoreKey = "credentials";

    CredentialsManager(std::shared_ptr<platform::CredentialStore> store, std::shared_ptr<AuthenticationApi> api,
                       Clock &clock);

    // Whether stored credentials can be used: valid for `minTtl` more, or renewable.
    QCoro::Task<bool> hasValid(std::chrono::seconds minTtl = std::chrono::seconds(0));
    // The stored credentials, renewed first when they expire within `minTtl`. Renewals
    // asked for while one runs share it.
    QCoro::Task<Credentials> credentials(std::chrono::seconds minTtl = std::chrono::seconds(0));
    // Renews the stored credentials now, whatever their expiry says (the back end refused
    // them); shares a renewal that runs already.
    QCoro::Task<Credentials> renew();
    // What is stored, without renewal or checks; nothing when nothing is.
    QCoro::Task<std::optional<Credentials>> stored();
    QCoro::Task<void> store(Credentials credentials);
    // Forgets the credentials. A renewal that finishes afterwards stores nothing.
    QCoro::Task<void> clear();

    platform::CredentialStore &credentialStore() const { return *_state->store; }

private:
    struct State {
        std::shared_ptr<platform::CredentialStore> store;
        std::shared_ptr<AuthenticationApi> api;
        Clock *clock = nullptr;
        // Counts clear(): a renewal started under an older generation is dropped.
        quint64 generation = 0;
        std::optional<Completer<Credentials>> renewal;
    };
    static QCoro::Task<Credentials> renewing(std::shared_ptr<State> state, Credentials current);
    static QCoro::Task<void> runRenewal(std::shared_ptr<State> state, Credentials current, Completer<Credentials> done);

    std::shared_ptr<State> _state;
};

} // namespace qv::auth0

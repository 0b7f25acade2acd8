#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace qv::cloud {

// The HTTP statuses with which the back end refuses the credentials a call carried.
inline bool isRefusalStatus(int status)
{
    return status == 401 || status == 403;
}

// Whether `error` is the back end refusing the session's credentials: an HTTP 401 or
// 403 (HttpStatusException), or the identity pool not accepting the access token
// (IdentityPoolServiceError "NotAuthorizedException").
bool isCredentialsRefusal(std::exception_ptr error);

// What every client of the back end (GraphQL, its realtime socket, REST, the speech
// socket) does when the back end refuses the signed-in session's credentials: they are
// renewed once through the refresh token. A renewal the identity service refuses, or
// renewed credentials refused again, end the session, and the app shows its login view.
class SessionRenewal {
public:
    virtual ~SessionRenewal() = default;

    // Renews the credentials after a refusal (the next calls carry the new ones).
    // Refusals that come together share one renewal. Fails when they cannot be renewed:
    // a refusal of the renewal has ended the session by then; any other failure (the
    // identity service out of reach) leaves the session as it was.
    virtual QCoro::Task<void> renewRefusedCredentials() = 0;
    // Renewed credentials were refused as well: the session ends.
    virtual QCoro::Task<void> endRefusedSession() = 0;
};

// A refusal that is not tried again (a socket's): the credentials are renewed for the
// calls to come. A failed renewal has said why itself.
QCoro::Task<void> renewForLaterCalls(std::shared_ptr<SessionRenewal> renewal);

// Runs `call`. When the back end refuses its credentials (a refusal it throws, or an
// answer `refusedAnswer` calls one), the credentials are renewed and the call runs once
// more; refused again, the session ends. The last outcome reaches the caller, and so does
// the refusal when the renewal failed. Without `renewal` the call runs once.
template <typename T>
QCoro::Task<T> callRenewingRefusedCredentials(std::shared_ptr<SessionRenewal> renewal,
                                              std::function<QCoro::Task<T>()> call,
                                              std::function<bool(const T &)> refusedAnswer = {})
{
    for (int attempt = 0;; ++attempt) {
        std::optional<T> answer;
        std::exception_ptr failure;
        try {
            QCoro::Task<T> running = call();
            answer = co_await std::move(running);
        } catch (...) {
            failure = std::current_exception();
        }
        const bool refused = failure ? isCredentialsRefusal(failure) : (refusedAnswer && refusedAnswer(*answer));
        bool again = false;
        if (refused && renewal) {
            if (attempt == 0) {
                // A renewal that fails has said why itself; the caller gets the refusal.
                try {
                    QCoro::Task<void> renewing = renewal->renewRefusedCredentials();
                    co_await std::move(renewing);
                    again = true;
                } catch (...) {
                }
            } else {
                QCoro::Task<void> ending = renewal->endRefusedSession();
                co_await std::move(ending);
            }
        }
        if (!again) {
            if (failure) {
                std::rethrow_exception(failure);
            }
            co_return std::move(*answer);
        }
    }
}

} // namespace qv::cloud

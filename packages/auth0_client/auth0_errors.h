#pragma once

#include "runtime/core/echoing_error.h"
#include "runtime/core/error.h"

#include <QString>

namespace qv::auth0 {

// A failure of the identity service's client. `code` names the kind; `isRetryable`
// tells whether the same call may succeed later (a network failure, a busy server)
// or never will (a refused grant, nothing stored). Messages never carry tokens.
class Auth0Error : public Error {
public:
    Auth0Error(QString code, const QString &message, bool retryable);

    const QString &code() const { return _code; }
    bool isRetryable() const { return _retryable; }

private:
    QString _code;
    bool _retryable;
};

// The browser login failed or was left.
class WebAuthError : public Auth0Error {
public:
    // The login was abandoned (a newer login started, or the client went away).
    static constexpr const char *kCancelled = "a0.authentication_canceled";
    static constexpr const char *kUserCancelled = "USER_CANCELLED";
    // The redirect came back with another state than the one sent.
    static constexpr const char *kStateMismatch = "a0.state_mismatch";
    static constexpr const char *kIdTokenInvalid = "a0.id_token_invalid";
    static constexpr const char *kLoopbackUnavailable = "a0.loopback_unavailable";

    using Auth0Error::Auth0Error;
};

// The identity service's token, revocation or logout endpoint failed.
// Its message may carry the service's description, which can quote what the user
// typed; logs and reports get the code and status only.
class AuthenticationApiError : public Auth0Error, public EchoingError {
public:
    static constexpr const char *kNetworkError = "a0.network_error";
    static constexpr const char *kInvalidResponse = "a0.invalid_response";

    AuthenticationApiError(QString code, const QString &message, bool retryable, int statusCode)
        : Auth0Error(std::move(code), message, retryable), _statusCode(statusCode)
    {
    }
    // 0 when there was no answer.
    int statusCode() const { return _statusCode; }

    std::string kind() const override
    {
        return "An identity service call failed (" + code().left(100).toStdString() + ", status "
               + std::to_string(_statusCode) + ").";
    }

private:
    int _statusCode;
};

// The stored credentials cannot be given.
class CredentialsManagerError : public Auth0Error {
public:
    static constexpr const char *kNoCredentials = "NO_CREDENTIALS";
    static constexpr const char *kNoRefreshToken = "NO_REFRESH_TOKEN";
    static constexpr const char *kRenewFailed = "RENEW_FAILED";
    static constexpr const char *kStoreFailed = "STORE_FAILED";

    using Auth0Error::Auth0Error;
};

} // namespace qv::auth0

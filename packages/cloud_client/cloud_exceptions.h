#pragma once

#include "packages/cloud_client/cloud_client.h"

#include <QString>

#include <string>

namespace qv::cloud {

// Failures of the API plugin's requests; each carries a suggestion for the user.
// Messages never hold a response body, a token or a key.
class ApiException : public CloudClientError {
public:
    ApiException(const std::string &message, QString recoverySuggestion)
        : CloudClientError(message), _recoverySuggestion(std::move(recoverySuggestion))
    {
    }
    const QString &recoverySuggestion() const { return _recoverySuggestion; }

private:
    QString _recoverySuggestion;
};

// The request did not reach the API or got no answer.
class NetworkException : public ApiException {
public:
    using ApiException::ApiException;
};

// The operation could not be carried out (no API configured, nothing to sign with, ...).
class ApiOperationException : public ApiException {
public:
    using ApiException::ApiException;
};

// The API answered with a status the operation does not accept.
class HttpStatusException : public ApiException {
public:
    HttpStatusException(int status, const std::string &message, QString recoverySuggestion)
        : ApiException(message, std::move(recoverySuggestion)), _status(status)
    {
    }
    int status() const { return _status; }

private:
    int _status;
};

class UnknownApiException : public ApiException {
public:
    using ApiException::ApiException;
};

// Failures of the identity plugin.
class AuthException : public CloudClientError {
public:
    AuthException(const std::string &message, QString recoverySuggestion)
        : CloudClientError(message), _recoverySuggestion(std::move(recoverySuggestion))
    {
    }
    const QString &recoverySuggestion() const { return _recoverySuggestion; }

private:
    QString _recoverySuggestion;
};

// The plugin's state does not allow the operation (a user-pool user is signed in).
class InvalidStateException : public AuthException {
public:
    using AuthException::AuthException;
};

// There is no federated identity, so no identity id and no credentials.
class SignedOutException : public AuthException {
public:
    using AuthException::AuthException;
};

// The identity pool did not answer.
class AuthNetworkException : public AuthException {
public:
    using AuthException::AuthException;
};

// The identity pool refused the request; `errorType` is its error code
// ("NotAuthorizedException", ...), `status` the HTTP status.
class AuthServiceException : public AuthException {
public:
    AuthServiceException(QString errorType, int status, const std::string &message, QString recoverySuggestion)
        : AuthException(message, std::move(recoverySuggestion)), _errorType(std::move(errorType)), _status(status)
    {
    }
    const QString &errorType() const { return _errorType; }
    int status() const { return _status; }

private:
    QString _errorType;
    int _status;
};

} // namespace qv::cloud

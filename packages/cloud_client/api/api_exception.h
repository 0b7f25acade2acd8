#pragma once

#include "packages/cloud_client/cloud_client.h"

#include <QString>

#include <optional>

namespace qv::cloud {

// A failed call of the API plugin: a message and, where there is one, what the caller
// can do about it. The text form (what()) is the message.
class ApiException : public CloudClientError {
public:
    explicit ApiException(QString message, std::optional<QString> recoverySuggestion = std::nullopt,
                          std::optional<QString> underlyingException = std::nullopt);

    const QString &message() const { return _message; }
    const std::optional<QString> &recoverySuggestion() const { return _recoverySuggestion; }
    // The text of the failure underneath, when this one wraps another.
    const std::optional<QString> &underlyingException() const { return _underlyingException; }

private:
    QString _message;
    std::optional<QString> _recoverySuggestion;
    std::optional<QString> _underlyingException;
};

// The operation itself failed: a request that cannot be built, an answer without data,
// the server's GraphQL errors.
class ApiOperationException : public ApiException {
public:
    using ApiException::ApiException;
};

// The back end could not be reached, or the connection broke before an answer.
class NetworkException : public ApiException {
public:
    using ApiException::ApiException;
};

// The back end answered with an HTTP status that carries no GraphQL answer.
class HttpStatusException : public ApiException {
public:
    HttpStatusException(int statusCode, QString message);

    int statusCode() const { return _statusCode; }

private:
    int _statusCode;
};

} // namespace qv::cloud

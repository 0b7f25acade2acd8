#pragma once

#include "packages/cloud_client/cloud_client.h"

#include <QDateTime>
#include <QString>

#include <exception>
#include <optional>
#include <variant>

namespace qv::cloud {

// Temporary AWS credentials of the identity pool. Never logged.
struct AwsTemporaryCredentials {
    QString accessKeyId;
    QString secretAccessKey;
    QString sessionToken;
    std::optional<QDateTime> expiration; // UTC
};

// Tokens of a sign-in to the legacy user pool, left from before the app signed in
// through its identity service.
struct UserPoolTokens {
    QString idToken;
    QString accessToken;
    QString refreshToken;
};

// A session result: a value, nothing, or the failure that stands in its place.
template <typename T>
using SessionResult = std::variant<std::monostate, T, std::exception_ptr>;

// What the identity plugin knows of the session right now.
struct IdentityPoolSession {
    bool isSignedIn = false;
    SessionResult<UserPoolTokens> userPoolTokens;
    SessionResult<QString> identityId;
    SessionResult<AwsTemporaryCredentials> awsCredentials;
};

struct FederationResult {
    QString identityId;
    AwsTemporaryCredentials credentials;
};

// The identity plugin cannot do this now (it is signed in to the user pool, or has no
// federation to use).
class InvalidStateError : public CloudClientError {
public:
    using CloudClientError::CloudClientError;
};

// The session is signed out: no identity, no credentials.
class SignedOutError : public CloudClientError {
public:
    using CloudClientError::CloudClientError;
};

// The identity pool's service refused a call: its error type ("NotAuthorizedException",
// ...) and message; or it could not be reached (type "NetworkError").
class IdentityPoolServiceError : public CloudClientError {
public:
    IdentityPoolServiceError(QString type, const QString &message, bool retryable)
        : CloudClientError((type + QStringLiteral(": ") + message).toStdString()), _type(std::move(type)),
          _retryable(retryable)
    {
    }
    const QString &type() const { return _type; }
    bool isRetryable() const { return _retryable; }

private:
    QString _type;
    bool _retryable;
};

} // namespace qv::cloud

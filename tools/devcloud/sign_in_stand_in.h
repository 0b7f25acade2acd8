#pragma once

#include "tools/devcloud/dev_cloud_server.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace qv::devcloud {

class DataFolder;

// devcloud as the identity service of the sign-in:
//   GET  /authorize      the login page: a form for the dev account. Checks the client
//                        id, the redirect address (http://127.0.0.1:<port>/callback, the
//                        app's loopback redirect), the PKCE challenge (S256) and the state.
//   POST /authorize      the form: right e-mail and password → 302 to the redirect with
//                        a one-time code and the state; wrong ones → the form again.
//   POST /oauth/token    "authorization_code" (code, verifier, redirect address) and
//                        "refresh_token"; a wrong verifier, a used code or an unknown or
//                        revoked refresh token is refused with invalid_grant.
//   POST /oauth/revoke   ends a refresh token.
//   GET  /v2/logout      ends the browser's login session (there is none to keep).
// The tokens are opaque and live in memory, or in a data folder (keepIn); the id token is
// a JWT whose claims the app reads. Faults of the token endpoint go through the server's
// faults on kTokenPath.
class IdentityStandIn {
public:
    static constexpr const char *kAuthorizePath = "/authorize";
    static constexpr const char *kTokenPath = "/oauth/token";
    static constexpr const char *kRevokePath = "/oauth/revoke";
    static constexpr const char *kLogoutPath = "/v2/logout";
    static constexpr const char *kClientId = "quorvane-local-desktop";
    static constexpr const char *kDevEmail = "dev@quorvane.local";
    static constexpr const char *kDevPhone = "+41 44 000 00 00";
    static constexpr const char *kDevSubject = "auth0|devcloud-dev-user";

    // `devPassword` signs the dev account in; a setting of devcloud, never of the app.
    IdentityStandIn(DevCloudServer &server, QString devPassword);
    ~IdentityStandIn();

    // The identity service's domain as the app's environment names it ("127.0.0.1:<port>").
    QString domain() const;
    // Keeps the key the id tokens are signed with and the live refresh and access tokens
    // in `folder`, as a back end keeps its users' sessions across restarts: takes what is
    // there, then saves after every change. DataFolderError when what is there cannot
    // be read.
    void keepIn(std::shared_ptr<DataFolder> folder);
    void setAccessTokenLifetime(std::chrono::seconds lifetime);

    // The user an access token belongs to, while it is valid.
    std::optional<QString> ownerOfAccessToken(const QString &token) const;

    // The refresh token sent by the last token request that carried one, and whether it
    // is still valid.
    bool isRefreshTokenValid(const QString &token) const;
    int revocations() const;
    int codesIssued() const;

    // Token-endpoint faults: the next `times` token requests answer 503 (the client may
    // try again), 403 invalid_grant (it may not), or wait `delay` first.
    void failTokenRequests(bool retryable, int times = 1);
    void slowTokenRequests(std::chrono::milliseconds delay, int times = 1);

private:
    struct State;
    std::shared_ptr<State> _state;
    DevCloudServer &_server;
};

// devcloud as the Cognito identity pool's public JSON API ("application/x-amz-json-1.1",
// "X-Amz-Target: AWSCognitoIdentityService.<operation>") at kPath: GetId and
// GetCredentialsForIdentity, for logins of the identity service above (provider name:
// its domain). It also checks the SigV4 signature of REST requests made with the
// temporary credentials it issued.
class IdentityPoolStandIn {
public:
    static constexpr const char *kPath = "/cognito-identity/";
    static constexpr const char *kService = "execute-api";
    static constexpr std::chrono::minutes kClockSkew{5};

    IdentityPoolStandIn(DevCloudServer &server, const IdentityStandIn &identity, QString poolId, QString region);
    ~IdentityPoolStandIn();

    void setCredentialLifetime(std::chrono::seconds lifetime);
    int credentialsIssued() const;
    // Keeps the identities and their live credentials in `folder` (see IdentityStandIn).
    void keepIn(std::shared_ptr<DataFolder> folder);
    // The next `times` GetCredentialsForIdentity calls fail with `type` (an AWS error type
    // such as "NotAuthorizedException") and `message`.
    void failFederation(QString type, QString message, int times = 1);

    // Throws HttpError 403 with API Gateway's {"message": ...} unless `request` carries a
    // valid signature of live credentials: the right key, session token and scope, a date
    // within kClockSkew of the server's clock, and the signed headers as sent.
    void verifySignature(const HttpRequest &request) const;
    // The identity (sub) whose credentials signed the request; verifySignature first.
    std::optional<QString> signerOf(const HttpRequest &request) const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

// The identity pool the deployment's cloud configuration names.
struct DeploymentIdentityPool {
    QString poolId;
    QString region;
};
DeploymentIdentityPool deploymentIdentityPool();

} // namespace qv::devcloud

#pragma once

#include "packages/auth0_client/credentials.h"
#include "runtime/async/clock.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;

namespace qv::auth0 {

// The identity service's tenant: its domain and the app's public client id.
struct Auth0Tenant {
    QString domain;
    QString clientId;

    // https://<domain>, or http:// for a tenant on this machine's loopback (the local
    // stand-in), which has no certificate.
    QUrl baseUrl() const;
    // The issuer the id tokens name: the base address with a final "/".
    QString issuer() const;
};

// The identity service's endpoints that the client calls itself: the token endpoint
// (code exchange and renewal) and the revocation endpoint. Failures are
// AuthenticationApiError: retryable without an answer, for 429 and for 5xx.
class AuthenticationApi {
public:
    AuthenticationApi(Auth0Tenant tenant, Clock &clock);
    virtual ~AuthenticationApi();

    const Auth0Tenant &tenant() const { return _tenant; }

    // The authorization code with the verifier of its challenge, for the same redirect address.
    virtual QCoro::Task<Credentials> exchangeCode(QString code, QString verifier, QString redirectUri);
    // New tokens for a refresh token; the answer may leave the refresh token and the id
    // token out, and the caller keeps its own then.
    virtual QCoro::Task<Credentials> renew(QString refreshToken);
    // Ends a refresh token at the service.
    virtual QCoro::Task<void> revoke(QString refreshToken);

private:
    QCoro::Task<QByteArray> post(QString path, QByteArray body);
    Credentials credentialsFrom(const QByteArray &body) const;

    Auth0Tenant _tenant;
    Clock &_clock;
    std::shared_ptr<QNetworkAccessManager> _network;
};

} // namespace qv::auth0

#pragma once

#include "packages/cloud_client/auth/identity_pool_session.h"
#include "runtime/async/clock.h"

#include <qcoro/qcorotask.h>

#include <QMap>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;

namespace qv::cloud {

// The identity pool's public JSON API (unsigned calls, "application/x-amz-json-1.1",
// "X-Amz-Target: AWSCognitoIdentityService.<operation>"). Failures are
// IdentityPoolServiceError.
class CognitoIdentityClient {
public:
    using Logins = QMap<QString, QString>; // provider name → token

    // Deadlines run on `clock`, or on the system clock when none is given.
    explicit CognitoIdentityClient(QUrl endpoint, std::shared_ptr<Clock> clock = nullptr);
    ~CognitoIdentityClient();

    const QUrl &endpoint() const { return _endpoint; }

    QCoro::Task<QString> getId(QString identityPoolId, Logins logins);
    QCoro::Task<AwsTemporaryCredentials> getCredentialsForIdentity(QString identityId, Logins logins);

    // https://cognito-identity.<region>.amazonaws.com/
    static QUrl regionalEndpoint(const QString &region);

private:
    QCoro::Task<QByteArray> call(QByteArray operation, QByteArray body);

    QUrl _endpoint;
    std::shared_ptr<Clock> _clock;
    std::shared_ptr<QNetworkAccessManager> _network;
};

} // namespace qv::cloud

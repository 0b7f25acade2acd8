#pragma once

#include "packages/auth0_client/auth0_errors.h"
#include "packages/auth0_client/authentication_api.h"
#include "packages/common/utils/completer.h"

#include <QTimeZone>

#include <deque>

namespace qv::auth0::test {

// The token endpoint as tests script it: renewals wait for the test to answer them.
class FakeAuthenticationApi : public AuthenticationApi {
public:
    explicit FakeAuthenticationApi(Clock &clock) : AuthenticationApi({QStringLiteral("tenant"), QStringLiteral("app")}, clock) {}

    QCoro::Task<Credentials> exchangeCode(QString code, QString verifier, QString redirectUri) override
    {
        exchanges.push_back({code, verifier, redirectUri});
        Credentials credentials = exchangeAnswer;
        co_return credentials;
    }
    QCoro::Task<Credentials> renew(QString refreshToken) override
    {
        renewedWith.append(refreshToken);
        Completer<Credentials> answer;
        pendingRenewals.push_back(answer);
        Credentials credentials = co_await answer.future();
        co_return credentials;
    }
    QCoro::Task<void> revoke(QString refreshToken) override
    {
        revoked.append(refreshToken);
        if (revokeFails) {
            throw AuthenticationApiError(QString::fromLatin1(AuthenticationApiError::kNetworkError),
                                         QStringLiteral("offline"), true, 0);
        }
        co_return;
    }

    struct Exchange {
        QString code, verifier, redirectUri;
    };
    std::vector<Exchange> exchanges;
    Credentials exchangeAnswer;
    QStringList renewedWith;
    std::deque<Completer<Credentials>> pendingRenewals;
    QStringList revoked;
    bool revokeFails = false;
};

inline Credentials credentialsFor(const QString &sub, const QDateTime &expiresAt, std::optional<QString> refresh)
{
    Credentials credentials;
    credentials.idToken = QStringLiteral("id-") + sub;
    credentials.accessToken = QStringLiteral("access-") + sub + expiresAt.toString(Qt::ISODate);
    credentials.refreshToken = std::move(refresh);
    credentials.expiresAt = expiresAt;
    credentials.profile.sub = sub;
    return credentials;
}

} // namespace qv::auth0::test

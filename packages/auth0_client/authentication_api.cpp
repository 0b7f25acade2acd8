#include "packages/auth0_client/authentication_api.h"

#include "packages/auth0_client/auth0_errors.h"
#include "packages/common/net/bounded_reply.h"
#include "packages/common/net/network_limits.h"
#include "runtime/core/json.h"

#include <cstdint>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimeZone>

namespace qv::auth0 {

namespace {

bool isLoopbackHost(const QString &host)
{
    return host == u"127.0.0.1" || host == u"localhost" || host == u"[::1]" || host == u"::1";
}

QString textOf(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

// A token lifetime in whole seconds, positive and at most kMaxTokenLifetime: anything
// else (negative, fractional, huge) is a faulty answer, not a token to keep.
bool isSaneLifetime(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) {
        return false;
    }
    if (found->is_number_unsigned()) {
        const std::uint64_t seconds = found->get<std::uint64_t>();
        return seconds > 0 && seconds <= std::uint64_t(net::kMaxTokenLifetime.count());
    }
    const std::int64_t seconds = found->get<std::int64_t>();
    return seconds > 0 && seconds <= net::kMaxTokenLifetime.count();
}

} // namespace

QUrl Auth0Tenant::baseUrl() const
{
    const QString host = domain.section(u':', 0, 0);
    return QUrl((isLoopbackHost(host) ? QStringLiteral("http://") : QStringLiteral("https://")) + domain);
}

QString Auth0Tenant::issuer() const
{
    return baseUrl().toString() + u'/';
}

AuthenticationApi::AuthenticationApi(Auth0Tenant tenant, Clock &clock)
    : _tenant(std::move(tenant)), _clock(clock), _network(std::make_shared<QNetworkAccessManager>())
{
}

AuthenticationApi::~AuthenticationApi() = default;

QCoro::Task<QByteArray> AuthenticationApi::post(QString path, QByteArray body)
{
    const std::shared_ptr<QNetworkAccessManager> network = _network;
    QNetworkRequest request(QUrl(_tenant.baseUrl().toString() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    request.setTransferTimeout(30'000);
    std::unique_ptr<QNetworkReply> reply(network->post(request, body));
    const net::ReplyLimits limits{net::kMaxAuthReplyBytes, net::kRequestDeadline};
    const net::BoundedReply read = co_await net::readBoundedReply(std::move(reply), _clock, limits);
    if (!read.ok()) {
        throw AuthenticationApiError(QString::fromLatin1(AuthenticationApiError::kNetworkError),
                                     QStringLiteral("The identity service could not be reached: ") + read.failureText(),
                                     true, 0);
    }
    const int code = read.status;
    const QByteArray &answer = read.body;
    if (code >= 200 && code < 300) {
        co_return answer;
    }
    const Json error = Json::parse(answer.toStdString(), nullptr, false);
    QString errorCode = error.is_object() ? textOf(error, "error") : QString();
    if (errorCode.isEmpty()) {
        errorCode = QStringLiteral("a0.http_%1").arg(code);
    }
    const QString description = error.is_object() ? textOf(error, "error_description") : QString();
    const bool retryable = code == 429 || code >= 500;
    throw AuthenticationApiError(errorCode,
                                 QStringLiteral("The identity service refused the request (%1 %2)%3")
                                     .arg(code)
                                     .arg(errorCode, description.isEmpty() ? QString() : QStringLiteral(": ") + description),
                                 retryable, code);
}

Credentials AuthenticationApi::credentialsFrom(const QByteArray &body) const
{
    const Json json = Json::parse(body.toStdString(), nullptr, false);
    if (!json.is_object() || textOf(json, "access_token").isEmpty() || !isSaneLifetime(json, "expires_in")) {
        throw AuthenticationApiError(QString::fromLatin1(AuthenticationApiError::kInvalidResponse),
                                     QStringLiteral("The identity service answered without usable tokens."), false, 200);
    }
    Credentials credentials;
    credentials.accessToken = textOf(json, "access_token");
    credentials.idToken = textOf(json, "id_token");
    const QString refresh = textOf(json, "refresh_token");
    if (!refresh.isEmpty()) {
        credentials.refreshToken = refresh;
    }
    const QString type = textOf(json, "token_type");
    if (!type.isEmpty()) {
        credentials.tokenType = type;
    }
    credentials.scopes = textOf(json, "scope").split(u' ', Qt::SkipEmptyParts);
    const qint64 lifetime = json["expires_in"].get<qint64>();
    const qint64 now = std::chrono::duration_cast<std::chrono::seconds>(_clock.now().time_since_epoch()).count();
    credentials.expiresAt = QDateTime::fromSecsSinceEpoch(now + lifetime, QTimeZone::utc());
    if (!credentials.idToken.isEmpty()) {
        const std::optional<IdTokenClaims> claims = decodeIdToken(credentials.idToken);
        if (!claims || claims->issuer != _tenant.issuer() || !claims->audience.contains(_tenant.clientId)
            || (claims->expiresAt && *claims->expiresAt < now)) {
            throw AuthenticationApiError(QString::fromLatin1(AuthenticationApiError::kInvalidResponse),
                                         QStringLiteral("The identity service answered with an id token that is not for this app."),
                                         false, 200);
        }
        credentials.profile = claims->profile;
    }
    return credentials;
}

QCoro::Task<Credentials> AuthenticationApi::exchangeCode(QString code, QString verifier, QString redirectUri)
{
    Json body = Json::object();
    body["grant_type"] = "authorization_code";
    body["client_id"] = _tenant.clientId.toStdString();
    body["code"] = code.toStdString();
    body["code_verifier"] = verifier.toStdString();
    body["redirect_uri"] = redirectUri.toStdString();
    const QByteArray answer = co_await post(QStringLiteral("/oauth/token"), QByteArray::fromStdString(body.dump()));
    Credentials credentials = credentialsFrom(answer);
    co_return credentials;
}

QCoro::Task<Credentials> AuthenticationApi::renew(QString refreshToken)
{
    Json body = Json::object();
    body["grant_type"] = "refresh_token";
    body["client_id"] = _tenant.clientId.toStdString();
    body["refresh_token"] = refreshToken.toStdString();
    const QByteArray answer = co_await post(QStringLiteral("/oauth/token"), QByteArray::fromStdString(body.dump()));
    Credentials credentials = credentialsFrom(answer);
    co_return credentials;
}

QCoro::Task<void> AuthenticationApi::revoke(QString refreshToken)
{
    Json body = Json::object();
    body["client_id"] = _tenant.clientId.toStdString();
    body["token"] = refreshToken.toStdString();
    co_await post(QStringLiteral("/oauth/revoke"), QByteArray::fromStdString(body.dump()));
}

} // namespace qv::auth0

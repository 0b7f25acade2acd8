/*
 * Talks to the Amazon Cognito identity pool service: it trades sign-in tokens for an identity id,
 * and that id with the tokens for temporary AWS credentials. Both public requests build a JSON
 * body and go through call(), which posts it, limits the reply and turns a failure into an
 * IdentityPoolServiceError. They then check the document themselves, so a caller gets either a
 * complete result or an exception.
 */
#include "packages/cloud_client/auth/cognito_identity_client.h"

#include "packages/common/net/bounded_reply.h"
#include "packages/common/net/network_limits.h"
#include "runtime/core/json.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimeZone>

namespace qv::cloud {

namespace {

Json loginsJson(const CognitoIdentityClient::Logins &logins)
{
    Json object = Json::object();
    for (auto it = logins.cbegin(); it != logins.cend(); ++it) {
        object[toStd(it.key())] = toStd(it.value());
    }
    return object;
}

// Gives an empty string for a key that is missing or not text, so callers need a single isEmpty()
// check. The value must be an object already.
QString textAt(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? fromStd(found->get<std::string>()) : QString();
}

IdentityPoolServiceError malformed()
{
    return IdentityPoolServiceError(QStringLiteral("InvalidResponse"),
                                    QStringLiteral("The identity pool answered with an unexpected document."), false);
}

} // namespace

// A null clock is replaced by the system clock, so call() can dereference it without a check.
CognitoIdentityClient::CognitoIdentityClient(QUrl endpoint, std::shared_ptr<Clock> clock)
    : _endpoint(std::move(endpoint)), _clock(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      _network(std::make_shared<QNetworkAccessManager>())
{
}

CognitoIdentityClient::~CognitoIdentityClient() = default;

QUrl CognitoIdentityClient::regionalEndpoint(const QString &region)
{
    return QUrl(QStringLiteral("https://cognito-identity.%1.amazonaws.com/").arg(region));
}

QCoro::Task<QByteArray> CognitoIdentityClient::call(QByteArray operation, QByteArray body)
{
    // The coroutine keeps its own share of the manager. Qt makes a reply the child of its manager,
    // so a manager destroyed during the wait would take the reply with it.
    const std::shared_ptr<QNetworkAccessManager> network = _network;
    QNetworkRequest request(_endpoint);
    request.setRawHeader("Content-Type", "application/x-amz-json-1.1");
    request.setRawHeader("X-Amz-Target", "AWSCognitoIdentityService." + operation);
    // Qt aborts the request when no data moves for 30 seconds; the limits given to
    // readBoundedReply apply besides that.
    request.setTransferTimeout(30'000);
    std::unique_ptr<QNetworkReply> reply(network->post(request, body));
    const net::ReplyLimits limits{net::kMaxAuthReplyBytes, net::kRequestDeadline};
    const net::BoundedReply read = co_await net::readBoundedReply(std::move(reply), *_clock, limits);
    if (!read.ok()) {
        throw IdentityPoolServiceError(QStringLiteral("NetworkError"),
                                       QStringLiteral("The identity pool could not be reached: ") + read.failureText(),
                                       true);
    }
    const QByteArray &answer = read.body;
    if (read.status == 200) {
        co_return answer;
    }
    // Parsed without exceptions: a body that is not JSON, such as a proxy's HTML page, gives a
    // value that is no object and so an empty type.
    const Json error = Json::parse(answer.toStdString(), nullptr, false);
    QString type = error.is_object() ? textAt(error, "__type") : QString();
    // Some answers name the type with its namespace ("...#NotAuthorizedException").
    type = type.section(u'#', -1);
    // A 502 without a usable type is reported as "HttpStatus502".
    if (type.isEmpty()) {
        type = QStringLiteral("HttpStatus%1").arg(read.status);
    }
    // The service's own message may repeat what it was sent (a login token); the
    // error names its kind only.
    throw IdentityPoolServiceError(type.left(100), QStringLiteral("The identity pool refused the request."),
                                   read.status >= 500 || read.status == 429);
}

QCoro::Task<QString> CognitoIdentityClient::getId(QString identityPoolId, Logins logins)
{
    const Json body{{"IdentityPoolId", toStd(identityPoolId)}, {"Logins", loginsJson(logins)}};
    const QByteArray answer = co_await call("GetId", QByteArray::fromStdString(body.dump()));
    // Status 200 does not vouch for the body: text that does not parse ends in malformed() as
    // well.
    const Json json = Json::parse(answer.toStdString(), nullptr, false);
    const QString identityId = json.is_object() ? textAt(json, "IdentityId") : QString();
    if (identityId.isEmpty()) {
        throw malformed();
    }
    co_return identityId;
}

QCoro::Task<AwsTemporaryCredentials> CognitoIdentityClient::getCredentialsForIdentity(QString identityId, Logins logins)
{
    const Json body{{"IdentityId", toStd(identityId)}, {"Logins", loginsJson(logins)}};
    const QByteArray answer = co_await call("GetCredentialsForIdentity", QByteArray::fromStdString(body.dump()));
    const Json json = Json::parse(answer.toStdString(), nullptr, false);
    // The order matters: a const Json must not be indexed with a key it lacks, so contains() comes
    // first.
    if (!json.is_object() || !json.contains("Credentials") || !json["Credentials"].is_object()) {
        throw malformed();
    }
    const Json &credentials = json["Credentials"];
    AwsTemporaryCredentials result;
    result.accessKeyId = textAt(credentials, "AccessKeyId");
    result.secretAccessKey = textAt(credentials, "SecretKey");
    result.sessionToken = textAt(credentials, "SessionToken");
    // The service gives seconds since the epoch, possibly with a fraction: 1700000000.5 becomes
    // 1700000000500 ms. Without a number the expiration keeps its default and the credentials are
    // still returned.
    if (const auto expiration = credentials.find("Expiration"); expiration != credentials.end() && expiration->is_number()) {
        result.expiration = QDateTime::fromMSecsSinceEpoch(
            static_cast<qint64>(expiration->get<double>() * 1000.0), QTimeZone::utc());
    }
    // The three parts are only usable together for signing, so one missing part rejects the whole
    // answer.
    if (result.accessKeyId.isEmpty() || result.secretAccessKey.isEmpty() || result.sessionToken.isEmpty()) {
        throw malformed();
    }
    co_return result;
}

} // namespace qv::cloud

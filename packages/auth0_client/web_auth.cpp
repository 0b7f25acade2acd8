#include "packages/auth0_client/web_auth.h"

#include "packages/auth0_client/auth0_errors.h"
#include "packages/auth0_client/credentials_manager.h"
#include "packages/auth0_client/loopback_redirect.h"
#include "packages/auth0_client/pkce.h"

#include <QDebug>
#include <QUrlQuery>

namespace qv::auth0 {

struct WebAuth::Attempt {
    LoopbackRedirect redirect;
    Pkce pkce = Pkce::generate();
    QByteArray state = randomUrlSafe(32);
    QByteArray nonce = randomUrlSafe(32);
    QUrl authorizeUrl;
};

namespace {

WebAuthError cancelled()
{
    return WebAuthError(QString::fromLatin1(WebAuthError::kCancelled), QStringLiteral("The login was left unfinished."),
                        false);
}

// Compares without stopping at the first difference.
bool sameSecret(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

} // namespace

WebAuth::WebAuth(std::shared_ptr<AuthenticationApi> api, std::shared_ptr<CredentialsManager> manager, UrlOpener opener)
    : _api(std::move(api)), _manager(std::move(manager)), _opener(std::move(opener))
{
}

WebAuth::~WebAuth()
{
    if (_current) {
        _current->redirect.abandon(std::make_exception_ptr(cancelled()));
    }
}

std::optional<QUrl> WebAuth::pendingAuthorizeUrl() const
{
    if (!_current) {
        return std::nullopt;
    }
    return _current->authorizeUrl;
}

QCoro::Task<Credentials> WebAuth::login(WebLoginOptions options)
{
    // One login at a time: the earlier one's listener closes and its caller hears it ended.
    if (_current) {
        _current->redirect.abandon(std::make_exception_ptr(cancelled()));
        _current.reset();
    }
    const std::shared_ptr<Attempt> attempt = std::make_shared<Attempt>();
    if (!attempt->redirect.listen()) {
        throw WebAuthError(QString::fromLatin1(WebAuthError::kLoopbackUnavailable),
                           QStringLiteral("No loopback port could be opened for the login redirect."), true);
    }
    const std::shared_ptr<AuthenticationApi> api = _api;
    const std::shared_ptr<CredentialsManager> manager = _manager;
    const QString redirectUri = attempt->redirect.redirectUri().toString();

    QUrlQuery query;
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("client_id"), api->tenant().clientId);
    query.addQueryItem(QStringLiteral("redirect_uri"), redirectUri);
    query.addQueryItem(QStringLiteral("scope"), options.scopes.join(u' '));
    query.addQueryItem(QStringLiteral("state"), QString::fromLatin1(attempt->state));
    query.addQueryItem(QStringLiteral("nonce"), QString::fromLatin1(attempt->nonce));
    query.addQueryItem(QStringLiteral("code_challenge"), QString::fromLatin1(attempt->pkce.challenge));
    query.addQueryItem(QStringLiteral("code_challenge_method"), QString::fromLatin1(Pkce::kMethod));
    query.addQueryItem(QStringLiteral("prompt"), QStringLiteral("login"));
    if (options.audience) {
        query.addQueryItem(QStringLiteral("audience"), *options.audience);
    }
    for (auto it = options.parameters.cbegin(); it != options.parameters.cend(); ++it) {
        query.addQueryItem(it.key(), it.value());
    }
    QUrl authorize(api->tenant().baseUrl().toString() + QStringLiteral("/authorize"));
    // Encoded fully, so "+", "/" and "=" in values reach the page as they are.
    QString encodedQuery;
    for (const auto &[name, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (!encodedQuery.isEmpty()) {
            encodedQuery += u'&';
        }
        encodedQuery += QString::fromLatin1(QUrl::toPercentEncoding(name)) + u'='
                        + QString::fromLatin1(QUrl::toPercentEncoding(value));
    }
    authorize.setQuery(encodedQuery, QUrl::StrictMode);
    attempt->authorizeUrl = authorize;
    _current = attempt;

    // The address carries no secret (only the challenge of the verifier kept here), so it
    // is printed: on a machine without a browser the user opens it by hand.
    const bool opened = _opener && _opener(authorize);
    qInfo().noquote() << (opened ? QStringLiteral("WebAuth: login page opened in the browser; if it did not appear, open: %1")
                                 : QStringLiteral("WebAuth: no browser opened the login page; open this address to sign in: %1"))
                             .arg(authorize.toString(QUrl::FullyEncoded));

    const Completer<QUrlQuery> arrival = attempt->redirect.arrival();
    const QUrlQuery callback = co_await arrival.future();

    const QByteArray returnedState = callback.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded).toLatin1();
    if (!sameSecret(returnedState, attempt->state)) {
        throw WebAuthError(QString::fromLatin1(WebAuthError::kStateMismatch),
                           QStringLiteral("The login came back with a state that this app did not send."), false);
    }
    const QString error = callback.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
    if (!error.isEmpty()) {
        const QString description = callback.queryItemValue(QStringLiteral("error_description"), QUrl::FullyDecoded);
        throw WebAuthError(error, QStringLiteral("The login page refused the login: %1").arg(description.left(200)),
                           false);
    }
    const QString code = callback.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (code.isEmpty()) {
        throw WebAuthError(QStringLiteral("a0.missing_code"), QStringLiteral("The login came back without a code."), false);
    }
    Credentials credentials =
        co_await api->exchangeCode(code, QString::fromLatin1(attempt->pkce.verifier), redirectUri);
    const std::optional<IdTokenClaims> claims = decodeIdToken(credentials.idToken);
    if (!claims || claims->nonce != QString::fromLatin1(attempt->nonce)) {
        throw WebAuthError(QString::fromLatin1(WebAuthError::kIdTokenInvalid),
                           QStringLiteral("The login's id token does not belong to this login."), false);
    }
    co_await manager->store(credentials);
    co_return credentials;
}

} // namespace qv::auth0

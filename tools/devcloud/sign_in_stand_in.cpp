/*
 * Runs two HTTP services on a DevCloudServer: an OAuth login that ends in bearer tokens, and an
 * identity pool that trades such a token for temporary AWS-style credentials. A login posts the
 * form, gets a one-time code on a loopback redirect, and redeems it for tokens at the token route.
 * The pool asks the login service who owns an access token, maps that subject to an identity id
 * and issues keys, against which verifySignature later checks signed requests. Route handlers hold
 * their service's state weakly, and each service passes its long-lived state to a DataFolder. The
 * server and the login service must outlive the pool's use of them.
 */
#include "tools/devcloud/sign_in_stand_in.h"

#include "tools/devcloud/data_folder.h"

#include "deployments/deployment.h"
#include "packages/cloud_signing/sigv4.h"
#include "runtime/core/json.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUrlQuery>
#include <QUuid>

#include <deque>
#include <functional>

namespace qv::devcloud {

namespace {

// Draws the bytes from the system generator and returns them as unpadded base64url, so the result
// is longer than the argument: 32 bytes give 43 characters, 24 give 32. The text needs no escaping
// in a URL or in JSON.
QByteArray randomText(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char &c : raw) {
        c = static_cast<char>(QRandomGenerator::system()->bounded(256));
    }
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// The cast drops the fraction of a second, so expiry checks work in whole seconds on both sides of
// the comparison.
qint64 secondsOf(Clock::TimePoint time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

QDateTime dateTimeOf(Clock::TimePoint time)
{
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count(), QTimeZone::utc());
}

// The parameters of a form body or of a JSON object body.
QUrlQuery parametersOf(const HttpRequest &request)
{
    // A prefix test, so a content type with a charset suffix still counts as JSON. Anything else
    // is read as a form body.
    if (request.header("Content-Type").startsWith("application/json")) {
        const Json body = request.jsonBody();
        QUrlQuery query;
        if (!body.is_object()) {
            throw HttpError(400, "The body must be a JSON object.");
        }
        for (const auto &item : body.items()) {
            // Members that are not strings are left out, which makes them look the same as missing
            // parameters to the callers.
            if (item.value().is_string()) {
                query.addQueryItem(fromStd(item.key()), fromStd(item.value().get<std::string>()));
            }
        }
        return query;
    }
    // QUrlQuery does not read a plus sign as a space, though form encoding writes it that way. The
    // replacement has to come before parsing: "a+b" becomes "a%20b", while a real plus arrives as
    // "%2B" and is not touched.
    QByteArray form = request.body;
    form.replace('+', "%20");
    return QUrlQuery(QString::fromLatin1(form));
}

// A missing parameter and an empty one both give an empty string, so callers test with isEmpty()
// and need no separate presence check.
QString valueOf(const QUrlQuery &query, const char *name)
{
    return query.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
}

// Gives an empty string for a missing key or a value of another type, so restoring a saved entry
// does not throw over one bad field.
QString textAt(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? fromStd(found->get<std::string>()) : QString();
}

HttpResponse oauthError(int status, const char *error, const QString &description)
{
    return HttpResponse::json(Json{{"error", error}, {"error_description", toStd(description)}}, status);
}

// Places the body in the page as raw HTML, so callers must escape any text that came from a
// request before passing it in.
HttpResponse page(int status, const QString &body)
{
    const QString html = QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>devcloud sign-in</title>"
                                        "<style>body{font-family:sans-serif;max-width:24em;margin:10vh auto}"
                                        "label{display:block;margin-top:1em}input{width:100%}</style></head><body>%1"
                                        "</body></html>")
                             .arg(body);
    HttpResponse response = HttpResponse::bytes(html.toUtf8(), "text/html; charset=utf-8", status);
    response.setHeader("Cache-Control", "no-store");
    return response;
}

// The request parameters that the login form carries along as hidden fields. The POST handler runs
// refusalOf on the posted form again and builds the code from it, so a parameter missing from this
// list would be lost between showing the form and issuing the code.
const QStringList kAuthorizeParameters{QStringLiteral("response_type"), QStringLiteral("client_id"),
                                       QStringLiteral("redirect_uri"), QStringLiteral("scope"), QStringLiteral("state"),
                                       QStringLiteral("nonce"), QStringLiteral("code_challenge"),
                                       QStringLiteral("code_challenge_method"), QStringLiteral("audience"),
                                       QStringLiteral("connection"), QStringLiteral("prompt")};

// Why an authorize request is refused; empty when it is acceptable.
QString refusalOf(const QUrlQuery &query)
{
    if (valueOf(query, "response_type") != u"code") {
        return QStringLiteral("response_type must be \"code\".");
    }
    if (valueOf(query, "client_id") != QLatin1StringView(IdentityStandIn::kClientId)) {
        return QStringLiteral("Unknown client_id.");
    }
    const QUrl redirect(valueOf(query, "redirect_uri"), QUrl::StrictMode);
    // QUrl::port() gives -1 when the address names no port, so the test for zero or less also
    // refuses an address without one. Query and fragment are refused because the POST handler
    // later sets its own query on this address.
    if (!redirect.isValid() || redirect.scheme() != u"http" || redirect.host() != u"127.0.0.1" || redirect.port() <= 0
        || redirect.path() != u"/callback" || redirect.hasQuery() || redirect.hasFragment() || !redirect.userInfo().isEmpty()) {
        return QStringLiteral("redirect_uri must be the app's loopback address http://127.0.0.1:<port>/callback.");
    }
    if (valueOf(query, "state").isEmpty()) {
        return QStringLiteral("A state is required.");
    }
    // A SHA-256 digest has 32 bytes, which is exactly 43 characters in unpadded base64url. Any
    // other length could not match the value the token route computes from the verifier.
    static const QRegularExpression challenge(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    if (valueOf(query, "code_challenge_method") != u"S256" || !challenge.match(valueOf(query, "code_challenge")).hasMatch()) {
        return QStringLiteral("A PKCE code_challenge with code_challenge_method S256 is required.");
    }
    return {};
}

} // namespace

// Owned by the IdentityStandIn through a shared pointer, while the route handlers keep a weak one.
// Codes, counters, the password and the lifetime stay in memory; document() picks out what is
// saved.
struct IdentityStandIn::State {
    Clock *clock = nullptr;
    QString devPassword;
    // The key is the 43-character text itself, not the bytes it encodes. It can therefore go into
    // JSON and come back through toLatin1() unchanged, and ID tokens signed before a restart still
    // verify.
    QByteArray signingKey = randomText(32);
    std::chrono::seconds accessLifetime{3600};
    struct Code {
        QString clientId, redirectUri, challenge, nonce, scope, audience, subject;
        qint64 expiresAt = 0;
        bool used = false;
    };
    // Keyed by the code. A redeemed code stays here with its used flag set, and a second attempt
    // gets the same answer as an unknown code.
    QHash<QString, Code> codes;
    struct Refresh {
        QString clientId, subject, scope, audience;
        bool revoked = false;
    };
    QHash<QString, Refresh> refreshTokens;
    struct Access {
        QString subject;
        // The refresh token this access token hangs on, or empty when the login gave none.
        // Revoking a refresh token finds its access tokens through this field.
        QString refreshToken;
        qint64 expiresAt = 0;
    };
    QHash<QString, Access> accessTokens;
    int revocations = 0;
    int codesIssued = 0;
    // Host and port without a scheme, filled in by the handlers' live() on each request. issuer()
    // depends on it, so an ID token must be built after live() has run.
    QString domain;
    std::shared_ptr<DataFolder> folder;

    static constexpr const char *kDocument = "identity";

    // What outlives a restart: the signing key and the tokens still good. Revoked
    // refresh tokens and expired access tokens are refused alike when unknown.
    Json document() const
    {
        Json refresh = Json::object();
        for (auto it = refreshTokens.cbegin(); it != refreshTokens.cend(); ++it) {
            if (!it->revoked) {
                refresh[toStd(it.key())] = Json{{"clientId", toStd(it->clientId)}, {"subject", toStd(it->subject)},
                                                {"scope", toStd(it->scope)}, {"audience", toStd(it->audience)}};
            }
        }
        Json access = Json::object();
        const qint64 now = secondsOf(clock->now());
        for (auto it = accessTokens.cbegin(); it != accessTokens.cend(); ++it) {
            // Skips expired tokens in the saved copy but leaves them in memory, where
            // ownerOfAccessToken refuses them by the same comparison.
            if (it->expiresAt > now) {
                access[toStd(it.key())] = Json{{"subject", toStd(it->subject)},
                                               {"refreshToken", toStd(it->refreshToken)},
                                               {"expiresAt", it->expiresAt}};
            }
        }
        return Json{{"signingKey", signingKey.toStdString()}, {"refreshTokens", refresh}, {"accessTokens", access}};
    }

    void restore(const Json &saved)
    {
        const QString key = textAt(saved, "signingKey");
        // Checked before anything is changed, so a document without a key throws and leaves the
        // present key and tokens in place.
        if (key.isEmpty()) {
            throw DataFolderError("The identity's saved state has no signing key.");
        }
        signingKey = key.toLatin1();
        refreshTokens.clear();
        accessTokens.clear();
        // Named: items() of a temporary would outlive it.
        const Json savedRefresh = saved.value("refreshTokens", Json::object());
        const Json savedAccess = saved.value("accessTokens", Json::object());
        for (const auto &[token, refresh] : savedRefresh.items()) {
            if (refresh.is_object()) {
                refreshTokens.insert(fromStd(token), Refresh{textAt(refresh, "clientId"), textAt(refresh, "subject"),
                                                             textAt(refresh, "scope"), textAt(refresh, "audience"), false});
            }
        }
        for (const auto &[token, access] : savedAccess.items()) {
            // An access token without a whole-number expiry is skipped, since there would be
            // nothing to judge its age by. Refresh tokens carry no expiry and need only be
            // objects.
            if (access.is_object() && access.value("expiresAt", Json()).is_number_integer()) {
                accessTokens.insert(fromStd(token), Access{textAt(access, "subject"), textAt(access, "refreshToken"),
                                                           access["expiresAt"].get<qint64>()});
            }
        }
    }

    // To be called after a change to anything document() saves. The document goes over as a
    // callable, not as a finished value.
    void keep() const { keepDocument(folder, kDocument, [this] { return document(); }); }

    QString issuer() const { return QStringLiteral("http://%1/").arg(domain); }

    // Builds a JWT by hand: encoded header, a dot, encoded claims, a dot, and the HMAC-SHA256 over
    // the first two parts with their dot. It is valid for 36000 seconds, ten hours, whatever
    // lifetime is set for access tokens.
    QString idToken(const QString &subject, const QString &nonce) const
    {
        const qint64 now = secondsOf(clock->now());
        Json claims{{"iss", toStd(issuer())},     {"aud", IdentityStandIn::kClientId},
                    {"sub", toStd(subject)},      {"email", IdentityStandIn::kDevEmail},
                    {"name", "Dev User"},         {"nickname", "dev"},
                    {"phone_number", IdentityStandIn::kDevPhone},
                    {"iat", now},                 {"exp", now + 36000}};
        // Left out when empty, which is the case for a refresh: the nonce belongs to the login
        // that sent it, and the refresh grant passes none.
        if (!nonce.isEmpty()) {
            claims["nonce"] = toStd(nonce);
        }
        const auto encode = [](const QByteArray &data) {
            return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        };
        // The signature covers exactly these encoded bytes, so the same value must be used for the
        // hash and for the token. Dumping the claims a second time elsewhere would be a needless
        // risk of a mismatch.
        const QByteArray signingInput =
            encode(R"({"alg":"HS256","typ":"JWT"})") + '.' + encode(QByteArray::fromStdString(claims.dump()));
        return QString::fromLatin1(signingInput + '.'
                                   + encode(QMessageAuthenticationCode::hash(signingInput, signingKey, QCryptographicHash::Sha256)));
    }

    // Issues an access token and an ID token for either grant and saves the state before
    // answering. For a code, refreshToken is empty and issueRefresh follows the scope; for a
    // refresh, refreshToken is the one presented and issueRefresh is false, so the answer carries
    // no new refresh token and the client goes on using the old one.
    HttpResponse tokens(const QString &subject, const QString &scope, const QString &nonce, const QString &refreshToken,
                        const QString &clientId, const QString &audience, bool issueRefresh)
    {
        const QString access = QStringLiteral("dca.") + QString::fromLatin1(randomText(32));
        accessTokens.insert(access, Access{subject, refreshToken, secondsOf(clock->now()) + accessLifetime.count()});
        Json answer{{"access_token", toStd(access)},
                    {"id_token", toStd(idToken(subject, nonce))},
                    {"scope", toStd(scope)},
                    {"expires_in", accessLifetime.count()},
                    {"token_type", "Bearer"}};
        if (issueRefresh) {
            const QString refresh = QStringLiteral("dcr.") + QString::fromLatin1(randomText(32));
            refreshTokens.insert(refresh, Refresh{clientId, subject, scope, audience, false});
            // Ties the access token stored above to the refresh token made just now, so that
            // revoking the latter also removes the former. It must happen before keep(), or the
            // saved copy would lack the link.
            accessTokens[access].refreshToken = refresh;
            answer["refresh_token"] = toStd(refresh);
        }
        keep();
        HttpResponse response = HttpResponse::json(answer);
        response.setHeader("Cache-Control", "no-store");
        return response;
    }

    // Shows the login form with the request's own parameters as hidden fields, so the POST is
    // complete in itself and nothing about a pending login is stored. A failed attempt calls this
    // again with a notice, and the same parameters travel along for the next try.
    QString form(const QUrlQuery &query, const QString &notice) const
    {
        QString hidden;
        for (const QString &name : kAuthorizeParameters) {
            if (query.hasQueryItem(name)) {
                // The values come from the request and must be escaped. Both are passed to one
                // arg() call, which fills the places in a single pass, so a "%2" inside a value is
                // not taken for a place marker. The same holds for the larger call below.
                hidden += QStringLiteral("<input type=\"hidden\" name=\"%1\" value=\"%2\">")
                              .arg(name, query.queryItemValue(name, QUrl::FullyDecoded).toHtmlEscaped());
            }
        }
        return QStringLiteral("<h1>Sign in to quorvane</h1>%1<form id=\"login\" method=\"post\" action=\"%2\">%3"
                              "<label>E-mail<input name=\"username\" type=\"email\" autocomplete=\"username\" value=\"%4\"></label>"
                              "<label>Password<input name=\"password\" type=\"password\" autocomplete=\"current-password\"></label>"
                              "<p><button type=\"submit\">Continue</button></p></form>")
            .arg(notice.isEmpty() ? QString() : QStringLiteral("<p role=\"alert\">%1</p>").arg(notice.toHtmlEscaped()),
                 QLatin1StringView(IdentityStandIn::kAuthorizePath), hidden, QLatin1StringView(IdentityStandIn::kDevEmail));
    }
};

IdentityStandIn::IdentityStandIn(DevCloudServer &server, QString devPassword)
    : _state(std::make_shared<State>()), _server(server)
{
    _state->clock = &server.clock();
    _state->devPassword = std::move(devPassword);
    // The server holds the handlers, so a strong pointer captured in them would keep the state
    // alive after this object is gone.
    const std::weak_ptr<State> weak = _state;
    DevCloudServer *serverPointer = &server;
    // Each handler calls this first. It turns the weak pointer into a strong one that lasts for
    // the request, or answers 503 once the owner has been destroyed. The port is read here, at
    // request time, so the constructor does not need to know it.
    const auto live = [weak, serverPointer] {
        std::shared_ptr<State> state = weak.lock();
        if (!state) {
            throw HttpError(503, "The identity service is shutting down.");
        }
        state->domain = QStringLiteral("127.0.0.1:%1").arg(serverPointer->port());
        return state;
    };

    server.addRoute("GET", QString::fromLatin1(kAuthorizePath), [live](const HttpRequest &request) {
        const std::shared_ptr<State> state = live();
        const QString refusal = refusalOf(request.query);
        if (!refusal.isEmpty()) {
            return page(400, QStringLiteral("<h1>Sign-in refused</h1><p>%1</p>").arg(refusal.toHtmlEscaped()));
        }
        return page(200, state->form(request.query, {}));
    });

    server.addRoute("POST", QString::fromLatin1(kAuthorizePath), [live](const HttpRequest &request) {
        const std::shared_ptr<State> state = live();
        const QUrlQuery form = parametersOf(request);
        const QString refusal = refusalOf(form);
        if (!refusal.isEmpty()) {
            return page(400, QStringLiteral("<h1>Sign-in refused</h1><p>%1</p>").arg(refusal.toHtmlEscaped()));
        }
        // The e-mail is compared without regard to case, the password exactly. With an empty
        // configured password no login succeeds, not even one with an empty password field.
        if (valueOf(form, "username").compare(QLatin1StringView(kDevEmail), Qt::CaseInsensitive) != 0
            || state->devPassword.isEmpty() || valueOf(form, "password") != state->devPassword) {
            return page(401, state->form(form, QStringLiteral("Wrong e-mail or password.")));
        }
        const QString code = QString::fromLatin1(randomText(24));
        // Keeps what the token route must compare or pass on later: client, redirect address and
        // challenge to check, the rest for the tokens. The code can be redeemed for 60 seconds.
        state->codes.insert(code, State::Code{valueOf(form, "client_id"), valueOf(form, "redirect_uri"),
                                              valueOf(form, "code_challenge"), valueOf(form, "nonce"),
                                              valueOf(form, "scope"), valueOf(form, "audience"),
                                              QString::fromLatin1(kDevSubject), secondsOf(state->clock->now()) + 60, false});
        ++state->codesIssued;
        QUrl redirect(valueOf(form, "redirect_uri"));
        QUrlQuery back;
        // Both values are percent-encoded before they are added, because QUrlQuery leaves some
        // characters alone that a reader could take differently. A state of "a+b" goes out as
        // "a%2Bb" and comes back to the app as it was sent.
        back.addQueryItem(QStringLiteral("code"), QString::fromLatin1(QUrl::toPercentEncoding(code)));
        back.addQueryItem(QStringLiteral("state"),
                          QString::fromLatin1(QUrl::toPercentEncoding(valueOf(form, "state"))));
        redirect.setQuery(back.query(QUrl::FullyEncoded), QUrl::StrictMode);
        HttpResponse response = page(302, QStringLiteral("<p>Signed in.</p>"));
        response.setHeader("Location", redirect.toEncoded());
        return response;
    });

    server.addRoute("POST", QString::fromLatin1(kTokenPath), [live](const HttpRequest &request) {
        const std::shared_ptr<State> state = live();
        const QUrlQuery body = parametersOf(request);
        const QString grant = valueOf(body, "grant_type");
        const QString clientId = valueOf(body, "client_id");
        if (clientId != QLatin1StringView(kClientId)) {
            return oauthError(401, "invalid_client", QStringLiteral("Unknown client."));
        }
        if (grant == u"authorization_code") {
            const auto found = state->codes.find(valueOf(body, "code"));
            // Unknown, used and expired codes get one answer. The comparison is strict, so a code
            // issued at second 100 expires at 160 and still works at 160, but not at 161.
            if (found == state->codes.end() || found->used || found->expiresAt < secondsOf(state->clock->now())) {
                return oauthError(403, "invalid_grant", QStringLiteral("Invalid authorization code"));
            }
            found->used = true; // one attempt only, right or wrong
            // PKCE: hashes the verifier and encodes it as the client did for its challenge. A
            // match shows that the caller redeeming the code is the one that started the login.
            // The encoding must stay unpadded, or no 43-character challenge could match.
            const QByteArray challenge =
                QCryptographicHash::hash(valueOf(body, "code_verifier").toLatin1(), QCryptographicHash::Sha256)
                    .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
            if (found->clientId != clientId || found->redirectUri != valueOf(body, "redirect_uri")) {
                return oauthError(403, "invalid_grant", QStringLiteral("The redirect address differs from the login's."));
            }
            if (QString::fromLatin1(challenge) != found->challenge) {
                return oauthError(403, "invalid_grant", QStringLiteral("Failed to verify code verifier"));
            }
            // A refresh token is issued when the scope lists offline_access as a whole word;
            // "openid offline_access" qualifies. The strings passed are references into the codes
            // table, which tokens() does not change.
            return state->tokens(found->subject, found->scope, found->nonce, {}, clientId, found->audience,
                                 found->scope.split(u' ').contains(u"offline_access"));
        }
        if (grant == u"refresh_token") {
            const QString refresh = valueOf(body, "refresh_token");
            const auto found = state->refreshTokens.constFind(refresh);
            if (found == state->refreshTokens.constEnd() || found->revoked || found->clientId != clientId) {
                return oauthError(403, "invalid_grant", QStringLiteral("Unknown or invalid refresh token."));
            }
            // Subject, scope and audience are references into refreshTokens. They stay valid
            // because issueRefresh is false and tokens() then inserts into accessTokens alone;
            // issuing a new refresh token here would first need copies, since an insert can move
            // the entries.
            HttpResponse response = state->tokens(found->subject, found->scope, {}, refresh, clientId, found->audience, false);
            return response;
        }
        return oauthError(400, "unsupported_grant_type", QStringLiteral("Unsupported grant type."));
    });

    server.addRoute("POST", QString::fromLatin1(kRevokePath), [live](const HttpRequest &request) {
        const std::shared_ptr<State> state = live();
        const QUrlQuery body = parametersOf(request);
        if (valueOf(body, "client_id") != QLatin1StringView(kClientId)) {
            return oauthError(401, "invalid_client", QStringLiteral("Unknown client."));
        }
        const QString token = valueOf(body, "token");
        const auto found = state->refreshTokens.find(token);
        // An unknown or already revoked token falls through to the same 200 answer, so a client
        // can repeat the call. Such a call changes nothing and is not counted in revocations.
        if (found != state->refreshTokens.end() && !found->revoked) {
            found->revoked = true;
            ++state->revocations;
            // Removes the access tokens that hang on this refresh token, so they stop working at
            // once and not at their expiry. erase() already returns the next entry, so the loop
            // header must not advance the iterator as well.
            for (auto access = state->accessTokens.begin(); access != state->accessTokens.end();) {
                access = access->refreshToken == token ? state->accessTokens.erase(access) : std::next(access);
            }
            state->keep();
        }
        return HttpResponse::bytes({}, "application/json", 200);
    });

    server.addRoute("GET", QString::fromLatin1(kLogoutPath), [live](const HttpRequest &) {
        // Called for its check alone, which answers 503 after the service is gone. Signing out
        // leaves the tokens as they are; ending them is the revoke route's job.
        live();
        return page(200, QStringLiteral("<p>Signed out.</p>"));
    });
}

IdentityStandIn::~IdentityStandIn() = default;

// Gives the same host and port as the state's domain, but straight from the server, so it does not
// depend on a request having come in. The pool compares login provider names with it.
QString IdentityStandIn::domain() const
{
    return QStringLiteral("127.0.0.1:%1").arg(_server.port());
}

// Applies to tokens issued from now on, both to their stored expiry and to the expires_in they
// report. Tokens already issued keep theirs.
void IdentityStandIn::setAccessTokenLifetime(std::chrono::seconds lifetime) { _state->accessLifetime = lifetime; }

void IdentityStandIn::keepIn(std::shared_ptr<DataFolder> folder)
{
    takeFrom(*_state, std::move(folder));
}

// Gives the subject while the token is good and nothing when it is unknown, revoked or expired.
// Unlike a code, a token ends at its expiry second: issued at 100 with a lifetime of 60, it works
// at 159 and is refused at 160.
std::optional<QString> IdentityStandIn::ownerOfAccessToken(const QString &token) const
{
    const auto found = _state->accessTokens.constFind(token);
    if (found == _state->accessTokens.constEnd() || found->expiresAt <= secondsOf(_state->clock->now())) {
        return std::nullopt;
    }
    return found->subject;
}

bool IdentityStandIn::isRefreshTokenValid(const QString &token) const
{
    const auto found = _state->refreshTokens.constFind(token);
    return found != _state->refreshTokens.constEnd() && !found->revoked;
}

int IdentityStandIn::revocations() const { return _state->revocations; }
int IdentityStandIn::codesIssued() const { return _state->codesIssued; }

// Scripts the token route to fail in one of two ways: a bare 503 for a failure worth retrying, or
// a complete 403 invalid_grant answer in the shape the route itself uses for a bad code or refresh
// token.
void IdentityStandIn::failTokenRequests(bool retryable, int times)
{
    DevCloudServer::Fault fault;
    fault.times = times;
    if (retryable) {
        fault.status = 503;
    } else {
        fault.response = oauthError(403, "invalid_grant", QStringLiteral("devcloud: scripted refusal"));
    }
    _server.injectFault("POST", QString::fromLatin1(kTokenPath), fault);
}

void IdentityStandIn::slowTokenRequests(std::chrono::milliseconds delay, int times)
{
    DevCloudServer::Fault fault;
    fault.times = times;
    fault.delay = delay;
    _server.injectFault("POST", QString::fromLatin1(kTokenPath), fault);
}

// ---- identity pool --------------------------------------------------------------------

struct IdentityPoolStandIn::State {
    // A plain pointer to the login service, used whenever a login is checked, so that object must
    // outlive the pool's request handling.
    const IdentityStandIn *identity = nullptr;
    Clock *clock = nullptr;
    QString poolId;
    QString region;
    std::chrono::seconds lifetime{3600};
    // Subject to identity id. It is saved with the credentials, so a user keeps the same identity
    // id across restarts.
    QHash<QString, QString> identityOfSubject;
    struct Issued {
        QString secret, sessionToken, identityId, subject;
        qint64 expiresAt = 0;
    };
    QHash<QString, Issued> credentials;
    // Counts the credentials handed out by this object. It is not part of the document, so
    // restored credentials do not add to it.
    int issued = 0;
    struct Failure {
        QString type, message;
    };
    // Scripted refusals, taken from the front one at a time by the credentials operation.
    std::deque<Failure> failures;
    std::shared_ptr<DataFolder> folder;

    static constexpr const char *kDocument = "identity-pool";

    Json document() const
    {
        Json identities = Json::object();
        for (auto it = identityOfSubject.cbegin(); it != identityOfSubject.cend(); ++it) {
            identities[toStd(it.key())] = toStd(it.value());
        }
        Json live = Json::object();
        const qint64 now = secondsOf(clock->now());
        for (auto it = credentials.cbegin(); it != credentials.cend(); ++it) {
            // Expired credentials are dropped from the saved copy. In memory they stay, which lets
            // verifySignature answer "expired" for them; after a restart the same key is unknown
            // and gets the "invalid" answer.
            if (it->expiresAt > now) {
                live[toStd(it.key())] = Json{{"secret", toStd(it->secret)}, {"sessionToken", toStd(it->sessionToken)},
                                             {"identityId", toStd(it->identityId)}, {"subject", toStd(it->subject)},
                                             {"expiresAt", it->expiresAt}};
            }
        }
        return Json{{"identities", identities}, {"credentials", live}};
    }

    void restore(const Json &saved)
    {
        identityOfSubject.clear();
        credentials.clear();
        // Named: items() of a temporary would outlive it.
        const Json savedIdentities = saved.value("identities", Json::object());
        const Json savedCredentials = saved.value("credentials", Json::object());
        for (const auto &[subject, identity] : savedIdentities.items()) {
            if (identity.is_string()) {
                identityOfSubject.insert(fromStd(subject), fromStd(identity.get<std::string>()));
            }
        }
        for (const auto &[key, issued] : savedCredentials.items()) {
            if (issued.is_object() && issued.value("expiresAt", Json()).is_number_integer()) {
                credentials.insert(fromStd(key), Issued{textAt(issued, "secret"), textAt(issued, "sessionToken"),
                                                        textAt(issued, "identityId"), textAt(issued, "subject"),
                                                        issued["expiresAt"].get<qint64>()});
            }
        }
    }

    void keep() const { keepDocument(folder, kDocument, [this] { return document(); }); }

    static HttpResponse awsError(const QString &type, const QString &message, int status = 400)
    {
        return HttpResponse::json(Json{{"__type", toStd(type)}, {"message", toStd(message)}}, status,
                                  "application/x-amz-json-1.1");
    }

    // The subject of the one login of the identity service's provider; an error answer otherwise.
    std::optional<QString> loginSubject(const Json &body) const
    {
        // Returns nothing for a bad login and leaves the error answer to the caller. With more
        // than one login it would be unclear whose identity is meant, so exactly one is accepted.
        if (!body.contains("Logins") || !body["Logins"].is_object() || body["Logins"].size() != 1) {
            return std::nullopt;
        }
        const auto login = body["Logins"].items().begin();
        if (fromStd(login.key()) != identity->domain() || !login.value().is_string()) {
            return std::nullopt;
        }
        return identity->ownerOfAccessToken(fromStd(login.value().get<std::string>()));
    }
};

IdentityPoolStandIn::IdentityPoolStandIn(DevCloudServer &server, const IdentityStandIn &identity, QString poolId,
                                         QString region)
    : _state(std::make_shared<State>())
{
    _state->identity = &identity;
    _state->clock = &server.clock();
    _state->poolId = std::move(poolId);
    _state->region = std::move(region);
    const std::weak_ptr<State> weak = _state;
    server.addRoute("POST", QString::fromLatin1(kPath), [weak](const HttpRequest &request) {
        const std::shared_ptr<State> state = weak.lock();
        if (!state) {
            throw HttpError(503, "The identity pool is shutting down.");
        }
        if (request.header("Content-Type") != "application/x-amz-json-1.1") {
            return State::awsError(QStringLiteral("SerializationException"), QStringLiteral("Unsupported content type."));
        }
        const Json body = request.jsonBody();
        if (!body.is_object()) {
            return State::awsError(QStringLiteral("SerializationException"), QStringLiteral("The body is no JSON object."));
        }
        // Both operations share one path and are told apart by this header.
        const QByteArray target = request.header("X-Amz-Target");
        if (target == "AWSCognitoIdentityService.GetId") {
            if (body.value("IdentityPoolId", std::string()) != toStd(state->poolId)) {
                return State::awsError(QStringLiteral("ResourceNotFoundException"),
                                       QStringLiteral("IdentityPool '%1' not found.")
                                           .arg(fromStd(body.value("IdentityPoolId", std::string()))));
            }
            const std::optional<QString> subject = state->loginSubject(body);
            if (!subject) {
                return State::awsError(QStringLiteral("NotAuthorizedException"), QStringLiteral("Invalid login token."));
            }
            // The lookup inserts an empty entry for a subject seen for the first time, and the
            // reference lets the code below fill it in place. Later calls find the id, return it
            // unchanged and need no save.
            QString &identityId = state->identityOfSubject[*subject];
            if (identityId.isEmpty()) {
                identityId = state->region + u':' + QUuid::createUuid().toString(QUuid::WithoutBraces);
                state->keep();
            }
            return HttpResponse::json(Json{{"IdentityId", toStd(identityId)}}, 200, "application/x-amz-json-1.1");
        }
        if (target == "AWSCognitoIdentityService.GetCredentialsForIdentity") {
            const QString identityId = fromStd(body.value("IdentityId", std::string()));
            const std::optional<QString> subject = state->loginSubject(body);
            if (!subject || state->identityOfSubject.value(*subject) != identityId) {
                return State::awsError(QStringLiteral("NotAuthorizedException"), QStringLiteral("Invalid login token."));
            }
            // Taken after the login has been checked, so a request with a bad login does not use
            // up a scripted failure. GetId does not look at this queue.
            if (!state->failures.empty()) {
                // A copy, because pop_front() destroys the entry before the answer is built from
                // it.
                const State::Failure failure = state->failures.front();
                state->failures.pop_front();
                return State::awsError(failure.type, failure.message);
            }
            // Twelve random bytes encode to 16 characters. Upper-casing and taking out the two
            // base64url signs leaves letters and digits, so with its prefix the key id has at most
            // 20 characters.
            const QString accessKey =
                QStringLiteral("ASIA") + QString::fromLatin1(randomText(12)).toUpper().remove(u'-').remove(u'_').left(16);
            State::Issued issued{QString::fromLatin1(randomText(30)), QString::fromLatin1(randomText(96)), identityId,
                                 *subject, secondsOf(state->clock->now()) + state->lifetime.count()};
            state->credentials.insert(accessKey, issued);
            ++state->issued;
            state->keep();
            // The expiry goes out as a floating-point number of epoch seconds, 1700000000.0 and
            // not 1700000000, while the stored value stays a whole number.
            return HttpResponse::json(Json{{"IdentityId", toStd(identityId)},
                                           {"Credentials",
                                            {{"AccessKeyId", toStd(accessKey)},
                                             {"SecretKey", toStd(issued.secret)},
                                             {"SessionToken", toStd(issued.sessionToken)},
                                             {"Expiration", static_cast<double>(issued.expiresAt)}}}},
                                      200, "application/x-amz-json-1.1");
        }
        return State::awsError(QStringLiteral("UnknownOperationException"), QStringLiteral("Unknown operation."));
    });
}

IdentityPoolStandIn::~IdentityPoolStandIn() = default;

void IdentityPoolStandIn::setCredentialLifetime(std::chrono::seconds lifetime) { _state->lifetime = lifetime; }
int IdentityPoolStandIn::credentialsIssued() const { return _state->issued; }

void IdentityPoolStandIn::keepIn(std::shared_ptr<DataFolder> folder)
{
    takeFrom(*_state, std::move(folder));
}

// Adds the refusal to the queue as many times as asked, behind any already waiting. A count of
// zero or less adds nothing.
void IdentityPoolStandIn::failFederation(QString type, QString message, int times)
{
    for (int i = 0; i < times; ++i) {
        _state->failures.push_back({type, message});
    }
}

namespace {

// Ends the check by throwing a ready 403 answer. The noreturn mark matters to verifySignature,
// which uses the optional and the iterator right after the test that refuses, without an else
// branch.
[[noreturn]] void refuse(const QString &message)
{
    throw HttpError(HttpResponse::json(Json{{"message", toStd(message)}}, 403), "Request signature refused.");
}

} // namespace

// Checks a request signed with Signature Version 4 and returns normally when it holds; each
// failure throws through refuse(). The cheap checks of scope, time and key come first, then the
// signature is computed afresh with the stored secret and compared. The secret itself does not
// travel with the request.
void IdentityPoolStandIn::verifySignature(const HttpRequest &request) const
{
    const std::optional<signing::AuthorizationFields> fields = signing::parseAuthorization(request.header("Authorization"));
    if (!fields) {
        refuse(QStringLiteral("Missing Authentication Token"));
    }
    if (fields->service != QLatin1StringView(kService) || fields->region != _state->region) {
        refuse(QStringLiteral("Credential should be scoped to a valid region and service."));
    }
    const QByteArray amzDate = request.header("X-Amz-Date");
    const QDateTime signedAt = QDateTime::fromString(QString::fromLatin1(amzDate), QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    if (!signedAt.isValid()) {
        refuse(QStringLiteral("Authorization header requires existence of either a 'X-Amz-Date' or a 'Date' header."));
    }
    // The format's Z is a quoted letter, so the parsed time counts as local. Setting the zone
    // keeps the clock reading and relabels it: 12:00 stays 12:00 and becomes UTC. Converting with
    // toUTC() would shift it by the machine's offset.
    QDateTime signedAtUtc = signedAt;
    signedAtUtc.setTimeZone(QTimeZone::utc());
    const QDateTime now = dateTimeOf(_state->clock->now());
    // The absolute value limits clocks that run ahead as well as those behind. A difference of
    // exactly kClockSkew still passes.
    if (std::abs(signedAtUtc.secsTo(now)) > std::chrono::duration_cast<std::chrono::seconds>(kClockSkew).count()) {
        refuse(QStringLiteral("Signature expired: %1 is now earlier or later than the allowed 5 min.").arg(QString::fromLatin1(amzDate)));
    }
    // The first eight characters are the yyyyMMdd part. The day in the credential scope goes into
    // the derived signing key, so it has to agree with the time that was signed.
    if (fields->date != QString::fromLatin1(amzDate.left(8))) {
        refuse(QStringLiteral("Credential should be scoped to the date of X-Amz-Date."));
    }
    const auto issued = _state->credentials.constFind(fields->accessKeyId);
    if (issued == _state->credentials.constEnd()) {
        refuse(QStringLiteral("The security token included in the request is invalid."));
    }
    if (issued->expiresAt <= secondsOf(_state->clock->now())) {
        refuse(QStringLiteral("The security token included in the request is expired"));
    }
    // The session token must be the one issued with this key. It, the host and the time must also
    // be among the signed headers, since a header left out of that list is not covered by the
    // signature.
    if (request.header("X-Amz-Security-Token") != issued->sessionToken.toLatin1()
        || !fields->signedHeaders.contains("x-amz-security-token") || !fields->signedHeaders.contains("host")
        || !fields->signedHeaders.contains("x-amz-date")) {
        refuse(QStringLiteral("The security token included in the request is invalid."));
    }
    // Uses the raw path and query, because the client signed them as sent and decoding could
    // change their bytes.
    signing::SigningRequest signedRequest{request.method, request.rawPath, request.rawQuery, {}, request.body};
    for (const auto &[name, value] : request.headers) {
        // Headers the client did not sign are left out, as they would change the result. Names are
        // lowered for the comparison because the signed list is checked in lower case.
        if (fields->signedHeaders.contains(name.toLower())) {
            signedRequest.headers.append({name, value});
        }
    }
    const signing::AwsCredentials credentials{fields->accessKeyId, issued->secret, issued->sessionToken};
    const signing::SignatureParts parts = signing::computeSignature(
        signedRequest, credentials, {fields->region, fields->service}, signedAtUtc);
    // Compares the header lists in order as well as the signatures, so a name that was claimed as
    // signed but does not appear in the computed list is refused.
    if (parts.signedHeaders.split(';') != fields->signedHeaders || parts.signature != fields->signature) {
        refuse(QStringLiteral("The request signature we calculated does not match the signature you provided. Check your AWS "
                              "Secret Access Key and signing method."));
    }
}

// Looks up the subject by key id alone and does not test signature or expiry, so the result
// identifies the caller only for a request that verifySignature has accepted.
std::optional<QString> IdentityPoolStandIn::signerOf(const HttpRequest &request) const
{
    const std::optional<signing::AuthorizationFields> fields = signing::parseAuthorization(request.header("Authorization"));
    if (!fields) {
        return std::nullopt;
    }
    const auto issued = _state->credentials.constFind(fields->accessKeyId);
    if (issued == _state->credentials.constEnd()) {
        return std::nullopt;
    }
    return issued->subject;
}

DeploymentIdentityPool deploymentIdentityPool()
{
    const QString document = deployment::cloudConfigurationDocument();
    // With exceptions turned off, text that is not JSON gives a discarded value, which is tested
    // below and leaves the defaults in force.
    const Json configuration = Json::parse(toStd(document), nullptr, false);
    const Json::json_pointer pool("/auth/plugins/awsCognitoAuthPlugin/CredentialsProvider/CognitoIdentity/Default");
    DeploymentIdentityPool result{QStringLiteral("local-pool"), QStringLiteral("eu-central-2")};
    if (!configuration.is_discarded() && configuration.contains(pool) && configuration.at(pool).is_object()) {
        // Each field falls back on its own: a configuration with a PoolId but no Region gives that
        // pool id together with "eu-central-2".
        result.poolId = fromStd(configuration.at(pool).value("PoolId", toStd(result.poolId)));
        result.region = fromStd(configuration.at(pool).value("Region", toStd(result.region)));
    }
    return result;
}

} // namespace qv::devcloud

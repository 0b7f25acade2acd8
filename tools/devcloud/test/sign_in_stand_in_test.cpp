#include "tools/devcloud/sign_in_stand_in.h"
#include "tools/devcloud/test/server_fixture.h"

#include "packages/cloud_signing/sigv4.h"
#include "runtime/core/json.h"

#include <QCryptographicHash>
#include <QTimeZone>
#include <QUrlQuery>

namespace qv::devcloud {
namespace {

using namespace std::chrono_literals;

const QByteArray kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const QByteArray kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
const QString kRedirect = QStringLiteral("http://127.0.0.1:53124/callback");

class SignInStandInTest : public test::ServerTest {
protected:
    SignInStandInTest() { client.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy); }

    static QUrlQuery authorizeQuery()
    {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
        query.addQueryItem(QStringLiteral("client_id"), QString::fromLatin1(IdentityStandIn::kClientId));
        query.addQueryItem(QStringLiteral("redirect_uri"), kRedirect);
        query.addQueryItem(QStringLiteral("scope"), QStringLiteral("openid profile email offline_access"));
        query.addQueryItem(QStringLiteral("state"), QStringLiteral("the-state"));
        query.addQueryItem(QStringLiteral("nonce"), QStringLiteral("the-nonce"));
        query.addQueryItem(QStringLiteral("code_challenge"), QString::fromLatin1(kChallenge));
        query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
        return query;
    }

    static QByteArray form(QUrlQuery query, const QString &password)
    {
        query.addQueryItem(QStringLiteral("username"), QString::fromLatin1(IdentityStandIn::kDevEmail));
        query.addQueryItem(QStringLiteral("password"), password);
        return query.query(QUrl::FullyEncoded).toLatin1();
    }

    // The browser step: the form posted with the dev password; the code it redirects with.
    QString signInCode()
    {
        const auto reply = call("POST", IdentityStandIn::kAuthorizePath, form(authorizeQuery(), QStringLiteral("secret-pw")),
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
        EXPECT_EQ(reply.status, 302);
        const QUrl location(QString::fromLatin1(reply.header("Location")));
        EXPECT_EQ(location.toString(QUrl::RemoveQuery), kRedirect);
        EXPECT_EQ(QUrlQuery(location).queryItemValue(QStringLiteral("state")), u"the-state");
        return QUrlQuery(location).queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    }

    test::ClientReply token(const Json &body)
    {
        return call("POST", IdentityStandIn::kTokenPath, QByteArray::fromStdString(body.dump()),
                    {{"Content-Type", "application/json"}});
    }
    test::ClientReply exchange(const QString &code, const QByteArray &verifier)
    {
        return token(Json{{"grant_type", "authorization_code"},
                          {"client_id", IdentityStandIn::kClientId},
                          {"code", toStd(code)},
                          {"code_verifier", verifier.toStdString()},
                          {"redirect_uri", toStd(kRedirect)}});
    }
    test::ClientReply refresh(const std::string &refreshToken)
    {
        return token(Json{{"grant_type", "refresh_token"}, {"client_id", IdentityStandIn::kClientId},
                          {"refresh_token", refreshToken}});
    }

    test::ClientReply pool(const char *operation, const Json &body)
    {
        return call("POST", IdentityPoolStandIn::kPath, QByteArray::fromStdString(body.dump()),
                    {{"Content-Type", "application/x-amz-json-1.1"},
                     {"X-Amz-Target", QByteArray("AWSCognitoIdentityService.") + operation}});
    }

    IdentityStandIn identity{server, QStringLiteral("secret-pw")};
    IdentityPoolStandIn identityPool{server, identity, QStringLiteral("eu-central-2:pool"), QStringLiteral("eu-central-2")};
};

TEST_F(SignInStandInTest, AuthorizePageChecksTheRequest)
{
    const auto page = call("GET", QStringLiteral("/authorize?") + authorizeQuery().query(QUrl::FullyEncoded));
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains("<form id=\"login\" method=\"post\" action=\"/authorize\">"));
    EXPECT_TRUE(page.body.contains("name=\"state\" value=\"the-state\""));

    struct Case {
        const char *name;
        const char *item;
        QString value; // empty: removed
    };
    const Case cases[] = {
        {"unknown client", "client_id", QStringLiteral("someone-else")},
        {"remote redirect", "redirect_uri", QStringLiteral("http://evil.example/callback")},
        {"https redirect", "redirect_uri", QStringLiteral("https://127.0.0.1:5000/callback")},
        {"other redirect path", "redirect_uri", QStringLiteral("http://127.0.0.1:5000/other")},
        {"no challenge", "code_challenge", QString()},
        {"plain challenge", "code_challenge_method", QStringLiteral("plain")},
        {"no state", "state", QString()},
        {"implicit flow", "response_type", QStringLiteral("token")},
    };
    for (const Case &c : cases) {
        QUrlQuery query = authorizeQuery();
        query.removeAllQueryItems(QString::fromLatin1(c.item));
        if (!c.value.isEmpty()) {
            query.addQueryItem(QString::fromLatin1(c.item), c.value);
        }
        EXPECT_EQ(call("GET", QStringLiteral("/authorize?") + query.query(QUrl::FullyEncoded)).status, 400) << c.name;
        const auto posted = call("POST", IdentityStandIn::kAuthorizePath, form(query, QStringLiteral("secret-pw")),
                                 {{"Content-Type", "application/x-www-form-urlencoded"}});
        EXPECT_EQ(posted.status, 400) << c.name;
    }
    EXPECT_EQ(identity.codesIssued(), 0);
}

TEST_F(SignInStandInTest, WrongPasswordShowsTheFormAgain)
{
    const auto reply = call("POST", IdentityStandIn::kAuthorizePath, form(authorizeQuery(), QStringLiteral("guess")),
                            {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(reply.status, 401);
    EXPECT_TRUE(reply.body.contains("Wrong e-mail or password."));
    EXPECT_EQ(identity.codesIssued(), 0);
}

TEST_F(SignInStandInTest, CodesNeedTheirVerifierAndWorkOnce)
{
    const QString code = signInCode();
    EXPECT_EQ(exchange(code, "wrong-verifier-wrong-verifier-wrong-verifier").status, 403);
    // A refused attempt uses the code up.
    EXPECT_EQ(exchange(code, kVerifier).json()["error"], "invalid_grant");

    const QString second = signInCode();
    const auto tokens = exchange(second, kVerifier);
    ASSERT_EQ(tokens.status, 200);
    const Json answer = tokens.json();
    EXPECT_EQ(answer["token_type"], "Bearer");
    EXPECT_EQ(identity.ownerOfAccessToken(fromStd(answer["access_token"].get<std::string>())),
              QString::fromLatin1(IdentityStandIn::kDevSubject));
    EXPECT_EQ(exchange(second, kVerifier).status, 403);

    const std::string refreshToken = answer["refresh_token"].get<std::string>();
    const auto renewed = refresh(refreshToken);
    ASSERT_EQ(renewed.status, 200);
    EXPECT_FALSE(renewed.json().contains("refresh_token"));
    EXPECT_EQ(refresh("dcr.unknown").status, 403);

    EXPECT_EQ(call("POST", IdentityStandIn::kRevokePath,
                   QByteArray::fromStdString(Json{{"client_id", IdentityStandIn::kClientId}, {"token", refreshToken}}.dump()),
                   {{"Content-Type", "application/json"}})
                  .status,
              200);
    EXPECT_EQ(refresh(refreshToken).json()["error"], "invalid_grant");
    EXPECT_FALSE(identity.ownerOfAccessToken(fromStd(renewed.json()["access_token"].get<std::string>())));
    EXPECT_EQ(identity.revocations(), 1);
}

TEST_F(SignInStandInTest, TokenFaultsAreScriptable)
{
    identity.failTokenRequests(true);
    identity.failTokenRequests(false);
    EXPECT_EQ(refresh("x").status, 503);
    const auto refused = refresh("x");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json()["error"], "invalid_grant");
}

TEST_F(SignInStandInTest, IdentityPoolFederatesTheLoginAndChecksSignatures)
{
    const Json tokens = exchange(signInCode(), kVerifier).json();
    const Json logins{{toStd(identity.domain()), tokens["access_token"]}};
    EXPECT_EQ(pool("GetId", Json{{"IdentityPoolId", "eu-central-2:pool"}, {"Logins", {{"other.example", "x"}}}}).json()["__type"],
              "NotAuthorizedException");
    const auto id = pool("GetId", Json{{"IdentityPoolId", "eu-central-2:pool"}, {"Logins", logins}});
    ASSERT_EQ(id.status, 200);
    const std::string identityId = id.json()["IdentityId"].get<std::string>();
    const auto issued = pool("GetCredentialsForIdentity", Json{{"IdentityId", identityId}, {"Logins", logins}});
    ASSERT_EQ(issued.status, 200);
    const Json credentials = issued.json()["Credentials"];

    const signing::AwsCredentials aws{fromStd(credentials["AccessKeyId"].get<std::string>()),
                                      fromStd(credentials["SecretKey"].get<std::string>()),
                                      fromStd(credentials["SessionToken"].get<std::string>())};
    const auto signedRequest = [&](const QDateTime &time) {
        HttpRequest request;
        request.method = "POST";
        request.rawPath = "/prd/realtime/token";
        request.body = "{}";
        signing::SigningRequest toSign{request.method, request.rawPath, {}, {{"Host", "127.0.0.1:1"}}, request.body};
        signing::sign(toSign, aws, {QStringLiteral("eu-central-2"), QStringLiteral("execute-api")}, time);
        request.headers = toSign.headers;
        return request;
    };
    const auto now = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count(), QTimeZone::utc());

    const HttpRequest good = signedRequest(now);
    EXPECT_NO_THROW(identityPool.verifySignature(good));
    EXPECT_EQ(identityPool.signerOf(good), QString::fromLatin1(IdentityStandIn::kDevSubject));

    const auto refused = [&](HttpRequest request) {
        try {
            identityPool.verifySignature(request);
        } catch (const HttpError &error) {
            return error.status();
        }
        return 0;
    };
    HttpRequest tampered = good;
    tampered.body = "{\"x\":1}";
    HttpRequest noToken = good;
    noToken.headers.removeIf([](const auto &header) { return header.first == "X-Amz-Security-Token"; });
    HttpRequest unsigned_ = good;
    unsigned_.headers.removeIf([](const auto &header) { return header.first == "Authorization"; });
    EXPECT_EQ(refused(tampered), 403);
    EXPECT_EQ(refused(noToken), 403);
    EXPECT_EQ(refused(unsigned_), 403);
    EXPECT_EQ(refused(signedRequest(now.addSecs(-6 * 60))), 403);
    EXPECT_EQ(refused(signedRequest(now.addSecs(4 * 60))), 0);

    clock.advance(std::chrono::hours(2));
    EXPECT_EQ(refused(signedRequest(now.addSecs(7200))), 403); // the credentials expired
}

} // namespace
} // namespace qv::devcloud

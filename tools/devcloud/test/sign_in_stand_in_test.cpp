#include "tools/devcloud/sign_in_stand_in.h"
#include "tools/devcloud/data_folder.h"
#include "tools/devcloud/test/server_fixture.h"

#include "packages/cloud_signing/sigv4.h"
#include "runtime/core/json.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QUrlQuery>

#include <csignal>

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

// devcloud started again on a data folder: its server with the identity service and pool.
struct Restarted {
    Restarted(FakeClock &clock, const QString &folder) : server(clock)
    {
        EXPECT_TRUE(server.listen(0));
        identity.keepIn(std::make_shared<DataFolder>(folder));
        pool.keepIn(std::make_shared<DataFolder>(folder));
    }

    test::ClientReply refresh(QNetworkAccessManager &client, const Json &refreshToken)
    {
        const Json body{{"grant_type", "refresh_token"}, {"client_id", IdentityStandIn::kClientId},
                        {"refresh_token", refreshToken}};
        return qv::test::runTask(test::send(client, "POST", server.baseUrl().resolved(QUrl(IdentityStandIn::kTokenPath)),
                                            QByteArray::fromStdString(body.dump()), {{"Content-Type", "application/json"}}));
    }

    DevCloudServer server;
    IdentityStandIn identity{server, QStringLiteral("secret-pw")};
    IdentityPoolStandIn pool{server, identity, QStringLiteral("eu-central-2:pool"), QStringLiteral("eu-central-2")};
};

class KeptSessionsTest : public SignInStandInTest {
protected:
    void SetUp() override
    {
        SignInStandInTest::SetUp();
        ASSERT_TRUE(root.isValid());
        identity.keepIn(std::make_shared<DataFolder>(folder()));
        identityPool.keepIn(std::make_shared<DataFolder>(folder()));
    }

    QString folder() const { return root.filePath(QStringLiteral("data")); }

    // A sign-in with its identity-pool credentials: the tokens and the AWS credentials.
    std::pair<Json, Json> signInAndFederate()
    {
        const Json tokens = exchange(signInCode(), kVerifier).json();
        const Json logins{{toStd(identity.domain()), tokens["access_token"]}};
        const Json id = pool("GetId", Json{{"IdentityPoolId", "eu-central-2:pool"}, {"Logins", logins}}).json();
        const Json issued = pool("GetCredentialsForIdentity", Json{{"IdentityId", id["IdentityId"]}, {"Logins", logins}}).json();
        return {tokens, issued["Credentials"]};
    }

    // A REST request signed with `credentials` now.
    HttpRequest signedWith(const Json &credentials) const
    {
        const signing::AwsCredentials aws{fromStd(credentials["AccessKeyId"].get<std::string>()),
                                          fromStd(credentials["SecretKey"].get<std::string>()),
                                          fromStd(credentials["SessionToken"].get<std::string>())};
        HttpRequest request;
        request.method = "POST";
        request.rawPath = "/prd/realtime/token";
        request.body = "{}";
        signing::SigningRequest toSign{request.method, request.rawPath, {}, {{"Host", "127.0.0.1:1"}}, request.body};
        const auto now = QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count(), QTimeZone::utc());
        signing::sign(toSign, aws, {QStringLiteral("eu-central-2"), QStringLiteral("execute-api")}, now);
        request.headers = toSign.headers;
        return request;
    }

    static bool accepts(const IdentityPoolStandIn &pool, const HttpRequest &request)
    {
        try {
            pool.verifySignature(request);
            return true;
        } catch (const HttpError &) {
            return false;
        }
    }

    QTemporaryDir root;
};

// A devcloud started again on its data folder knows the sessions it issued (refresh and
// access tokens, identity-pool credentials) and signs with the same key; one started on
// a new folder knows none of them, as a back end that revoked them.
TEST_F(KeptSessionsTest, SessionsOutliveARestartOnTheirDataFolderOnly)
{
    const auto [tokens, credentials] = signInAndFederate();
    const QString subject = QString::fromLatin1(IdentityStandIn::kDevSubject);
    const auto keyOf = [](const QString &dataFolder) {
        const std::optional<Json> saved = DataFolder(dataFolder).load(QStringLiteral("identity"));
        return saved ? QByteArray::fromStdString(saved->value("signingKey", std::string())) : QByteArray();
    };
    const QByteArray key = keyOf(folder());
    ASSERT_FALSE(key.isEmpty());

    Restarted kept(clock, folder());
    EXPECT_EQ(kept.identity.ownerOfAccessToken(fromStd(tokens["access_token"].get<std::string>())), subject);
    EXPECT_TRUE(accepts(kept.pool, signedWith(credentials)));
    const auto renewed = kept.refresh(client, tokens["refresh_token"]);
    ASSERT_EQ(renewed.status, 200) << renewed.body.toStdString();
    EXPECT_EQ(keyOf(folder()), key);
    // The renewed id token is signed with the key of the first life.
    const QList<QByteArray> parts = QByteArray::fromStdString(renewed.json()["id_token"].get<std::string>()).split('.');
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(QMessageAuthenticationCode::hash(parts[0] + '.' + parts[1], key, QCryptographicHash::Sha256)
                  .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
              parts[2]);
    // Tokens are secrets: the folder is the user's alone.
    EXPECT_EQ(QFileInfo(folder()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);

    // A revoked refresh token stays refused after a restart.
    const Json second = exchange(signInCode(), kVerifier).json();
    call("POST", IdentityStandIn::kRevokePath,
         QByteArray::fromStdString(Json{{"client_id", IdentityStandIn::kClientId}, {"token", second["refresh_token"]}}.dump()),
         {{"Content-Type", "application/json"}});
    Restarted afterRevocation(clock, folder());
    EXPECT_EQ(afterRevocation.refresh(client, second["refresh_token"]).status, 403);
    EXPECT_FALSE(afterRevocation.identity.ownerOfAccessToken(fromStd(second["access_token"].get<std::string>())));

    Restarted fresh(clock, root.filePath(QStringLiteral("new")));
    EXPECT_FALSE(fresh.identity.ownerOfAccessToken(fromStd(tokens["access_token"].get<std::string>())));
    EXPECT_FALSE(accepts(fresh.pool, signedWith(credentials)));
    const auto refused = fresh.refresh(client, tokens["refresh_token"]);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json()["error"], "invalid_grant");
}

// devcloud killed while it saves a new session, after each step of the save: started
// again on its folder it holds the sessions of before, or those of after, whole.
TEST_F(KeptSessionsTest, KillTable)
{
    const Json before = signInAndFederate().first;
    const QString beforeFolder = root.filePath(QStringLiteral("before"));
    ASSERT_TRUE(QDir().rename(folder(), beforeFolder));
    const Json after = exchange(signInCode(), kVerifier).json(); // saved afresh into folder()
    const std::optional<Json> afterDocument = DataFolder(folder()).load(QStringLiteral("identity"));
    ASSERT_TRUE(afterDocument);

    struct Case {
        PrivateWriteStep step;
        bool newSessionKept;
    };
    const Case cases[] = {
        {PrivateWriteStep::TemporaryCreated, false},
        {PrivateWriteStep::Written, false},
        {PrivateWriteStep::Synced, false},
        {PrivateWriteStep::Replaced, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.step));
        const QString killed = root.filePath(QStringLiteral("killed-%1").arg(int(c.step)));
        ASSERT_TRUE(QDir().mkpath(killed));
        for (const QString &name : QDir(beforeFolder).entryList(QDir::Files)) {
            ASSERT_TRUE(QFile::copy(QDir(beforeFolder).filePath(name), QDir(killed).filePath(name)));
        }
        const int status = qv::test::inChild([&] {
            DataFolder writer(killed);
            writer.setAfterWriteStep([&](PrivateWriteStep step) {
                if (step == c.step) {
                    ::raise(SIGKILL);
                }
            });
            writer.save(QStringLiteral("identity"), *afterDocument);
        });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        Restarted again(clock, killed);
        EXPECT_EQ(again.refresh(client, before["refresh_token"]).status, 200);
        EXPECT_EQ(again.refresh(client, after["refresh_token"]).status, c.newSessionKept ? 200 : 403);
        // Nothing half-written is left beside the documents.
        EXPECT_EQ(QDir(killed).entryList(QDir::Files | QDir::Hidden),
                  (QStringList{QStringLiteral("identity-pool.json"), QStringLiteral("identity.json")}));
    }
}

} // namespace
} // namespace qv::devcloud

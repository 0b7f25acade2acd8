#include "packages/cloud_client/api/api_exception.h"
#include "packages/cloud_client/api/signed_rest_client.h"
#include "packages/cloud_client/cloud_client.h"
#include "packages/cloud_client/plugins.h"
#include "packages/cloud_signing/sigv4.h"
#include "packages/auth0_client/auth0_errors.h"
#include "packages/common/services/auth0/auth0_repository.h"
#include "packages/common/services/auth0/auth0_service.h"
#include "packages/common/services/auth0/identity_pool_plugin.h"
#include "packages/common/services/auth0/identity_pool_rest_caller.h"
#include "packages/common/services/auth0/test/auth0_test_support.h"
#include "packages/common/services_api/realtime_token_api_service.h"
#include "packages/common/services_api/test/loopback_rest_caller.h"
#include "packages/common/utils/environment_file.h"
#include "platform/keychain/memory_credential_store.h"
#include "runtime/async/fake_clock.h"
#include "runtime/core/json.h"
#include "testkit/testkit.h"
#include "tools/devcloud/sign_in_stand_in.h"
#include "tools/devcloud/speech_stand_in.h"

#include <gtest/gtest.h>

#include <qcoro/qcoronetworkreply.h>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QUrlQuery>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::runTask;

struct BrowserReply {
    int status = 0;
    QByteArray location;
    QByteArray body;
};

// The user's browser: one request, redirects not followed.
QCoro::Task<BrowserReply> browse(QByteArray method, QUrl url, QByteArray form = {})
{
    QNetworkAccessManager network;
    network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request(url);
    if (!form.isEmpty()) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    }
    std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, method, form));
    co_await reply.get();
    BrowserReply result{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->rawHeader("Location"),
                        reply->readAll()};
    co_return result;
}

// Fills in the login page's form as a user would and submits it; the page it leads to.
QCoro::Task<BrowserReply> signInOnPage(QUrl authorize, QString password)
{
    const BrowserReply page = co_await browse("GET", authorize);
    EXPECT_EQ(page.status, 200);
    QUrlQuery form;
    static const QRegularExpression hidden(QStringLiteral("<input type=\"hidden\" name=\"([^\"]+)\" value=\"([^\"]*)\">"));
    for (auto match = hidden.globalMatch(QString::fromUtf8(page.body)); match.hasNext();) {
        const QRegularExpressionMatch field = match.next();
        QString value = field.captured(2);
        value.replace(QStringLiteral("&quot;"), QStringLiteral("\"")).replace(QStringLiteral("&lt;"), QStringLiteral("<"))
            .replace(QStringLiteral("&gt;"), QStringLiteral(">")).replace(QStringLiteral("&amp;"), QStringLiteral("&"));
        form.addQueryItem(field.captured(1), QString::fromLatin1(QUrl::toPercentEncoding(value)));
    }
    form.addQueryItem(QStringLiteral("username"), QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("dev@quorvane.local"))));
    form.addQueryItem(QStringLiteral("password"), QString::fromLatin1(QUrl::toPercentEncoding(password)));
    const QUrl action = authorize.resolved(QUrl(QStringLiteral("/authorize")));
    BrowserReply submitted = co_await browse("POST", action, form.query(QUrl::FullyEncoded).toLatin1());
    co_return submitted;
}

class SignInEndToEndTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(0));
        speech.setRequestCheck([this](const devcloud::HttpRequest &request) { pool.verifySignature(request); });

        const QString path = dir.filePath(QStringLiteral("env_prd.txt"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("AUTH0_DOMAIN=%1\nAUTH0_NATIVE_CLIENT_ID=%2\nAUTH0_QUORVANE_API_AUDIENCE=https://api.local\n"
                                  "AUTH0_CONNECTION_NAME=Username-Password-Authentication\nAUTH0_USE_HTTPS_CALLBACKS=false\n")
                       .arg(identity.domain(), QLatin1StringView(devcloud::IdentityStandIn::kClientId))
                       .toUtf8());
        file.close();
        environment.load(path, QStringLiteral("assets/env_prd.txt"));

        ASSERT_NO_FATAL_FAILURE(connectCloudClient());
        const auto identityPlugin = [this] { return cognitoIdentityPoolPlugin(cognito); };
        auto service = createAuth0Service(environment, store, clock, [this](const QUrl &url) {
            opened.append(url);
            return true;
        }, identityPlugin, analytics, reporter);
        repository = std::make_shared<Auth0Repository>(std::move(service), identityPlugin, clock, analytics, reporter);
    }

    // A cloud client, as a window makes it, and the signed callers made from it.
    void connectCloudClient()
    {
        cloudClient = std::make_unique<cloud::CloudClient>();
        cognito = std::make_shared<cloud::CognitoAuthPlugin>(
            cloud::CredentialStorageOptions{}, cloud::CognitoAuthServices{nullptr, server.url(QStringLiteral("/cognito-identity/"))});
        runTask(cloudClient->addPlugins({cognito, std::make_shared<cloud::ApiPlugin>(cloud::ApiPluginOptions{})}));
        runTask(cloudClient->configure(configuration()));
        rest = std::make_shared<cloud::SignedRestClient>(*cloudClient, clock);
        caller = std::make_shared<IdentityPoolRestCaller>([this] { return repository; }, rest);
    }

    QString configuration() const
    {
        const Json document{
            {"api",
             {{"plugins",
               {{"awsAPIPlugin",
                 {{"rest",
                   {{"endpointType", "REST"},
                    {"endpoint", toStd(server.url(QStringLiteral("/prd")).toString())},
                    {"region", "eu-central-2"},
                    {"authorizationType", "AWS_IAM"}}}}}}}}},
            {"auth",
             {{"plugins",
               {{"awsCognitoAuthPlugin",
                 {{"CredentialsProvider", {{"CognitoIdentity", {{"Default", {{"PoolId", "eu-central-2:pool"}, {"Region", "eu-central-2"}}}}}}},
                  {"CognitoUserPool",
                   {{"Default", {{"PoolId", "eu-central-2_x"}, {"AppClientId", "client"}, {"Region", "eu-central-2"}}}}}}}}}}}};
        return fromStd(document.dump());
    }

    void signInThroughTheBrowser()
    {
        const qsizetype before = opened.size();
        QCoro::Task<bool> login = repository->login();
        ASSERT_EQ(opened.size(), before + 1);
        const BrowserReply submitted = runTask(signInOnPage(opened.last(), QStringLiteral("devcloud-test-password")));
        ASSERT_EQ(submitted.status, 302);
        const BrowserReply landed = runTask(browse("GET", QUrl(QString::fromLatin1(submitted.location))));
        EXPECT_EQ(landed.status, 200);
        EXPECT_TRUE(landed.body.contains("You can close this window."));
        EXPECT_TRUE(runTask(std::move(login)));
    }

    test::LogCapture logs;
    QTemporaryDir dir;
    // Shared: a token request in flight holds the clock.
    std::shared_ptr<FakeClock> sharedClock = std::make_shared<FakeClock>();
    FakeClock &clock = *sharedClock;
    devcloud::DevCloudServer server{clock};
    devcloud::IdentityStandIn identity{server, QStringLiteral("devcloud-test-password")};
    devcloud::IdentityPoolStandIn pool{server, identity, QStringLiteral("eu-central-2:pool"), QStringLiteral("eu-central-2")};
    devcloud::RealtimeSpeechStandIn speech{server, QStringLiteral("/prd")};
    EnvironmentFile environment;
    // Goes with its window; the API clients made from it may outlive it.
    std::unique_ptr<cloud::CloudClient> cloudClient;
    std::shared_ptr<cloud::CognitoAuthPlugin> cognito;
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<test::RecordingAnalytics> analytics = std::make_shared<test::RecordingAnalytics>();
    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    std::shared_ptr<Auth0Repository> repository;
    std::shared_ptr<cloud::SignedRestClient> rest;
    std::shared_ptr<IdentityPoolRestCaller> caller;
    QList<QUrl> opened;
};

TEST_F(SignInEndToEndTest, SignsInRefreshesFederatesCallsSignedAndSignsOut)
{
    EXPECT_FALSE(runTask(repository->initialize()));
    signInThroughTheBrowser();
    EXPECT_TRUE(runTask(repository->initialize()));
    EXPECT_EQ(runTask(repository->getCurrentUserId()), QString::fromLatin1(devcloud::IdentityStandIn::kDevSubject));
    EXPECT_EQ(runTask(repository->getCurrentUserAttributes()).value(QStringLiteral("email")), u"dev@quorvane.local");

    // A signed REST call: federation first, then the request that devcloud verifies.
    RealtimeTokenApiService tokens(caller, sharedClock);
    runTask(tokens.fetchEphemeralToken());
    EXPECT_EQ(speech.tokensIssued(), 1);
    EXPECT_EQ(pool.credentialsIssued(), 1);
    runTask(tokens.fetchEphemeralToken());
    EXPECT_EQ(pool.credentialsIssued(), 1); // still valid: no second federation

    // The access token expires: the next lookup renews it with the refresh token.
    const QString first = runTask(repository->getAccessTokenOrLogOut());
    clock.advance(3601s);
    const QString renewed = runTask(repository->getAccessTokenOrLogOut());
    EXPECT_NE(renewed, first);
    EXPECT_TRUE(identity.ownerOfAccessToken(renewed));

    // The pool's credentials (3600 s) have expired as well: the call federates again.
    runTask(tokens.fetchEphemeralToken());
    EXPECT_EQ(pool.credentialsIssued(), 2);
    EXPECT_EQ(speech.tokensIssued(), 3);

    runTask(repository->logout());
    EXPECT_TRUE(store->values().isEmpty());
    EXPECT_EQ(identity.revocations(), 1);
    EXPECT_THROW(runTask(tokens.fetchEphemeralToken()), auth0::Auth0Error);
    EXPECT_EQ(speech.tokensIssued(), 3);
    EXPECT_FALSE(runTask(repository->initialize()));

    // No token, key or signature reached the log.
    const QStringList secrets{first, renewed, QStringLiteral("Signature="), QStringLiteral("dcr."),
                              QStringLiteral("X-Amz-Security-Token")};
    for (const QString &secret : secrets) {
        EXPECT_TRUE(logs.linesContaining(secret).isEmpty()) << secret.toStdString();
    }
}

TEST_F(SignInEndToEndTest, DevcloudRefusesUnsignedStaleAndTokenlessRequests)
{
    signInThroughTheBrowser();
    runTask(repository->ensureIdentityPoolFederation());
    test::LoopbackRestCaller unsignedCaller([this] { return server.url(QStringLiteral("/prd")); });
    EXPECT_EQ(runTask(unsignedCaller.post(QStringLiteral("/realtime/token"), {}, {})).statusCode, 403);

    // Signed now, sent after six minutes on devcloud's clock.
    const auto credentials = cognito->federatedCredentials();
    ASSERT_TRUE(credentials);
    signing::SigningRequest request{"POST", "/prd/realtime/token", {}, {{"Host", QStringLiteral("127.0.0.1:%1").arg(server.port()).toLatin1()}}, {}};
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count(), QTimeZone::utc());
    signing::sign(request, {credentials->accessKeyId, credentials->secretAccessKey, credentials->sessionToken},
                  {QStringLiteral("eu-central-2"), QStringLiteral("execute-api")}, now.addSecs(-360));
    RestHeaderList stale;
    for (const auto &[name, value] : request.headers) {
        if (name != "Host") {
            stale.append(qMakePair(name, value));
        }
    }
    EXPECT_EQ(runTask(unsignedCaller.post(QStringLiteral("/realtime/token"), {}, stale)).statusCode, 403);
    RestHeaderList tokenless = stale;
    tokenless.removeIf([](const auto &header) { return header.first == "X-Amz-Security-Token"; });
    EXPECT_EQ(runTask(unsignedCaller.post(QStringLiteral("/realtime/token"), {}, tokenless)).statusCode, 403);
    EXPECT_EQ(speech.tokensIssued(), 0);
}

TEST_F(SignInEndToEndTest, TokenEndpointFaultsDecideWhetherTheSessionEnds)
{
    signInThroughTheBrowser();
    clock.advance(3601s);
    identity.failTokenRequests(true);
    EXPECT_THROW(runTask(repository->getAccessTokenOrLogOut()), auth0::Auth0Error);
    EXPECT_FALSE(store->values().isEmpty());

    identity.slowTokenRequests(2s);
    QCoro::Task<QString> slow = repository->getAccessTokenOrLogOut();
    ASSERT_TRUE(test::pumpUntil([&] { return server.journal().size() > 0 && server.journal().last().status == 0; }));
    clock.advance(2s);
    EXPECT_FALSE(runTask(std::move(slow)).isEmpty());

    clock.advance(3601s);
    identity.failTokenRequests(false);
    bool invalidated = false;
    StreamSubscription subscription = repository->sessionInvalidated().listen([&](std::monostate) { invalidated = true; });
    EXPECT_THROW(runTask(repository->getAccessTokenOrLogOut()), auth0::Auth0Error);
    EXPECT_TRUE(invalidated);
    EXPECT_TRUE(store->values().isEmpty());
}

// The back end refuses a REST call's credentials: the session is renewed through the
// refresh token and the call federated and sent once more. Refused again, or the renewal
// refused, the session ends; a renewal that cannot reach the identity service keeps it.
TEST_F(SignInEndToEndTest, ARefusedRestCallRenewsTheSessionOnceAndARefusedRenewalEndsIt)
{
    struct Case {
        const char *name;
        int refusals;                  // of the REST call
        std::optional<bool> tokenFault; // the renewal: refused (false) or unreachable (true)
        bool poolRefusesTheToken;      // the identity pool says NotAuthorized once
        int status;
        bool ended;
        int federations;
    };
    const Case cases[] = {
        {"refused once", 1, std::nullopt, false, 200, false, 2},
        {"the pool refuses the token once", 0, std::nullopt, true, 200, false, 1},
        {"refused with renewed credentials too", 2, std::nullopt, false, 403, true, 2},
        {"renewal refused", 1, false, false, 403, true, 1},
        {"renewal out of reach", 1, true, false, 403, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(signInThroughTheBrowser());
        bool invalidated = false;
        const StreamSubscription watch = repository->sessionInvalidated().listen([&](std::monostate) { invalidated = true; });
        const int federationsBefore = pool.credentialsIssued();
        if (c.poolRefusesTheToken) {
            pool.failFederation(QStringLiteral("NotAuthorizedException"), QStringLiteral("Invalid login token."));
        } else {
            runTask(repository->ensureIdentityPoolFederation());
        }
        if (c.refusals > 0) {
            server.injectFault("POST", QStringLiteral("/prd/realtime/token"),
                               {.times = c.refusals, .response = devcloud::HttpResponse::json(
                                                         Json{{"message", "The security token included in the request is invalid."}}, 403)});
        }
        if (c.tokenFault) {
            identity.failTokenRequests(*c.tokenFault);
        }
        const RestCallResponse answer = runTask(caller->post(QStringLiteral("/realtime/token"), {}, {}));
        EXPECT_EQ(answer.statusCode, c.status);
        EXPECT_EQ(invalidated, c.ended);
        EXPECT_EQ(store->values().isEmpty(), c.ended) << "an ended session keeps no tokens";
        EXPECT_EQ(pool.credentialsIssued() - federationsBefore, c.federations);
        server.clearFaults();
        runTask(repository->logout());
    }
}

// The window that owns the cloud client closes while a signed call waits (for the
// identity pool, or for the renewal after a refusal): the call, which keeps the REST
// client, fails plainly when it comes back instead of reading the closed cloud client.
TEST_F(SignInEndToEndTest, ASignedCallThatOutlivesItsCloudClientFailsPlainly)
{
    struct Case {
        const char *name;
        QString waitsOn;  // the request that is slow to answer while the client goes
        bool refusedFirst; // the call is refused once, so it renews before it goes again
    };
    const Case cases[] = {
        {"gone while federating", QString::fromLatin1(devcloud::IdentityPoolStandIn::kPath), false},
        {"gone while a refused call renews", QString::fromLatin1(devcloud::IdentityStandIn::kTokenPath), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!cloudClient) {
            ASSERT_NO_FATAL_FAILURE(connectCloudClient());
        }
        ASSERT_NO_FATAL_FAILURE(signInThroughTheBrowser());
        if (c.refusedFirst) {
            runTask(repository->ensureIdentityPoolFederation());
            server.injectFault("POST", QStringLiteral("/prd/realtime/token"),
                               {.times = 1, .response = devcloud::HttpResponse::json(Json{{"message", "Forbidden"}}, 403)});
        }
        const qsizetype before = server.journal().size();
        server.injectFault("POST", c.waitsOn, {.times = 1, .delay = 2s});
        RealtimeTokenApiService tokens(caller, sharedClock);
        QCoro::Task<EphemeralToken> fetching = tokens.fetchEphemeralToken();
        ASSERT_TRUE(test::pumpUntil([&] {
            const QList<devcloud::JournalEntry> journal = server.journal();
            for (qsizetype i = before; i < journal.size(); ++i) {
                if (QString::fromLatin1(journal[i].target).startsWith(c.waitsOn)) {
                    return true;
                }
            }
            return false;
        }));
        const int issued = speech.tokensIssued();
        rest.reset();
        caller.reset();
        cloudClient.reset();
        clock.advance(3s);
        try {
            runTask(std::move(fetching));
            ADD_FAILURE() << "the call went on through a closed cloud client";
        } catch (const cloud::ApiOperationException &error) {
            EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QStringLiteral("The cloud client was closed.")))
                << error.what();
        }
        EXPECT_EQ(speech.tokensIssued(), issued);
        server.clearFaults();
        runTask(repository->logout());
    }
}

// Calls refused together (a revoked session meets every client at once) share one
// renewal, and with it one end of the session.
TEST_F(SignInEndToEndTest, RefusalsThatComeTogetherShareOneRenewal)
{
    signInThroughTheBrowser();
    runTask(repository->ensureIdentityPoolFederation());
    int invalidations = 0;
    const StreamSubscription watch = repository->sessionInvalidated().listen([&](std::monostate) { ++invalidations; });
    server.injectFault("POST", QStringLiteral("/prd/realtime/token"),
                       {.times = 2, .response = devcloud::HttpResponse::json(Json{{"message", "Forbidden"}}, 403)});
    identity.failTokenRequests(false, 2);
    QCoro::Task<RestCallResponse> first = caller->post(QStringLiteral("/realtime/token"), {}, {});
    QCoro::Task<RestCallResponse> second = caller->post(QStringLiteral("/realtime/token"), {}, {});
    EXPECT_EQ(runTask(std::move(first)).statusCode, 403);
    EXPECT_EQ(runTask(std::move(second)).statusCode, 403);
    qsizetype renewals = 0;
    for (const devcloud::JournalEntry &entry : server.journal()) {
        renewals += entry.target == devcloud::IdentityStandIn::kTokenPath && entry.body.contains("refresh_token");
    }
    EXPECT_EQ(renewals, 1);
    EXPECT_EQ(invalidations, 1);
}

} // namespace
} // namespace qv

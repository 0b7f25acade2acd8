#include "packages/auth0_client/auth0_errors.h"
#include "packages/auth0_client/credentials_manager.h"
#include "packages/auth0_client/test/fake_authentication_api.h"
#include "packages/common/services/auth0/auth0_repository.h"
#include "packages/common/services/auth0/auth0_service.h"
#include "packages/common/services/auth0/test/auth0_test_support.h"
#include "packages/common/utils/environment_file.h"
#include "platform/keychain/memory_credential_store.h"
#include "runtime/async/fake_clock.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::runTask;

QDateTime utc(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc()); }

TEST(IdentityPoolRefreshReason, RulesInTheirOrder)
{
    const QDateTime now = utc(1'000'000);
    const std::optional<QString> id = QStringLiteral("eu-central-2:id");
    struct Case {
        const char *name;
        std::optional<QDateTime> expiration;
        bool hasCredentials;
        std::optional<QString> identityId;
        bool signedIn;
        std::optional<QString> reason;
    };
    const Case cases[] = {
        {"all missing, signed out", std::nullopt, false, std::nullopt, false, QStringLiteral("not signed in")},
        {"no identity", now.addSecs(600), true, std::nullopt, true, QStringLiteral("missing identity id")},
        {"empty identity", now.addSecs(600), true, QString(), true, QStringLiteral("missing identity id")},
        {"no credentials", std::nullopt, false, id, true, QStringLiteral("missing AWS credentials")},
        {"no expiration", std::nullopt, true, id, true, QStringLiteral("missing credential expiration")},
        {"expired", now.addSecs(-1), true, id, true, QStringLiteral("credentials expiring")},
        {"expiring in 120 s", now.addSecs(120), true, id, true, QStringLiteral("credentials expiring")},
        {"expiring in 121 s", now.addSecs(121), true, id, true, std::nullopt},
        {"other time zone, 121 s", now.addSecs(121).toTimeZone(QTimeZone(3600)), true, id, true, std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(getIdentityPoolFederationRefreshReasonIfNeeded(c.expiration, c.hasCredentials, c.identityId, c.signedIn, now),
                  c.reason)
            << c.name;
    }
}

// The repository over the real session service, credentials manager and platform
// client, with the token endpoint and the identity plugin scripted.
class Auth0RepositoryTest : public testing::Test {
protected:
    Auth0RepositoryTest()
    {
        const QString path = dir.filePath(QStringLiteral("env_prd.txt"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("AUTH0_DOMAIN=tenant.example\nAUTH0_NATIVE_CLIENT_ID=app\nAUTH0_CONNECTION_NAME=db\n");
        file.close();
        environment.load(path, QStringLiteral("env"));
        auto platform = std::make_unique<NativeAuth0ServicePlatformApi>(api, manager, [](const QUrl &) { return true; },
                                                                        reporter);
        auto service = std::make_unique<Auth0Service>(std::move(platform), QStringLiteral("tenant.example"), environment,
                                                      [this] { return plugin; }, analytics, reporter);
        repository = std::make_shared<Auth0Repository>(std::move(service), [this] { return plugin; }, clock, analytics,
                                                       reporter);
        invalidations = repository->sessionInvalidated().listen([this](std::monostate) {
            // Listeners hear it while the credentials are still stored.
            order.append(store->values().isEmpty() ? QStringLiteral("invalidated, cleared") : QStringLiteral("invalidated, stored"));
        });
    }

    // Analytics events go out on a later turn.
    bool logged(const QString &event)
    {
        return test::pumpUntil([&] { return analytics->events.contains(event); }, 2s) ||
               (ADD_FAILURE() << analytics->events.join(u'\n').toStdString(), false);
    }

    QDateTime now() const
    {
        return QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count(), QTimeZone::utc());
    }
    void signIn(qint64 lifetime = 3600, std::optional<QString> refresh = QStringLiteral("r1"))
    {
        auth0::Credentials credentials = auth0::test::credentialsFor(QStringLiteral("auth0|u"), now().addSecs(lifetime), refresh);
        runTask(manager->store(credentials));
    }
    void federated(qint64 secondsLeft)
    {
        plugin->session.isSignedIn = true;
        plugin->session.identityId = QStringLiteral("eu-central-2:id");
        plugin->session.awsCredentials = cloud::AwsTemporaryCredentials{
            QStringLiteral("AKID"), QStringLiteral("secret"), QStringLiteral("token"), now().addSecs(secondsLeft)};
    }

    QTemporaryDir dir;
    EnvironmentFile environment;
    FakeClock clock;
    std::shared_ptr<test::RecordingAnalytics> analytics = std::make_shared<test::RecordingAnalytics>();
    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<auth0::test::FakeAuthenticationApi> api = std::make_shared<auth0::test::FakeAuthenticationApi>(clock);
    std::shared_ptr<auth0::CredentialsManager> manager = std::make_shared<auth0::CredentialsManager>(store, api, clock);
    std::shared_ptr<test::FakeIdentityPoolPlugin> plugin = std::make_shared<test::FakeIdentityPoolPlugin>();
    std::shared_ptr<Auth0Repository> repository;
    QStringList order;
    StreamSubscription invalidations;
};

TEST_F(Auth0RepositoryTest, FederationIsRenewedAt120SecondsButNotAt121)
{
    signIn();
    federated(121);
    runTask(repository->ensureIdentityPoolFederation());
    EXPECT_EQ(plugin->log, QStringList{QStringLiteral("fetch")});

    federated(120);
    runTask(repository->ensureIdentityPoolFederation());
    EXPECT_EQ(plugin->log, (QStringList{QStringLiteral("fetch"), QStringLiteral("fetch"),
                                        QStringLiteral("federate tenant.example")}));
    EXPECT_EQ(plugin->tokens, QStringList{runTask(repository->getAccessTokenOrLogOut())});
    EXPECT_TRUE(logged(QStringLiteral("auth0_identity_pool_refederated reason=credentials expiring")));
}

TEST_F(Auth0RepositoryTest, ALegacyUserPoolSessionIsSignedOutAndReplaced)
{
    signIn();
    federated(3600);
    plugin->session.userPoolTokens = cloud::UserPoolTokens{QStringLiteral("i"), QStringLiteral("a"), QStringLiteral("r")};
    runTask(repository->ensureIdentityPoolFederation());
    EXPECT_EQ(plugin->log, (QStringList{QStringLiteral("fetch"), QStringLiteral("signOut"),
                                        QStringLiteral("federate tenant.example")}));
    EXPECT_TRUE(logged(QStringLiteral("auth0_identity_pool_refederated reason=legacy Cognito user session")));
}

TEST_F(Auth0RepositoryTest, AnUnavailableSessionIsReportedAndFederatedAgain)
{
    signIn();
    plugin->fetchFailure = std::make_exception_ptr(cloud::SignedOutError("storage locked"));
    runTask(repository->ensureIdentityPoolFederation());
    EXPECT_EQ(plugin->log.last(), u"federate tenant.example");
    EXPECT_EQ(reporter->reports.size(), 1);
    EXPECT_TRUE(logged(QStringLiteral("auth0_identity_pool_refederated reason=session unavailable")));
}

TEST_F(Auth0RepositoryTest, AnActiveUserSessionIsSignedOutOnceAndFederationRetried)
{
    signIn();
    const auto active = [] {
        return std::make_exception_ptr(cloud::InvalidStateError("There is already an Active User Session. Sign out first."));
    };
    plugin->federationFailures.push_back(active());
    runTask(repository->ensureIdentityPoolFederation());
    EXPECT_EQ(plugin->log, (QStringList{QStringLiteral("fetch"), QStringLiteral("federate tenant.example"),
                                        QStringLiteral("signOut"), QStringLiteral("federate tenant.example")}));

    plugin->log.clear();
    plugin->federationFailures.push_back(active());
    plugin->federationFailures.push_back(active());
    EXPECT_THROW(runTask(repository->ensureIdentityPoolFederation()), cloud::InvalidStateError);
    EXPECT_EQ(plugin->log.count(QStringLiteral("signOut")), 1);
    EXPECT_EQ(plugin->log.count(QStringLiteral("federate tenant.example")), 2);

    plugin->federationFailures.push_back(std::make_exception_ptr(cloud::InvalidStateError("not configured")));
    EXPECT_THROW(runTask(repository->ensureIdentityPoolFederation()), cloud::InvalidStateError);
}

TEST_F(Auth0RepositoryTest, ARestCallWhileSignedOutFailsAtTheAccessTokenStep)
{
    bool called = false;
    std::function<QCoro::Task<int>()> call = [&called]() -> QCoro::Task<int> {
        called = true;
        co_return 1;
    };
    EXPECT_THROW(runTask(makeCallWithIdentityPoolFederation<int>(repository, call)), auth0::CredentialsManagerError);
    EXPECT_FALSE(called);
    EXPECT_FALSE(plugin->log.contains(QStringLiteral("federate tenant.example")));
}

TEST_F(Auth0RepositoryTest, RetryableCredentialFailuresKeepTheSessionOthersEndItFirst)
{
    // Expired, so the lookup renews; the renewal fails as scripted.
    signIn(-10);
    QCoro::Task<QString> retryable = repository->getAccessTokenOrLogOut();
    ASSERT_TRUE(test::pumpUntil([&] { return !api->pendingRenewals.empty(); }));
    api->pendingRenewals.front().completeError(std::make_exception_ptr(
        auth0::AuthenticationApiError(QStringLiteral("a0.network_error"), QStringLiteral("offline"), true, 0)));
    api->pendingRenewals.pop_front();
    EXPECT_THROW(runTask(std::move(retryable)), auth0::CredentialsManagerError);
    EXPECT_TRUE(order.isEmpty());
    EXPECT_FALSE(store->values().isEmpty());
    EXPECT_TRUE(logged(QStringLiteral("auth0_credentials_lookup_failed is_retryable=1 error_type=CredentialsManagerError")));

    QCoro::Task<QString> refused = repository->getAccessTokenOrLogOut();
    ASSERT_TRUE(test::pumpUntil([&] { return !api->pendingRenewals.empty(); }));
    api->pendingRenewals.front().completeError(std::make_exception_ptr(
        auth0::AuthenticationApiError(QStringLiteral("invalid_grant"), QStringLiteral("refused"), false, 403)));
    EXPECT_THROW(runTask(std::move(refused)), auth0::CredentialsManagerError);
    EXPECT_EQ(order, QStringList{QStringLiteral("invalidated, stored")});
    EXPECT_TRUE(store->values().isEmpty());
    EXPECT_TRUE(plugin->log.contains(QStringLiteral("clear")));
    EXPECT_TRUE(logged(QStringLiteral("auth0_session_invalidated")));
}

TEST_F(Auth0RepositoryTest, AttributesLeaveAbsentProfileFieldsOut)
{
    signIn();
    EXPECT_EQ(runTask(repository->getCurrentUserAttributes()),
              (QMap<QString, QString>{{QStringLiteral("sub"), QStringLiteral("auth0|u")}}));
    EXPECT_EQ(runTask(repository->getCurrentUserId()), u"auth0|u");
}

TEST_F(Auth0RepositoryTest, SignOutClearsLocallyFirstAndRevokesWhenReachable)
{
    signIn();
    api->revokeFails = true; // offline
    runTask(repository->logout());
    EXPECT_TRUE(store->values().isEmpty());
    EXPECT_EQ(api->revoked, QStringList{QStringLiteral("r1")});
    EXPECT_EQ(plugin->log, QStringList{QStringLiteral("clear")});

    signIn();
    api->revokeFails = false;
    runTask(repository->logout());
    EXPECT_TRUE(store->values().isEmpty());
    EXPECT_EQ(api->revoked.size(), 2);
}

TEST_F(Auth0RepositoryTest, LoginWithoutConnectionNameFailsBeforeTheBrowserOpens)
{
    QTemporaryDir other;
    const QString path = other.filePath(QStringLiteral("env"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("AUTH0_DOMAIN=tenant.example\nAUTH0_NATIVE_CLIENT_ID=app\nAUTH0_USE_HTTPS_CALLBACKS=FaLsE\n");
    file.close();
    EnvironmentFile noConnection;
    noConnection.load(path, QStringLiteral("env"));
    bool opened = false;
    auto platform = std::make_unique<NativeAuth0ServicePlatformApi>(api, manager, [&opened](const QUrl &) {
        opened = true;
        return true;
    }, reporter);
    Auth0Service service(std::move(platform), QStringLiteral("tenant.example"), noConnection, {}, analytics, reporter);
    EXPECT_THROW(runTask(service.login()), Auth0ConfigurationError);
    EXPECT_FALSE(opened);
}

TEST_F(Auth0RepositoryTest, CallbackModeIsHttpsUnlessTheWordFalseInAnyCase)
{
    struct Case {
        const char *value; // nullptr: absent
        auth0::CallbackMode mode;
    };
    const Case cases[] = {{nullptr, auth0::CallbackMode::https},
                          {"false", auth0::CallbackMode::customScheme},
                          {"FALSE", auth0::CallbackMode::customScheme},
                          {"False", auth0::CallbackMode::customScheme},
                          {"", auth0::CallbackMode::https},
                          {"no", auth0::CallbackMode::https},
                          {"true", auth0::CallbackMode::https}};
    for (const Case &c : cases) {
        QTemporaryDir other;
        const QString path = other.filePath(QStringLiteral("env"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("AUTH0_CONNECTION_NAME=db\n");
        if (c.value) {
            file.write(QByteArray("AUTH0_USE_HTTPS_CALLBACKS=") + c.value + "\n");
        }
        file.close();
        EnvironmentFile env;
        env.load(path, QStringLiteral("env"));
        Auth0Service service(std::make_unique<NativeAuth0ServicePlatformApi>(api, manager, nullptr, reporter),
                             QStringLiteral("tenant.example"), env, {}, analytics, reporter);
        EXPECT_EQ(service.loginOptions().callbackMode, c.mode) << (c.value ? c.value : "(absent)");
    }
}

} // namespace
} // namespace qv

#include "packages/auth0_client/credentials_manager.h"
#include "packages/auth0_client/test/fake_authentication_api.h"
#include "platform/keychain/memory_credential_store.h"
#include "runtime/async/fake_clock.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

namespace qv::auth0 {
namespace {

using namespace std::chrono_literals;
using test::credentialsFor;
using qv::test::pumpUntil;
using qv::test::runTask;

class CredentialsManagerTest : public testing::Test {
protected:
    QDateTime now() const
    {
        return QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count(), QTimeZone::utc());
    }
    void storeNow(const Credentials &credentials) { runTask(manager.store(credentials)); }

    template <typename T>
    CredentialsManagerError failureOf(QCoro::Task<T> task)
    {
        try {
            runTask(std::move(task));
        } catch (const CredentialsManagerError &error) {
            return error;
        }
        ADD_FAILURE() << "no CredentialsManagerError";
        return CredentialsManagerError(QString(), QString(), false);
    }

    FakeClock clock;
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<test::FakeAuthenticationApi> api = std::make_shared<test::FakeAuthenticationApi>(clock);
    CredentialsManager manager{store, api, clock};
};

TEST_F(CredentialsManagerTest, NothingStoredIsANonRetryableFailure)
{
    EXPECT_FALSE(runTask(manager.hasValid()));
    const CredentialsManagerError error = failureOf(manager.credentials());
    EXPECT_EQ(error.code(), u"NO_CREDENTIALS");
    EXPECT_FALSE(error.isRetryable());
}

TEST_F(CredentialsManagerTest, ValidCredentialsComeBackWithoutRenewal)
{
    const Credentials stored = credentialsFor(QStringLiteral("a"), now().addSecs(3600), QStringLiteral("r1"));
    storeNow(stored);
    EXPECT_TRUE(runTask(manager.hasValid()));
    EXPECT_EQ(runTask(manager.credentials()), stored);
    EXPECT_TRUE(api->renewedWith.isEmpty());
}

TEST_F(CredentialsManagerTest, ExpiredCredentialsAreRenewedOnceForConcurrentCallers)
{
    storeNow(credentialsFor(QStringLiteral("a"), now().addSecs(-1), QStringLiteral("r1")));
    QCoro::Task<Credentials> first = manager.credentials();
    QCoro::Task<Credentials> second = manager.credentials();
    ASSERT_TRUE(pumpUntil([&] { return !api->pendingRenewals.empty(); }));
    Credentials renewed = credentialsFor(QStringLiteral("a"), now().addSecs(3600), std::nullopt);
    renewed.idToken.clear();
    api->pendingRenewals.front().complete(renewed);

    const Credentials a = runTask(std::move(first));
    const Credentials b = runTask(std::move(second));
    EXPECT_EQ(api->renewedWith, QStringList{QStringLiteral("r1")});
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.accessToken, renewed.accessToken);
    // The answer left the refresh and id tokens out: the stored ones stay.
    EXPECT_EQ(a.refreshToken, QStringLiteral("r1"));
    EXPECT_EQ(a.idToken, u"id-a");
    EXPECT_EQ(runTask(manager.stored()), a);
}

TEST_F(CredentialsManagerTest, RenewalFailuresKeepTheRetryableFlagOfTheCause)
{
    struct Case {
        AuthenticationApiError cause;
        bool retryable;
    };
    const Case cases[] = {
        {AuthenticationApiError(QStringLiteral("a0.network_error"), QStringLiteral("offline"), true, 0), true},
        {AuthenticationApiError(QStringLiteral("invalid_grant"), QStringLiteral("refused"), false, 403), false},
    };
    for (const Case &c : cases) {
        storeNow(credentialsFor(QStringLiteral("a"), now().addSecs(-1), QStringLiteral("r1")));
        QCoro::Task<Credentials> call = manager.credentials();
        ASSERT_TRUE(pumpUntil([&] { return !api->pendingRenewals.empty(); }));
        api->pendingRenewals.front().completeError(std::make_exception_ptr(c.cause));
        api->pendingRenewals.pop_front();
        const CredentialsManagerError error = failureOf(std::move(call));
        EXPECT_EQ(error.code(), u"RENEW_FAILED");
        EXPECT_EQ(error.isRetryable(), c.retryable);
        EXPECT_EQ(QString::fromUtf8(error.what()).contains(u"r1"), false);
    }
}

// The back end refused credentials that are valid by their expiry: renew() goes to the
// token endpoint all the same, shares a renewal under way, and without a refresh token
// (or anything stored) fails for good.
TEST_F(CredentialsManagerTest, ARenewalOnDemandIgnoresTheExpiryAndSharesOneUnderWay)
{
    storeNow(credentialsFor(QStringLiteral("a"), now().addSecs(3600), QStringLiteral("r1")));
    QCoro::Task<Credentials> forced = manager.renew();
    ASSERT_TRUE(pumpUntil([&] { return !api->pendingRenewals.empty(); }));
    QCoro::Task<Credentials> again = manager.renew();
    qv::test::pumpPending();
    EXPECT_EQ(api->pendingRenewals.size(), 1u);
    api->pendingRenewals.front().complete(credentialsFor(QStringLiteral("b"), now().addSecs(3600), std::nullopt));
    api->pendingRenewals.pop_front();
    EXPECT_EQ(runTask(std::move(forced)).accessToken, runTask(std::move(again)).accessToken);
    EXPECT_EQ(api->renewedWith, QStringList{QStringLiteral("r1")});
    EXPECT_EQ(runTask(manager.stored())->refreshToken, QStringLiteral("r1"));

    storeNow(credentialsFor(QStringLiteral("a"), now().addSecs(3600), std::nullopt));
    const CredentialsManagerError noRefresh = failureOf(manager.renew());
    EXPECT_EQ(noRefresh.code(), u"NO_REFRESH_TOKEN");
    EXPECT_FALSE(noRefresh.isRetryable());
    runTask(manager.clear());
    EXPECT_EQ(failureOf(manager.renew()).code(), u"NO_CREDENTIALS");
}

TEST_F(CredentialsManagerTest, ExpiredWithoutRefreshTokenCannotBeRenewed)
{
    storeNow(credentialsFor(QStringLiteral("a"), now().addSecs(-1), std::nullopt));
    EXPECT_FALSE(runTask(manager.hasValid()));
    EXPECT_EQ(failureOf(manager.credentials()).code(), u"NO_REFRESH_TOKEN");
}

TEST_F(CredentialsManagerTest, ARenewalThatFinishesAfterSignOutDoesNotBringTheSessionBack)
{
    storeNow(credentialsFor(QStringLiteral("a"), now().addSecs(-1), QStringLiteral("r1")));
    QCoro::Task<Credentials> call = manager.credentials();
    ASSERT_TRUE(pumpUntil([&] { return !api->pendingRenewals.empty(); }));
    runTask(manager.clear());
    api->pendingRenewals.front().complete(credentialsFor(QStringLiteral("a"), now().addSecs(3600), QStringLiteral("r2")));

    EXPECT_EQ(failureOf(std::move(call)).code(), u"NO_CREDENTIALS");
    EXPECT_FALSE(runTask(manager.stored()));
    EXPECT_TRUE(store->values().isEmpty());
}

TEST_F(CredentialsManagerTest, MinimumLifetimeRenewsCredentialsThatExpireSoon)
{
    storeNow(credentialsFor(QStringLiteral("a"), now().addSecs(60), QStringLiteral("r1")));
    QCoro::Task<Credentials> call = manager.credentials(120s);
    ASSERT_TRUE(pumpUntil([&] { return !api->pendingRenewals.empty(); }));
    api->pendingRenewals.front().complete(credentialsFor(QStringLiteral("a"), now().addSecs(3600), QStringLiteral("r2")));
    EXPECT_EQ(runTask(std::move(call)).refreshToken, QStringLiteral("r2"));
}

} // namespace
} // namespace qv::auth0

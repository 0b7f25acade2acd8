#include "platform/keychain/keychain_credential_store.h"
#include "platform/keychain/memory_credential_store.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

using test::runTask;

QCoro::Task<void> roundTrip(CredentialStore &store)
{
    const std::optional<QByteArray> before = co_await store.read(QStringLiteral("credentials"));
    EXPECT_FALSE(before);
    co_await store.write(QStringLiteral("credentials"), QByteArray("secret"));
    const std::optional<QByteArray> stored = co_await store.read(QStringLiteral("credentials"));
    EXPECT_EQ(stored, QByteArray("secret"));
    co_await store.remove(QStringLiteral("credentials"));
    co_await store.remove(QStringLiteral("credentials"));
    const std::optional<QByteArray> after = co_await store.read(QStringLiteral("credentials"));
    EXPECT_FALSE(after);
}

TEST(CredentialStore, MemoryStoreKeepsRemovesAndIsSessionOnly)
{
    MemoryCredentialStore store;
    runTask(roundTrip(store));
    EXPECT_TRUE(store.isSessionOnly());
}

// Without a session bus there is no keychain service: the store keeps the values in
// memory and says so once.
TEST(CredentialStore, WithoutAKeychainServiceValuesLiveForTheSessionAndTheUserIsTold)
{
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-test-bus");
    int told = 0;
    KeychainCredentialStore store(QStringLiteral("quorvane-test"), [&told] { ++told; });
    runTask(roundTrip(store), std::chrono::seconds(30));
    EXPECT_TRUE(store.isSessionOnly());
    EXPECT_EQ(told, 1);
    if (bus.isNull()) {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
    }
}

} // namespace
} // namespace qv::platform

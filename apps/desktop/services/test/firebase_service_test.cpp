#include "apps/desktop/services/firebase_service.h"
#include "apps/desktop/services/sentry_service.h"

#include "deployments/deployment.h"
#include "packages/common/services/analytics/analytics_client.h"
#include "packages/crash_reporting/test/recording_transport.h"
#include "runtime/async/fake_clock.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using crash::test::parseEnvelope;
using crash::test::RecordingTransport;
using qv::test::pumpUntil;
using qv::test::runTask;

class FirebaseServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sentry = std::make_shared<SentryService>(clock, hooks, QString(), QString(),
                                                 [this](const crash::Dsn &) { return transport; },
                                                 std::make_shared<crash::TraceSampler>(0.0, 0));
        runTask(sentry->initializeWindow([]() -> QCoro::Task<void> { co_return; },
                                         SentryRuntimeConfig{QStringLiteral("http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1")}));
    }

    FakeClock clock;
    crash::UncaughtErrorHooks hooks;
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::shared_ptr<SentryService> sentry;
    std::shared_ptr<AnalyticsClient> analytics = std::make_shared<AnalyticsClient>(clock, QString());
};

TEST_F(FirebaseServiceTest, AFailedStartIsReportedAndLeavesCrashReportingAlone)
{
    FirebaseService firebase(analytics, "{\"apiKey\": \"k\"}", hooks, sentry);
    EXPECT_NO_THROW(runTask(firebase.initialize()));
    ASSERT_TRUE(pumpUntil([&] { return transport->sent.size() == 1; }));
    const Json report = parseEnvelope(transport->sent[0]).payload;
    EXPECT_EQ(report["exception"]["values"][0]["type"], "qv::AnalyticsError");
    EXPECT_FALSE(analytics->isInitialized());

    // No crash collection in front: an uncaught failure goes to crash reporting alone.
    hooks.reportUncaught(std::make_exception_ptr(Error("Later.")), {});
    ASSERT_TRUE(pumpUntil([&] { return transport->sent.size() == 2; }));
    EXPECT_EQ(analytics->queuedEvents(), 0u);
}

TEST_F(FirebaseServiceTest, UncaughtFailuresReachBothServices)
{
    QByteArray options = deployment::analyticsSettingsDocument();
    FirebaseService firebase(analytics, options, hooks, sentry);
    runTask(firebase.initialize());
    ASSERT_TRUE(analytics->isInitialized());

    hooks.reportUncaught(std::make_exception_ptr(Error("Escaped.")), crash::StackTrace::current());
    ASSERT_TRUE(pumpUntil([&] { return transport->sent.size() == 1 && analytics->queuedEvents() == 1; }));
    EXPECT_EQ(parseEnvelope(transport->sent[0]).payload["exception"]["values"][0]["mechanism"]["handled"], false);

    hooks.reportFrameworkError({std::make_exception_ptr(Error("Paint failed.")), {}, QStringLiteral("painting DesktopApp")});
    ASSERT_TRUE(pumpUntil([&] { return transport->sent.size() == 2 && analytics->queuedEvents() == 2; }));
    EXPECT_EQ(parseEnvelope(transport->sent[1]).payload["exception"]["values"][0]["mechanism"]["type"], "frameworkerror");
}

} // namespace
} // namespace qv

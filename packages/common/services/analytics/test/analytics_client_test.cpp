#include "packages/common/services/analytics/analytics_client.h"

#include "deployments/deployment.h"
#include "runtime/async/fake_clock.h"
#include "runtime/core/json.h"
#include "testkit/testkit.h"
#include "tools/devcloud/telemetry_collectors.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using qv::test::pumpUntil;
using qv::test::runTask;

class AnalyticsClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(0));
        options = AnalyticsPlatformOptions::parse(deployment::analyticsSettingsDocument());
        options.collectionEndpoint = server.url(QStringLiteral("/mp/collect"));
        runTask(client.initializeApp(options));
    }

    void log(const QString &name, AnalyticsParameters parameters = {})
    {
        runTask(client.logEvent(name, std::move(parameters)));
    }

    devcloud::DevCloudServer server;
    devcloud::TelemetryCollectors telemetry{server};
    FakeClock clock;
    QTemporaryDir dir;
    AnalyticsClient client{clock, dir.filePath(QStringLiteral("analytics/instance_id"))};
    AnalyticsPlatformOptions options;
};

TEST_F(AnalyticsClientTest, EventsGoOutInABatchAfterTheDelay)
{
    log(QStringLiteral("dictation_started"), {{QStringLiteral("locked"), qint64(1)}, {QStringLiteral("mode"), QStringLiteral("hold")}});
    log(QStringLiteral("dictation_stopped"));
    clock.advance(9s);
    qv::test::pumpPending();
    EXPECT_TRUE(telemetry.analytics.batches().isEmpty()) << "nothing before the delay is over";

    clock.advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return telemetry.analytics.batches().size() == 1; }));
    const auto &batch = telemetry.analytics.batches()[0];
    EXPECT_EQ(batch.appId, options.appId);
    EXPECT_EQ((*batch.body)["app_instance_id"], client.appInstanceId().toStdString());
    const auto events = telemetry.analytics.events();
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0]["name"], "dictation_started");
    EXPECT_EQ(events[0]["params"], (Json{{"locked", 1}, {"mode", "hold"}}));
    EXPECT_EQ(events[0]["timestamp_micros"], 1'704'067'200'000'000LL);
    EXPECT_EQ(events[1]["name"], "dictation_stopped");
    ASSERT_TRUE(pumpUntil([&] { return client.queuedEvents() == 0; }));
}

TEST_F(AnalyticsClientTest, AFullBatchGoesAtOnce)
{
    for (std::size_t i = 0; i < AnalyticsClient::kMaxBatch + 1; ++i) {
        log(QStringLiteral("text_inserted"));
    }
    // No clock advance: a full batch leaves at once, and the upload drains what came meanwhile.
    ASSERT_TRUE(pumpUntil([&] { return client.queuedEvents() == 0; }));
    ASSERT_EQ(telemetry.analytics.batches().size(), 2);
    EXPECT_EQ((*telemetry.analytics.batches()[0].body)["events"].size(), AnalyticsClient::kMaxBatch);
    EXPECT_EQ((*telemetry.analytics.batches()[1].body)["events"].size(), 1u);
}

TEST_F(AnalyticsClientTest, EventsTheEndpointDidNotTakeWaitForTheNextUpload)
{
    server.injectFault(QStringLiteral("/mp/collect"), {1, 503});
    log(QStringLiteral("dictation_saved"));
    runTask(client.flush());
    EXPECT_TRUE(telemetry.analytics.batches().isEmpty());
    EXPECT_EQ(client.queuedEvents(), 1u);

    log(QStringLiteral("dictation_save_failed"));
    runTask(client.flush());
    EXPECT_EQ(telemetry.analytics.events().size(), 2);
    EXPECT_EQ(client.queuedEvents(), 0u);

    server.injectFault(QStringLiteral("/mp/collect"), {1, 400});
    log(QStringLiteral("shortcut_changed"));
    runTask(client.flush());
    EXPECT_EQ(client.queuedEvents(), 0u) << "a refused batch is given up";
}

TEST_F(AnalyticsClientTest, CrashCollectionQueuesAnAppException)
{
    runTask(client.recordError(std::make_exception_ptr(Error("Boom.")), crash::StackTrace::current(), true));
    runTask(client.setCrashlyticsCollectionEnabled(false));
    runTask(client.recordError(std::make_exception_ptr(Error("Quiet.")), {}, false));
    runTask(client.flush());
    const auto events = telemetry.analytics.events();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0]["name"], "app_exception");
    EXPECT_EQ(events[0]["params"]["fatal"], 1);
}

TEST_F(AnalyticsClientTest, RefusesBadNamesAndKeepsTheInstanceId)
{
    EXPECT_THROW(log(QStringLiteral("1st_event")), AnalyticsError);
    EXPECT_THROW(log(QStringLiteral("has space")), AnalyticsError);
    EXPECT_THROW(log(QString(41, u'a')), AnalyticsError);
    AnalyticsClient again(clock, dir.filePath(QStringLiteral("analytics/instance_id")));
    runTask(again.initializeApp(options));
    EXPECT_EQ(again.appInstanceId(), client.appInstanceId());
    EXPECT_EQ(client.appInstanceId().size(), 32);
}

TEST(AnalyticsClient, WithoutAnEndpointEventsOnlyReachTheLog)
{
    FakeClock clock;
    AnalyticsClient client(clock, QString());
    EXPECT_THROW(runTask(client.logEvent(QStringLiteral("dictation_started"), std::nullopt)), AnalyticsError);
    AnalyticsPlatformOptions options = AnalyticsPlatformOptions::parse(deployment::analyticsSettingsDocument());
    options.collectionEndpoint = QUrl();
    runTask(client.initializeApp(options));
    runTask(client.logEvent(QStringLiteral("dictation_started"), std::nullopt));
    EXPECT_EQ(client.queuedEvents(), 0u);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(AnalyticsPlatformOptions, NeedsTheIdentifiersAndAnHttpEndpoint)
{
    Json valid = Json::parse(deployment::analyticsSettingsDocument().toStdString());
    EXPECT_NO_THROW(AnalyticsPlatformOptions::parse(QByteArray::fromStdString(valid.dump())));
    const char *required[] = {"apiKey", "appId", "messagingSenderId", "projectId"};
    for (const char *key : required) {
        Json missing = valid;
        missing.erase(key);
        EXPECT_THROW(AnalyticsPlatformOptions::parse(QByteArray::fromStdString(missing.dump())), AnalyticsError) << key;
    }
    Json ftp = valid;
    ftp["collectionEndpoint"] = "ftp://127.0.0.1/mp/collect";
    EXPECT_THROW(AnalyticsPlatformOptions::parse(QByteArray::fromStdString(ftp.dump())), AnalyticsError);
    EXPECT_THROW(AnalyticsPlatformOptions::parse("[]"), AnalyticsError);
}

} // namespace
} // namespace qv

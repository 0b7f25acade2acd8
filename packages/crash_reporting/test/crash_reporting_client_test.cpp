#include "packages/crash_reporting/crash_reporting_client.h"
#include "packages/crash_reporting/test/recording_transport.h"
#include "runtime/async/fake_clock.h"
#include "testkit/testkit.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qv::crash {
namespace {

using test::parseEnvelope;
using test::ParsedEnvelope;
using test::RecordingTransport;

class CrashReportingClientTest : public ::testing::Test {
protected:
    std::unique_ptr<CrashReportingClient> makeClient(BeforeSend beforeSend = {},
                                                     std::shared_ptr<TraceSampler> sampler = nullptr)
    {
        ClientOptions options;
        options.dsn = Dsn::parse(QStringLiteral("http://0123456789abcdef0123456789abcdef@127.0.0.1:1/1"));
        options.environment = QStringLiteral("prd");
        options.release = QStringLiteral("quorvane@1.0.0");
        options.beforeSend = std::move(beforeSend);
        options.traceSampler = std::move(sampler);
        return std::make_unique<CrashReportingClient>(options, clock, transport, EnvelopeOutbox(outboxDir.path()));
    }

    QStringList kept() const { return QDir(outboxDir.path()).entryList({QStringLiteral("*.envelope")}, QDir::Files); }

    std::optional<QString> capture(CrashReportingClient &client, CaptureContext context = {})
    {
        return qv::test::runTask(client.captureException(std::make_exception_ptr(Error("It failed.")),
                                                         StackTrace::current(), std::move(context)));
    }

    FakeClock clock;
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    QTemporaryDir outboxDir;
};

TEST_F(CrashReportingClientTest, CapturedErrorCarriesScopeAndContext)
{
    auto client = makeClient();
    client->setUser(CrashUser{QStringLiteral("user-1"), std::nullopt});
    client->setTag(QStringLiteral("instance"), QStringLiteral("main"));
    CaptureContext context;
    context.tags[QStringLiteral("bloc")] = QStringLiteral("SomeCubit");
    const auto id = capture(*client, context);

    ASSERT_TRUE(id);
    ASSERT_EQ(transport->sent.size(), 1u);
    const Json payload = parseEnvelope(transport->sent[0]).payload;
    EXPECT_EQ(payload["event_id"], id->toStdString());
    EXPECT_EQ(payload["user"], (Json{{"id", "user-1"}}));
    EXPECT_EQ(payload["tags"], (Json{{"bloc", "SomeCubit"}, {"instance", "main"}}));
    EXPECT_EQ(payload["environment"], "prd");
    EXPECT_EQ(payload["release"], "quorvane@1.0.0");
    EXPECT_EQ(payload["timestamp"], "2024-01-01T00:00:00.000Z");
    EXPECT_EQ(payload["exception"]["values"][0]["type"], "qv::Error");
    EXPECT_EQ(payload["exception"]["values"][0]["value"], "It failed.");
    EXPECT_TRUE(kept().isEmpty()) << "a delivered report leaves nothing behind";
}

TEST_F(CrashReportingClientTest, OutcomeOfTheSendDecidesWhetherTheReportIsKept)
{
    struct Case {
        SendResult result;
        bool kept;
    };
    const Case cases[] = {{SendResult::Sent, false}, {SendResult::Rejected, false}, {SendResult::Failed, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.result));
        for (const QString &name : kept()) {
            QFile::remove(QDir(outboxDir.path()).filePath(name));
        }
        auto client = makeClient();
        transport->script = {c.result};
        capture(*client);
        EXPECT_EQ(kept().size(), c.kept ? 1 : 0);
    }
}

TEST_F(CrashReportingClientTest, KeptReportsGoOutAtTheNextStart)
{
    {
        auto client = makeClient();
        transport->script = {SendResult::Failed};
        capture(*client);
    }
    ASSERT_EQ(kept().size(), 1);
    const QByteArray first = transport->sent.back();

    auto nextRun = makeClient();
    qv::test::runTask(nextRun->sendPending());
    ASSERT_EQ(transport->sent.size(), 2u);
    EXPECT_EQ(transport->sent.back(), first) << "the kept envelope goes out unchanged";
    EXPECT_TRUE(kept().isEmpty());
}

TEST_F(CrashReportingClientTest, BeforeSendHookFiltersAndMayFail)
{
    auto dropping = makeClient([](CrashEvent) { return std::nullopt; });
    EXPECT_EQ(capture(*dropping), std::nullopt);
    EXPECT_TRUE(transport->sent.empty());
    EXPECT_TRUE(kept().isEmpty());

    auto failing = makeClient([](CrashEvent) -> std::optional<CrashEvent> { throw Error("hook broke"); });
    EXPECT_TRUE(capture(*failing)) << "a failing hook does not cost the report";
    EXPECT_EQ(transport->sent.size(), 1u);

    auto changing = makeClient([](CrashEvent event) {
        event.tags[QStringLiteral("seen")] = QStringLiteral("yes");
        return std::optional<CrashEvent>(std::move(event));
    });
    capture(*changing);
    EXPECT_EQ(parseEnvelope(transport->sent.back()).payload["tags"]["seen"], "yes");
}

TEST_F(CrashReportingClientTest, HookSeesTheThrownObject)
{
    std::exception_ptr seen;
    auto client = makeClient([&](CrashEvent event) {
        seen = event.error;
        return std::optional<CrashEvent>(std::move(event));
    });
    capture(*client);
    ASSERT_TRUE(seen);
    EXPECT_THROW(std::rethrow_exception(seen), Error);
}

TEST_F(CrashReportingClientTest, MessageEventsAreSent)
{
    auto client = makeClient();
    EXPECT_TRUE(qv::test::runTask(client->captureMessage(QStringLiteral("Started."))));
    ASSERT_EQ(transport->sent.size(), 1u);
    EXPECT_EQ(parseEnvelope(transport->sent[0]).payload["message"]["formatted"], "Started.");
}

TEST_F(CrashReportingClientTest, ASampledSessionSendsItsTransactionsWithTheirSpans)
{
    auto client = makeClient({}, std::make_shared<TraceSampler>(1.0, 7));
    ASSERT_TRUE(client->tracesSampled());
    std::shared_ptr<Transaction> transaction = client->startTransaction(QStringLiteral("update check"),
                                                                        QStringLiteral("update.check"));
    ASSERT_TRUE(transaction);
    clock.advance(std::chrono::milliseconds(250));
    const Transaction::SpanId feed = transaction->startSpan(QStringLiteral("update.feed"), QStringLiteral("feed"));
    clock.advance(std::chrono::milliseconds(500));
    transaction->finishSpan(feed, QStringLiteral("internal_error"));
    transaction->startSpan(QStringLiteral("update.tail"), QStringLiteral("never ended"));
    clock.advance(std::chrono::milliseconds(250));
    qv::test::runTask(client->sendTransaction(transaction));

    ASSERT_EQ(transport->sent.size(), 1u);
    const ParsedEnvelope envelope = parseEnvelope(transport->sent[0]);
    EXPECT_EQ(envelope.item["type"], "transaction");
    const Json &payload = envelope.payload;
    EXPECT_EQ(payload["type"], "transaction");
    EXPECT_EQ(payload["transaction"], "update check");
    EXPECT_EQ(payload["event_id"], envelope.header["event_id"]);
    const Json &trace = payload["contexts"]["trace"];
    EXPECT_EQ(trace["op"], "update.check");
    EXPECT_EQ(trace["status"], "ok");
    EXPECT_EQ(envelope.header["trace"]["trace_id"], trace["trace_id"]);
    EXPECT_EQ(envelope.header["trace"]["sample_rate"], "1");
    EXPECT_DOUBLE_EQ(payload["timestamp"].get<double>() - payload["start_timestamp"].get<double>(), 1.0);
    ASSERT_EQ(payload["spans"].size(), 2u);
    const Json &span = payload["spans"][0];
    EXPECT_EQ(span["op"], "update.feed");
    EXPECT_EQ(span["status"], "internal_error");
    EXPECT_EQ(span["parent_span_id"], trace["span_id"]);
    EXPECT_EQ(span["trace_id"], trace["trace_id"]);
    EXPECT_DOUBLE_EQ(span["timestamp"].get<double>() - span["start_timestamp"].get<double>(), 0.5);
    EXPECT_EQ(payload["spans"][1]["status"], "cancelled") << "a step still open ends with its transaction";
    EXPECT_FALSE(payload.contains("user")) << "traces carry nothing of the user";
    EXPECT_TRUE(kept().isEmpty()) << "traces do not take a report's place in the outbox";
}

// A clock that counts how often it was read.
class CountingClock final : public Clock {
public:
    TimePoint now() const override
    {
        ++reads;
        return time.now();
    }
    Timer oneShot(Duration delay, std::function<void()> callback) override
    {
        return time.oneShot(delay, std::move(callback));
    }
    Timer periodic(Duration period, std::function<void()> callback) override
    {
        return time.periodic(period, std::move(callback));
    }
    FakeClock time;
    mutable int reads = 0;
};

TEST_F(CrashReportingClientTest, ATransactionThatOutlivesItsClientLeavesTheClockAlone)
{
    CountingClock counting;
    ClientOptions options;
    options.traceSampler = std::make_shared<TraceSampler>(1.0, 7);
    auto client = std::make_unique<CrashReportingClient>(options, counting, transport, EnvelopeOutbox());
    std::shared_ptr<Transaction> transaction = client->startTransaction(QStringLiteral("app start"),
                                                                        QStringLiteral("app.start"));
    const Transaction::SpanId step = transaction->startSpan(QStringLiteral("ui.load"), QStringLiteral("window"));
    client.reset();
    // The window closed while it was starting: its instance, clock and client are gone.
    const int reads = counting.reads;
    transaction->finishSpan(step);
    transaction->finish();
    EXPECT_EQ(counting.reads, reads);
    EXPECT_FALSE(transaction->isFinished());
}

TEST_F(CrashReportingClientTest, AnUnsampledSessionTracesNothing)
{
    for (const auto &sampler : {std::shared_ptr<TraceSampler>(), std::make_shared<TraceSampler>(0.0, 7)}) {
        SCOPED_TRACE(sampler ? "sampled out" : "no sampler");
        auto client = makeClient({}, sampler);
        EXPECT_FALSE(client->tracesSampled());
        EXPECT_EQ(client->startTransaction(QStringLiteral("app start"), QStringLiteral("app.start")), nullptr);
        qv::test::runTask(client->sendTransaction(
            std::make_shared<Transaction>(QStringLiteral("app start"), QStringLiteral("app.start"), clock)));
        EXPECT_TRUE(transport->sent.empty());
    }
}

} // namespace
} // namespace qv::crash

namespace qv::crash {
namespace {

TEST(EnvelopeOutbox, KeepsAtMostTheNewestReports)
{
    QTemporaryDir dir;
    EnvelopeOutbox outbox(dir.path());
    for (qsizetype i = 0; i < EnvelopeOutbox::kMaxPending + 3; ++i) {
        ASSERT_FALSE(outbox.store(QStringLiteral("event%1").arg(i, 3, 10, QLatin1Char('0')), "x").isEmpty());
    }
    const QStringList pending = outbox.pendingEnvelopes();
    EXPECT_EQ(pending.size(), EnvelopeOutbox::kMaxPending);
    EXPECT_TRUE(QDir(dir.path()).exists(QStringLiteral("event%1.envelope").arg(EnvelopeOutbox::kMaxPending + 2)))
        << "the newest stays";
}

} // namespace
} // namespace qv::crash

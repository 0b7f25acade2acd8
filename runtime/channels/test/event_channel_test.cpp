#include "runtime/channels/event_channel.h"
#include "runtime/core/error_reporter.h"
#include "testkit/testkit.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's own allocator statistics (glibc's are not kept under it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using namespace qv;
using qv::test::pumpUntil;
using qv::test::runTask;

namespace {

// A producer the test drives by hand.
class ScriptedHandler : public StreamHandler {
public:
    std::shared_ptr<EventSink> sink;
    QCborValue listenArguments;
    int listens = 0;
    int cancels = 0;
    bool refuse = false;

    void onListen(const QCborValue &arguments, std::shared_ptr<EventSink> newSink) override
    {
        ++listens;
        if (refuse) {
            throw PlatformException(QStringLiteral("no-permission"), QStringLiteral("Microphone access is denied."));
        }
        listenArguments = arguments;
        sink = std::move(newSink);
    }
    void onCancel(const QCborValue &) override { ++cancels; }
};

struct Received {
    std::vector<QCborValue> values;
    std::vector<QString> errorCodes;
    bool done = false;
};

StreamSubscription collect(Stream<QCborValue> stream, Received &into)
{
    return stream.listen([&into](const QCborValue &v) { into.values.push_back(v); },
                         [&into](std::exception_ptr e) {
                             try {
                                 std::rethrow_exception(e);
                             } catch (const PlatformException &p) {
                                 into.errorCodes.push_back(p.code());
                             } catch (const MissingHandler &) {
                                 into.errorCodes.push_back(QStringLiteral("missing-handler"));
                             } catch (...) {
                                 into.errorCodes.push_back(QStringLiteral("other"));
                             }
                         },
                         [&into] { into.done = true; });
}

class RecordingReporter final : public ErrorReporter {
public:
    void captureHandledError(std::exception_ptr error, const QString &origin) override
    {
        reports << origin + ": " + describeError(error);
    }
    QStringList reports;
};

// Bytes the process holds right now.
std::size_t allocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

class EventChannelTest : public ::testing::Test {
protected:
    BinaryMessenger app;
    BinaryMessenger host;
    std::shared_ptr<RecordingReporter> appReporter = std::make_shared<RecordingReporter>();
    std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>();
    EventChannel producer{QStringLiteral("capturio/events"), host};
    EventChannel consumer{QStringLiteral("capturio/events"), app};
    void SetUp() override
    {
        BinaryMessenger::link(app, host);
        app.setErrorReporter(appReporter);
        producer.setStreamHandler(handler);
    }
    // Nothing of one test runs on in the next.
    void TearDown() override { qv::test::pumpPending(); }
};

} // namespace

TEST_F(EventChannelTest, EventsErrorsAndEndArriveInOrder)
{
    Received received;
    auto subscription = collect(consumer.receiveBroadcastStream(QStringLiteral("rec-1")), received);
    ASSERT_TRUE(pumpUntil([&] { return handler->sink != nullptr; }));
    EXPECT_EQ(handler->listenArguments.toString(), "rec-1");

    handler->sink->success(1);
    handler->sink->error(QStringLiteral("device-lost"), QStringLiteral("The microphone went away."));
    handler->sink->success(2.5);
    handler->sink->endOfStream();
    handler->sink->success(3); // after the end: never sent
    ASSERT_TRUE(pumpUntil([&] { return received.done; }));
    qv::test::pumpPending();

    ASSERT_EQ(received.values.size(), 2u);
    EXPECT_TRUE(received.values[0].isInteger());
    EXPECT_TRUE(received.values[1].isDouble());
    EXPECT_EQ(received.errorCodes, std::vector<QString>{QStringLiteral("device-lost")});
    EXPECT_EQ(handler->cancels, 0) << "an ended stream sends no cancel";
}

TEST_F(EventChannelTest, CancellingTheLastListenerCancelsTheProducer)
{
    Received received;
    auto subscription = collect(consumer.receiveBroadcastStream(), received);
    ASSERT_TRUE(pumpUntil([&] { return handler->sink != nullptr; }));
    std::shared_ptr<EventSink> sink = handler->sink;
    subscription.cancel();
    ASSERT_TRUE(pumpUntil([&] { return handler->cancels == 1; }));
    EXPECT_FALSE(sink->isActive());
    sink->success(1);
    qv::test::pumpPending();
    EXPECT_TRUE(received.values.empty());
}

TEST_F(EventChannelTest, RefusedListenAndMissingProducerReachTheListenerAsErrors)
{
    handler->refuse = true;
    Received refused;
    auto first = collect(consumer.receiveBroadcastStream(), refused);
    ASSERT_TRUE(pumpUntil([&] { return !refused.errorCodes.empty(); }));
    EXPECT_EQ(refused.errorCodes.front(), "no-permission");

    EventChannel nobody(QStringLiteral("capturio/nobody"), app);
    Received missing;
    auto second = collect(nobody.receiveBroadcastStream(), missing);
    ASSERT_TRUE(pumpUntil([&] { return !missing.errorCodes.empty(); }));
    EXPECT_EQ(missing.errorCodes.front(), "missing-handler");

    auto gone = std::make_unique<BinaryMessenger>();
    EventChannel orphan(QStringLiteral("capturio/events"), *gone);
    gone.reset();
    Received orphaned;
    auto third = collect(orphan.receiveBroadcastStream(), orphaned);
    ASSERT_TRUE(pumpUntil([&] { return !orphaned.errorCodes.empty(); }));
    EXPECT_EQ(orphaned.errorCodes.front(), "missing-handler");
}

TEST_F(EventChannelTest, ASecondListenerNeitherRestartsNorStopsTheProducer)
{
    const Stream<QCborValue> stream = consumer.receiveBroadcastStream(QStringLiteral("rec-1"));
    Received first;
    Received second;
    auto a = collect(stream, first);
    ASSERT_TRUE(pumpUntil([&] { return handler->sink != nullptr; }));
    auto b = collect(stream, second);
    qv::test::pumpPending();
    handler->sink->success(1);
    ASSERT_TRUE(pumpUntil([&] { return second.values.size() == 1; }));
    EXPECT_EQ(first.values.size(), 1u) << "the first listener's events were lost";

    a.cancel();
    handler->sink->success(2);
    ASSERT_TRUE(pumpUntil([&] { return second.values.size() == 2; }));
    EXPECT_EQ(handler->cancels, 0);

    b.cancel();
    ASSERT_TRUE(pumpUntil([&] { return handler->cancels == 1; }));
    EXPECT_EQ(handler->listens, 1);
}

TEST_F(EventChannelTest, AnEndedStreamNeverStartsItsProducerAgainAndLeavesNoSessionBehind)
{
    const Stream<QCborValue> stream = consumer.receiveBroadcastStream();
    Received first;
    auto a = collect(stream, first);
    ASSERT_TRUE(pumpUntil([&] { return handler->sink != nullptr; }));
    handler->sink->endOfStream();
    ASSERT_TRUE(pumpUntil([&] { return first.done; }));

    // A late listener of the ended stream only sees done.
    Received late;
    auto b = collect(stream, late);
    ASSERT_TRUE(pumpUntil([&] { return late.done; }));
    qv::test::pumpPending();
    EXPECT_EQ(handler->listens, 1);

    // The producer's ended session is over: a new stream's listen is no restart of it.
    Received next;
    auto c = collect(consumer.receiveBroadcastStream(), next);
    ASSERT_TRUE(pumpUntil([&] { return handler->listens == 2; }));
    EXPECT_EQ(handler->cancels, 0);
}

TEST_F(EventChannelTest, ARefusedListenLeavesNoSessionForALaterCancel)
{
    handler->refuse = true;
    MethodChannel raw(QStringLiteral("capturio/events"), app);
    EXPECT_THROW(runTask(raw.invokeMethod(QStringLiteral("listen"))), PlatformException);
    try {
        runTask(raw.invokeMethod(QStringLiteral("cancel")));
        FAIL() << "the cancel of a refused listen succeeded";
    } catch (const PlatformException &e) {
        EXPECT_EQ(e.message(), "No active stream to cancel.");
    }
    EXPECT_EQ(handler->cancels, 0);

    // The listening side knows nothing started and sends no cancel when its listener leaves.
    Received refused;
    auto subscription = collect(consumer.receiveBroadcastStream(), refused);
    ASSERT_TRUE(pumpUntil([&] { return !refused.errorCodes.empty(); }));
    subscription.cancel();
    qv::test::pumpPending();
    EXPECT_EQ(handler->cancels, 0);
    EXPECT_TRUE(appReporter->reports.isEmpty()) << appReporter->reports.join('\n').toStdString();
}

TEST_F(EventChannelTest, DestroyingTheListeningChannelCancelsTheProducerAndEndsItsStreams)
{
    auto listening = std::make_unique<EventChannel>(QStringLiteral("capturio/events"), app);
    Received received;
    auto subscription = collect(listening->receiveBroadcastStream(), received);
    ASSERT_TRUE(pumpUntil([&] { return handler->sink != nullptr; }));
    listening.reset();
    EXPECT_TRUE(received.done);
    ASSERT_TRUE(pumpUntil([&] { return handler->cancels == 1; }));
    EXPECT_FALSE(handler->sink->isActive());
}

TEST_F(EventChannelTest, FinishedStreamsReleaseTheirArguments)
{
    const std::size_t before = allocatedBytes();
    for (int i = 0; i < 200; ++i) {
        Received received;
        auto subscription = collect(consumer.receiveBroadcastStream(QByteArray(1 << 20, char('a' + i % 26))), received);
        ASSERT_TRUE(pumpUntil([&] { return handler->listens == i + 1; }));
        handler->sink->endOfStream();
        ASSERT_TRUE(pumpUntil([&] { return received.done; }));
    }
    qv::test::pumpPending();
    // One argument may still be held (the producer keeps the last); 200 would be 200 MiB.
    EXPECT_LT(allocatedBytes(), before + (16u << 20));
}

TEST_F(EventChannelTest, FailuresNobodyAwaitsGoToTheMessengersReporter)
{
    // An error event that no listener handles.
    auto quiet = consumer.receiveBroadcastStream().listen([](const QCborValue &) {});
    ASSERT_TRUE(pumpUntil([&] { return handler->sink != nullptr; }));
    handler->sink->error(QStringLiteral("device-lost"), QStringLiteral("The microphone went away."));
    ASSERT_TRUE(pumpUntil([&] { return !appReporter->reports.isEmpty(); }));
    EXPECT_EQ(appReporter->reports, (QStringList{"Stream: device-lost: The microphone went away."}));

    // A cancel that crossed the producer's end finds nothing to cancel.
    handler->sink->endOfStream();
    quiet.cancel();
    ASSERT_TRUE(pumpUntil([&] { return appReporter->reports.size() == 2; }));
    EXPECT_EQ(appReporter->reports.at(1), "EventChannel: error: No active stream to cancel.");
}

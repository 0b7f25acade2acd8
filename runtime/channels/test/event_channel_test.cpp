#include "runtime/channels/event_channel.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

using namespace qv;
using qv::test::pumpUntil;

namespace {

// A producer the test drives by hand.
class ScriptedHandler : public StreamHandler {
public:
    std::shared_ptr<EventSink> sink;
    QCborValue listenArguments;
    int cancels = 0;
    bool refuse = false;

    void onListen(const QCborValue &arguments, std::shared_ptr<EventSink> newSink) override
    {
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

class EventChannelTest : public ::testing::Test {
protected:
    BinaryMessenger app;
    BinaryMessenger host;
    std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>();
    EventChannel producer{QStringLiteral("capturio/events"), host};
    EventChannel consumer{QStringLiteral("capturio/events"), app};
    void SetUp() override
    {
        BinaryMessenger::link(app, host);
        producer.setStreamHandler(handler);
    }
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
}

#include "runtime/async/stream.h"

#include "runtime/core/error_reporter.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace qv {
namespace {

using test::pumpPending;
using test::pumpUntil;
using test::runTask;

// Records everything a subscription sees as text, in order.
struct Recorder {
    QStringList seen;

    StreamSubscription listenTo(const Stream<int> &stream)
    {
        return stream.listen([this](int value) { seen << QString::number(value); },
                             [this](std::exception_ptr error) { seen << "error:" + describeError(error); },
                             [this] { seen << QStringLiteral("done"); });
    }
    bool isDone() const { return seen.contains(QStringLiteral("done")); }
};

struct Kind {
    const char *name;
    bool broadcast;
    Delivery delivery;
};

StreamController<int> makeController(const Kind &kind)
{
    return kind.broadcast ? StreamController<int>::broadcast(kind.delivery)
                          : StreamController<int>::single(kind.delivery);
}

class EveryStreamKind : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Stream, EveryStreamKind,
                         ::testing::Values(Kind{"BroadcastSync", true, Delivery::Sync},
                                           Kind{"BroadcastAsync", true, Delivery::Async},
                                           Kind{"SingleSync", false, Delivery::Sync},
                                           Kind{"SingleAsync", false, Delivery::Async}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(EveryStreamKind, DeliversDataErrorsAndDoneInOrderAtTheChosenTime)
{
    auto controller = makeController(GetParam());
    Recorder recorder;
    auto subscription = recorder.listenTo(controller.stream());
    EXPECT_TRUE(controller.hasListener());

    controller.add(1);
    controller.add(2);
    controller.addError(std::make_exception_ptr(std::runtime_error("Boom.")));
    controller.add(3);
    controller.close();

    const QStringList expected{"1", "2", "error:Boom.", "3", "done"};
    if (GetParam().delivery == Delivery::Sync) {
        EXPECT_EQ(recorder.seen, expected);
    } else {
        EXPECT_TRUE(recorder.seen.isEmpty());
        ASSERT_TRUE(pumpUntil([&] { return recorder.isDone(); }));
        EXPECT_EQ(recorder.seen, expected);
    }
    EXPECT_FALSE(subscription.isActive());
    EXPECT_FALSE(controller.hasListener());
    EXPECT_THROW(controller.add(4), StateError);
    EXPECT_NO_THROW(controller.close());
}

TEST_P(EveryStreamKind, CancellingStopsEventsAlreadyQueuedOrAddedFromACallback)
{
    auto controller = makeController(GetParam());
    Recorder recorder;
    StreamSubscription subscription;
    subscription = controller.stream().listen([&](int value) {
        recorder.seen << QString::number(value);
        if (value == 2) {
            subscription.cancel();
            controller.add(99);
        }
    });

    controller.add(1);
    controller.add(2);
    controller.add(3);
    pumpPending();
    EXPECT_EQ(recorder.seen, (QStringList{"1", "2"}));
    EXPECT_FALSE(controller.hasListener());

    if (GetParam().delivery == Delivery::Async) {
        // A dropped handle cancels too, with its events already queued.
        auto other = makeController(GetParam());
        Recorder dropped;
        std::optional<StreamSubscription> handle = dropped.listenTo(other.stream());
        other.add(4);
        other.close();
        handle.reset();
        pumpPending();
        EXPECT_TRUE(dropped.seen.isEmpty());
    }
}

TEST_P(EveryStreamKind, ListenNeverCallsBackBeforeItReturns)
{
    // Single-listener streams keep what came before their listener; a broadcast
    // stream only replays that it is closed.
    auto controller = makeController(GetParam());
    controller.add(1);
    controller.add(2);
    controller.close();

    Recorder recorder;
    auto subscription = recorder.listenTo(controller.stream());
    EXPECT_TRUE(recorder.seen.isEmpty());
    ASSERT_TRUE(pumpUntil([&] { return recorder.isDone(); }));
    const QStringList expected = GetParam().broadcast ? QStringList{"done"} : QStringList{"1", "2", "done"};
    EXPECT_EQ(recorder.seen, expected);
}

TEST(SingleListenerStream, RefusesASecondListenerEvenAfterTheFirstLeft)
{
    auto controller = StreamController<int>::single(Delivery::Sync);
    auto stream = controller.stream();
    {
        auto first = stream.listen([](int) {});
    }
    try {
        auto second = stream.listen([](int) {});
        FAIL() << "a second listener was accepted";
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "Stream has already been listened to.");
    }
    EXPECT_NO_THROW(controller.add(1)); // nobody listens any more: dropped
}

TEST(BroadcastStream, EachListenerSeesEverythingAddedWhileItListens)
{
    auto controller = StreamController<int>::broadcast(Delivery::Sync);
    Recorder early;
    Recorder late;
    auto earlySubscription = early.listenTo(controller.stream());
    controller.add(1);
    auto lateSubscription = late.listenTo(controller.stream());
    controller.add(2);
    controller.close();

    EXPECT_EQ(early.seen, (QStringList{"1", "2", "done"}));
    EXPECT_EQ(late.seen, (QStringList{"2", "done"}));
}

TEST(BroadcastStream, EventsAddedByACallbackKeepEveryListenersOrder)
{
    auto controller = StreamController<int>::broadcast(Delivery::Sync);
    QStringList first;
    QStringList second;
    auto a = controller.stream().listen([&](int value) {
        first << QString::number(value);
        if (value == 1) {
            controller.add(2);
        }
    });
    auto b = controller.stream().listen([&](int value) { second << QString::number(value); });

    controller.add(1);
    EXPECT_EQ(first, (QStringList{"1", "2"}));
    EXPECT_EQ(second, (QStringList{"1", "2"}));
}

TEST(BroadcastStream, SurvivesACallbackThatDestroysTheController)
{
    std::optional<StreamController<int>> controller = StreamController<int>::broadcast(Delivery::Sync);
    Recorder first;
    Recorder second;
    auto a = controller->stream().listen([&](int value) {
        first.seen << QString::number(value);
        controller.reset();
    });
    auto b = second.listenTo(controller->stream());
    controller->add(1);
    EXPECT_FALSE(controller.has_value());
    EXPECT_EQ(first.seen, (QStringList{"1"}));
    EXPECT_EQ(second.seen, (QStringList{"1"}));
}

TEST(StreamController, ReportsListenAndCancelToItsOwnerOnlyWhileItLives)
{
    QStringList hooks;
    std::optional<Stream<int>> stream;
    {
        auto controller = StreamController<int>::broadcast();
        controller.setOnListen([&] { hooks << QStringLiteral("listen"); });
        controller.setOnCancel([&] { hooks << QStringLiteral("cancel"); });
        stream = controller.stream();
        auto a = stream->listen([](int) {});
        auto b = stream->listen([](int) {});
        a.cancel();
        EXPECT_EQ(hooks, (QStringList{"listen", "listen"}));
    }
    EXPECT_EQ(hooks, (QStringList{"listen", "listen", "cancel"}));

    // The controller is gone: listening is harmless and reaches nobody.
    Recorder recorder;
    auto orphan = recorder.listenTo(*stream);
    pumpPending();
    EXPECT_TRUE(recorder.seen.isEmpty());
    EXPECT_EQ(hooks.size(), 3);
}

TEST(StreamController, StartsItsProducerOnceForAllListenersAndStopsItWhenTheLastLeaves)
{
    QStringList hooks;
    auto controller = StreamController<int>::broadcast();
    controller.setOnFirstListener([&] { hooks << QStringLiteral("start"); });
    controller.setOnLastListenerGone([&] { hooks << QStringLiteral("stop"); });

    std::optional<StreamSubscription> a = controller.stream().listen([](int) {});
    std::optional<StreamSubscription> b = controller.stream().listen([](int) {});
    a.reset();
    EXPECT_EQ(hooks, (QStringList{"start"}));
    b.reset();
    EXPECT_EQ(hooks, (QStringList{"start", "stop"}));

    // Listening again starts it again; the done event ends the last listener and stops it.
    Recorder again;
    auto c = again.listenTo(controller.stream());
    controller.close();
    EXPECT_EQ(hooks, (QStringList{"start", "stop", "start", "stop"}));

    // An ended stream has nothing to produce: a late listener only sees done.
    Recorder late;
    auto d = late.listenTo(controller.stream());
    ASSERT_TRUE(pumpUntil([&] { return late.isDone(); }));
    EXPECT_EQ(hooks.size(), 4);
}

TEST(StreamController, AReleasedStreamOwnsTheHooksAndWhatTheyHold)
{
    auto producer = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = producer;
    std::optional<Stream<int>> stream;
    StreamEmitter<int> emitter;
    {
        auto controller = StreamController<int>::broadcast();
        emitter = controller.emitter();
        controller.setOnFirstListener([producer] { ++*producer; });
        stream = std::move(controller).release();
    }
    producer.reset();

    Recorder recorder;
    auto subscription = recorder.listenTo(*stream);
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(*watch.lock(), 1);
    emitter.add(5);
    EXPECT_EQ(recorder.seen, (QStringList{"5"}));

    // The emitter kept nothing alive: the last handle takes the hooks with it.
    subscription.cancel();
    stream.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(emitter.isClosed());
    EXPECT_FALSE(emitter.stream().has_value());
    EXPECT_NO_THROW(emitter.add(6));
}

TEST(StreamController, ListenerAndHookFailuresAndUnhandledErrorsGoToItsReporter)
{
    auto reporter = std::make_shared<test::RecordingReporter>();
    auto controller = StreamController<int>::broadcast(Delivery::Sync, reporter);
    controller.setOnFirstListener([] { throw std::runtime_error("The hook broke."); });
    auto failing = controller.stream().listen([](int) { throw std::runtime_error("The listener broke."); });
    Recorder other;
    auto fine = other.listenTo(controller.stream());
    controller.add(1);
    controller.addError(std::make_exception_ptr(std::runtime_error("Boom.")));

    EXPECT_EQ(reporter->reports, (QStringList{"StreamController: The hook broke.", "StreamListener: The listener broke.",
                                              "Stream: Boom."}));
    EXPECT_EQ(other.seen, (QStringList{"1", "error:Boom."}));

    // A reporter set later takes over; one that is gone leaves the failures to the log.
    auto later = std::make_shared<test::RecordingReporter>();
    controller.setErrorReporter(later);
    controller.add(2);
    EXPECT_EQ(later->reports, (QStringList{"StreamListener: The listener broke."}));
    later.reset();
    EXPECT_NO_THROW(controller.add(3));
}

TEST(StreamFirst, GivesTheNextElementOrFailsWithTheStreamsError)
{
    auto controller = StreamController<int>::broadcast(Delivery::Async);
    auto first = controller.stream().first();
    controller.add(7);
    controller.add(8);
    EXPECT_EQ(runTask(std::move(first)), 7);
    EXPECT_FALSE(controller.hasListener());

    auto failing = controller.stream().first();
    controller.addError(std::make_exception_ptr(std::runtime_error("Boom.")));
    EXPECT_THROW(runTask(std::move(failing)), std::runtime_error);

    auto empty = controller.stream().first();
    controller.close();
    EXPECT_THROW(runTask(std::move(empty)), StateError);
}

} // namespace
} // namespace qv

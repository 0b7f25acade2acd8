#include "testkit/testkit.h"

#include "runtime/core/later_turn.h"

#include <QObject>
#include <QPointer>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::pumpPending;
using test::pumpUntil;
using test::runTask;

TEST(Pumping, RunsDeferredDeletesPostedOutsideAnEventLoop)
{
    const struct {
        const char *name;
        std::function<void(const QPointer<QObject> &)> pump;
    } cases[] = {
        {"pumpPending", [](const QPointer<QObject> &) { pumpPending(); }},
        {"pumpUntil", [](const QPointer<QObject> &object) { pumpUntil([&] { return object.isNull(); }, 1s); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QPointer<QObject> object = new QObject;
        object->deleteLater();
        c.pump(object);
        EXPECT_TRUE(object.isNull());
        delete object.data();
    }
}

TEST(Pumping, PumpUntilSleepsBetweenChecksInsteadOfSpinning)
{
    // A spinning loop checks many thousand times in this span; a sleeping one a few dozen.
    int checks = 0;
    EXPECT_FALSE(pumpUntil([&] { return ++checks < 0; }, 100ms));
    EXPECT_LT(checks, 200);
}

TEST(Pumping, PumpUntilSeesConditionsThatNoEventChanges)
{
    // Nothing is posted: only the loop's own wake-ups let it look again.
    QDeadlineTimer due(30ms);
    EXPECT_TRUE(pumpUntil([&] { return due.hasExpired(); }, 5s));
}

// Set by the first test synchronously and by its posted call; the second test,
// which gtest runs right after it, must find the posted call done.
bool postedByEarlierTest = false;
bool earlierTestsPostRan = false;

TEST(DrainBetweenTests, APostedCallOutlivesItsTest)
{
    postedByEarlierTest = true;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { earlierTestsPostRan = true; }, Qt::QueuedConnection);
    SUCCEED();
}

TEST(DrainBetweenTests, TheNextTestFindsItAlreadyRun)
{
    if (!postedByEarlierTest) {
        GTEST_SKIP() << "runs only after the test before it";
    }
    EXPECT_TRUE(earlierTestsPostRan);
}

TEST(RunTaskOnFakeClock, MovesFakeTimeOnUntilTheTaskIsDone)
{
    FakeClock clock;
    const auto start = clock.now();
    auto task = [](FakeClock &clock) -> QCoro::Task<int> {
        co_await laterTurn();
        co_await clock.delay(3s);
        co_await laterTurn();
        co_await clock.delay(500ms);
        co_return 7;
    };
    EXPECT_EQ(runTask(task(clock), clock, 100ms), 7);
    EXPECT_GE(clock.now() - start, 3500ms);
    EXPECT_LT(clock.now() - start, 3700ms);
}

TEST(RunTaskOnFakeClock, RethrowsFailuresAndGivesUpAfterItsLimitOfFakeTime)
{
    FakeClock clock;
    auto failing = [](FakeClock &clock) -> QCoro::Task<void> {
        co_await clock.delay(1s);
        throw std::runtime_error("Late failure.");
    };
    EXPECT_THROW(runTask(failing(clock), clock), std::runtime_error);

    const auto start = clock.now();
    auto endless = [](FakeClock &clock) -> QCoro::Task<void> { co_await clock.delay(24h); };
    EXPECT_THROW(runTask(endless(clock), clock, 1s, 1min), test::TaskTimeout);
    EXPECT_EQ(clock.now() - start, 1min);
    clock.advance(24h); // lets the abandoned task end and free itself
}

TEST(RecordingReporter, KeepsOriginMessageAndErrorOfEachReport)
{
    test::RecordingReporter reporter;
    reporter.captureHandledError(std::make_exception_ptr(std::runtime_error("Broken.")), QStringLiteral("Sync"));
    EXPECT_EQ(reporter.reports, QStringList{QStringLiteral("Sync: Broken.")});
    EXPECT_EQ(reporter.origins, QStringList{QStringLiteral("Sync")});
    ASSERT_EQ(reporter.errors.size(), 1u);
    EXPECT_THROW(std::rethrow_exception(reporter.errors.front()), std::runtime_error);
}

} // namespace
} // namespace qv

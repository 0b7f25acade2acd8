/*
 * Tests the test kit itself: pumping runs queued work and deferred deletes, waiting neither spins
 * nor misses a change, and runTask carries coroutines through fake time and hands back their
 * results and failures. The two DrainBetweenTests cases work as a pair: the first leaves a call
 * queued, and the second needs the shared main's listener to have run it in between. The last test
 * changes the strict-mode variable for the whole process and puts it back.
 */
#include "testkit/testkit.h"

#include "runtime/core/later_turn.h"

#include <QObject>
#include <QPointer>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        // Frees the object if the pump did not; after a pump that worked the pointer is null and
        // this does nothing.
        delete object.data();
    }
}

TEST(Pumping, PumpUntilSleepsBetweenChecksInsteadOfSpinning)
{
    // A spinning loop checks many thousand times in this span; a sleeping one a few dozen.
    int checks = 0;
    // The condition never holds, so the wait must run out. A wake-up every 5 ms gives about 20
    // turns in 100 ms, with two checks a turn: some 40 checks, well below 200.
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
    // Queued although the receiver lives in this thread: a direct call would run at once and show
    // nothing about the drain.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { earlierTestsPostRan = true; }, Qt::QueuedConnection);
    SUCCEED();
}

TEST(DrainBetweenTests, TheNextTestFindsItAlreadyRun)
{
    // Under a test filter the first test may not have run. Nothing is missing on the machine, so
    // this skips under strict mode too.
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
    // Time moves in steps of 100 ms, so the delays' 3500 ms may be overshot by one step (3600) but
    // not by two (3700).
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
    // 60 steps of 1 s reach the limit exactly, and runTask gives up before taking another.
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

// A test that lacks something on the machine: skipped, or failed naming what is missing
// under strict mode (the whole test, or one row of its table).
TEST(MissingOnTheMachine, SkipsOrUnderStrictModeFailsNamingIt)
{
    using Type = ::testing::TestPartResult::Type;
    const struct {
        const char *strict; // QUORVANE_TESTS_STRICT, unset when null
        std::vector<Type> recorded; // the row's, then the test's
    } cases[] = {
        {nullptr, {Type::kSkip}},
        {"0", {Type::kSkip}},
        {"1", {Type::kNonFatalFailure, Type::kFatalFailure}},
    };
    const bool wasSet = qEnvironmentVariableIsSet("QUORVANE_TESTS_STRICT");
    const QByteArray was = qgetenv("QUORVANE_TESTS_STRICT");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.strict ? c.strict : "unset");
        if (c.strict) {
            qputenv("QUORVANE_TESTS_STRICT", c.strict);
        } else {
            qunsetenv("QUORVANE_TESTS_STRICT");
        }
        ::testing::TestPartResultArray results;
        {
            // Diverts results into `results` instead of failing or skipping this test. The block
            // ends it before the checks below, whose own failures must reach the real test.
            const ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            // Outside strict mode this only prints a line and records nothing, hence the single
            // kSkip expected there.
            test::skipRow("a full disk", "only the superuser can mount one");
            // The macro returns from the function it stands in; the lambda keeps that from ending
            // this test.
            [] { QV_SKIP_MISSING() << "no X server (Xvfb)"; }();
        }
        std::vector<Type> recorded;
        for (int i = 0; i < results.size(); ++i) {
            recorded.push_back(results.GetTestPartResult(i).type());
            const std::string message = results.GetTestPartResult(i).message();
            EXPECT_NE(message.find(i + 1 == results.size() ? "no X server (Xvfb)" : "only the superuser"), std::string::npos)
                << message;
            EXPECT_EQ(message.find("QUORVANE_TESTS_STRICT=1") != std::string::npos, c.strict && *c.strict == '1') << message;
        }
        EXPECT_EQ(recorded, c.recorded);
    }
    if (wasSet) {
        qputenv("QUORVANE_TESTS_STRICT", was);
    } else {
        qunsetenv("QUORVANE_TESTS_STRICT");
    }
}

} // namespace
} // namespace qv

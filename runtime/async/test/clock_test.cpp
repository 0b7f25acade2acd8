#include "runtime/async/clock.h"
#include "runtime/async/fake_clock.h"

#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::pumpPending;
using test::pumpUntil;
using test::runTask;

class FakeClockTest : public ::testing::Test {
protected:
    // Timer whose firings are logged as "<name>@<ms since start>".
    Timer logged(Clock::Duration delay, const QString &name)
    {
        return clock.oneShot(delay, [this, name] { log << name + "@" + QString::number(sinceStart()); });
    }
    long long sinceStart() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - FakeClock::defaultStart()).count();
    }

    FakeClock clock;
    QStringList log;
};

TEST_F(FakeClockTest, FiresDueTimersInDueOrderWithTiesInCreationOrder)
{
    std::vector<Timer> timers;
    timers.push_back(logged(30ms, "c"));
    timers.push_back(logged(10ms, "a"));
    timers.push_back(logged(20ms, "b1"));
    timers.push_back(logged(20ms, "b2"));

    clock.advance(25ms);
    EXPECT_EQ(log, (QStringList{"a@10", "b1@20", "b2@20"}));
    EXPECT_EQ(sinceStart(), 25);
    EXPECT_FALSE(timers[1].isActive());
    EXPECT_TRUE(timers[0].isActive());

    clock.advance(5ms);
    EXPECT_EQ(log.last(), "c@30");
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(FakeClockTest, PeriodicTimersFireAsOftenAsDueUntilCancelled)
{
    Timer tick;
    tick = clock.periodic(10ms, [this, &tick] {
        log << QString::number(sinceStart());
        if (sinceStart() == 40) {
            tick.cancel();
        }
    });
    clock.advance(35ms);
    EXPECT_EQ(log, (QStringList{"10", "20", "30"}));
    clock.advance(100ms);
    EXPECT_EQ(log, (QStringList{"10", "20", "30", "40"}));
    EXPECT_FALSE(tick.isActive());
}

TEST_F(FakeClockTest, CancelledOrDroppedTimersNeverFire)
{
    Timer cancelled = logged(10ms, "cancelled");
    cancelled.cancel();
    {
        Timer dropped = logged(10ms, "dropped");
    }
    // Cancelled by an earlier timer due at the same time.
    Timer victim;
    Timer killer = clock.oneShot(20ms, [&victim] { victim.cancel(); });
    victim = logged(20ms, "victim");
    Timer replaced = logged(30ms, "replaced");
    replaced = logged(40ms, "replacement");

    clock.advance(1s);
    EXPECT_EQ(log, (QStringList{"replacement@40"}));
}

TEST_F(FakeClockTest, TimersStartedByCallbacksFireWhenDueWithinTheSpan)
{
    std::vector<Timer> chained;
    Timer first = clock.oneShot(10ms, [&] {
        chained.push_back(logged(5ms, "inside"));
        chained.push_back(logged(50ms, "beyond"));
        chained.push_back(logged(0ms, "now"));
    });
    clock.advance(20ms);
    EXPECT_EQ(log, (QStringList{"now@10", "inside@15"}));
    clock.advance(40ms);
    EXPECT_EQ(log.last(), "beyond@60");
}

QCoro::Task<void> waitTwice(Clock &clock, QStringList &log)
{
    co_await clock.delay(1s);
    log << QStringLiteral("first");
    co_await clock.delay(1s);
    log << QStringLiteral("second");
}

TEST_F(FakeClockTest, DelayResumesOnceTimeIsAdvancedPastIt)
{
    auto task = waitTwice(clock, log);
    clock.advance(999ms);
    EXPECT_TRUE(log.isEmpty());
    clock.advance(1ms);
    EXPECT_EQ(log, (QStringList{"first"}));
    clock.advance(5s); // the second delay starts and ends within this span
    EXPECT_EQ(log, (QStringList{"first", "second"}));
    EXPECT_TRUE(task.isReady());
}

TEST_F(FakeClockTest, SetNowMovesTheWallTimeButNotTheTimers)
{
    Timer timer = logged(10ms, "timer");
    const auto later = FakeClock::defaultStart() + 24h;
    clock.setNow(later);
    EXPECT_EQ(clock.now(), later);
    EXPECT_TRUE(log.isEmpty());
    clock.advance(10ms);
    EXPECT_EQ(log.size(), 1);
    EXPECT_EQ(clock.now(), later + 10ms);
}

TEST_F(FakeClockTest, RejectsNonsenseSpansAndPeriods)
{
    EXPECT_THROW(clock.advance(-1ms), ClockError);
    EXPECT_THROW((void)clock.periodic(0ms, [] {}), ClockError);
    Timer nested = clock.oneShot(1ms, [this] { clock.advance(1ms); });
    EXPECT_THROW(clock.advance(1ms), ClockError);
    EXPECT_NO_THROW(clock.advance(1ms)); // the failed advance left the clock usable
}

TEST(SystemClock, RunsTimersAndDelaysOnTheEventLoop)
{
    SystemClock clock;
    const auto before = std::chrono::system_clock::now();
    EXPECT_GE(clock.now(), before);

    int ticks = 0;
    bool cancelledFired = false;
    bool oneShotFired = false;
    Timer periodic;
    periodic = clock.periodic(1ms, [&] {
        if (++ticks == 3) {
            periodic.cancel();
        }
    });
    Timer cancelled = clock.oneShot(0ms, [&] { cancelledFired = true; });
    cancelled.cancel();
    Timer oneShot = clock.oneShot(5ms, [&] { oneShotFired = true; });

    ASSERT_TRUE(pumpUntil([&] { return oneShotFired && ticks == 3; }));
    EXPECT_FALSE(oneShot.isActive());
    EXPECT_FALSE(cancelledFired);

    runTask(clock.delay(2ms));
    EXPECT_EQ(ticks, 3);
    EXPECT_GE(clock.now() - before, 5ms);
}

} // namespace
} // namespace qv

namespace qv {
namespace {

TEST(SystemClock, DelaysLongerThanOneTimerCanWaitChainTimersAndNeverFireEarly)
{
    // One step here stands for the longest span a QTimer can wait.
    SystemClock clock({}, 20ms);
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> oneShotAt;
    std::vector<std::chrono::steady_clock::duration> ticks;
    Timer oneShot = clock.oneShot(70ms, [&] { oneShotAt = std::chrono::steady_clock::now() - start; });
    Timer periodic;
    periodic = clock.periodic(30ms, [&] {
        ticks.push_back(std::chrono::steady_clock::now() - start);
        if (ticks.size() == 3) {
            periodic.cancel();
        }
    });
    ASSERT_TRUE(pumpUntil([&] { return oneShotAt && ticks.size() == 3; }));
    EXPECT_GE(*oneShotAt, 70ms);
    EXPECT_FALSE(oneShot.isActive());
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i], 30ms * (i + 1)) << "tick " << i;
    }
}

// Both clocks hand a callback's failure to the reporter they were given, and the
// timers after it still fire.
TEST(Clocks, HandCallbackFailuresToTheirReporter)
{
    const struct {
        const char *name;
        std::function<std::unique_ptr<Clock>(std::shared_ptr<ErrorReporter>)> make;
        std::function<void(Clock &, const bool &)> runUntil;
    } cases[] = {
        {"system", [](std::shared_ptr<ErrorReporter> r) { return std::make_unique<SystemClock>(r); },
         [](Clock &, const bool &done) { EXPECT_TRUE(pumpUntil([&] { return done; })); }},
        {"fake", [](std::shared_ptr<ErrorReporter> r) { return std::make_unique<FakeClock>(r); },
         [](Clock &c, const bool &) { static_cast<FakeClock &>(c).advance(10ms); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto reporter = std::make_shared<test::RecordingReporter>();
        auto clock = c.make(reporter);
        bool later = false;
        Timer failing = clock->oneShot(1ms, [] { throw std::runtime_error("Tick failed."); });
        Timer after = clock->oneShot(2ms, [&] { later = true; });
        c.runUntil(*clock, later);
        EXPECT_TRUE(later);
        EXPECT_EQ(reporter->reports, QStringList{QStringLiteral("Timer: Tick failed.")});
    }
}

TEST_F(FakeClockTest, WithoutAReporterACallbackFailureLeavesAdvance)
{
    Timer failing = clock.oneShot(1ms, [] { throw std::runtime_error("Tick failed."); });
    EXPECT_THROW(clock.advance(1ms), std::runtime_error);

    // A reporter that is gone by then only leaves the failure in the log.
    auto reporter = std::make_shared<test::RecordingReporter>();
    clock.setErrorReporter(reporter);
    reporter.reset();
    failing = clock.oneShot(1ms, [] { throw std::runtime_error("Tick failed."); });
    EXPECT_NO_THROW(clock.advance(1ms));
}

} // namespace
} // namespace qv

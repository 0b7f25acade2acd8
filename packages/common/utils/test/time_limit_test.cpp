#include "packages/common/utils/completer.h"
#include "packages/common/utils/time_limit.h"

#include "runtime/async/fake_clock.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Starts `task` without waiting; the outcome lands in `value` or `error`.
template <typename T>
QCoro::Task<void> observe(QCoro::Task<T> task, std::optional<T> &value, std::exception_ptr &error)
{
    try {
        value = co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
}

TEST(Completer, WaitersResumeOnALaterTurnWithTheOutcome)
{
    Completer<int> completer;
    std::optional<int> first;
    std::optional<int> second;
    std::exception_ptr error;
    observe(completer.future(), first, error);
    observe(completer.future(), second, error);

    completer.complete(7);
    EXPECT_FALSE(first.has_value()) << "nobody resumes inside complete()";
    test::pumpPending();
    EXPECT_EQ(first, 7);
    EXPECT_EQ(second, 7);
    // A late waiter gets the value at once.
    EXPECT_EQ(test::runTask(completer.future()), 7);

    EXPECT_THROW(completer.complete(8), StateError);
    EXPECT_THROW(completer.completeError(std::make_exception_ptr(std::runtime_error("late"))), StateError);
    EXPECT_EQ(test::runTask(completer.future()), 7);
}

TEST(Completer, AFailureReachesEveryWaiter)
{
    Completer<void> completer;
    completer.completeError(std::make_exception_ptr(std::runtime_error("gone")));
    EXPECT_TRUE(completer.isCompleted());
    EXPECT_THROW(test::runTask(completer.future()), std::runtime_error);
    EXPECT_THROW(test::runTask(completer.future()), std::runtime_error);
}

class TimeLimitTest : public ::testing::Test {
protected:
    FakeClock clock;
};

TEST_F(TimeLimitTest, AnOutcomeWithinTheLimitPassesThroughAndStopsTheTimer)
{
    Completer<QString> source;
    std::optional<QString> value;
    std::exception_ptr error;
    observe(withTimeLimit(source.future(), clock, 10s), value, error);
    clock.advance(9s);
    test::pumpPending();
    EXPECT_FALSE(value.has_value());
    source.complete(QStringLiteral("answer"));
    test::pumpPending();
    EXPECT_EQ(value, QStringLiteral("answer"));
    EXPECT_FALSE(error);
    EXPECT_EQ(clock.pendingTimers(), 0u);

    Completer<QString> failing;
    std::optional<QString> none;
    observe(withTimeLimit(failing.future(), clock, 10s), none, error);
    failing.completeError(std::make_exception_ptr(std::invalid_argument("bad answer")));
    test::pumpPending();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), std::invalid_argument);
}

TEST_F(TimeLimitTest, AHungTaskFailsWhenTheLimitPassesAndItsLateOutcomeIsDropped)
{
    Completer<int> hung;
    std::optional<int> value;
    std::exception_ptr error;
    observe(withTimeLimit(hung.future(), clock, 15s), value, error);

    clock.advance(15s - 1ms);
    test::pumpPending();
    EXPECT_FALSE(error) << "not a moment early";
    clock.advance(1ms);
    test::pumpPending();
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const TimeLimitExceeded &exceeded) {
        EXPECT_EQ(exceeded.limit(), Clock::Duration(15s));
        EXPECT_STREQ(exceeded.what(), "The operation did not finish within 15 s.");
    }

    hung.complete(1);
    test::pumpPending();
    EXPECT_FALSE(value.has_value());
}

TEST_F(TimeLimitTest, VoidTasksAreLimitedToo)
{
    Completer<void> hung;
    auto limited = withTimeLimit(hung.future(), clock, 500ms);
    EXPECT_THROW(test::runTask(std::move(limited), clock), TimeLimitExceeded);
    // The abandoned task still waits for its outcome: let it end.
    hung.complete();
    test::pumpPending();

    Completer<void> done;
    done.complete();
    EXPECT_NO_THROW(test::runTask(withTimeLimit(done.future(), clock, 500ms), clock));
}

} // namespace
} // namespace qv

#include "runtime/async/spawn.h"

#include "runtime/async/fake_clock.h"
#include "runtime/core/error_reporter.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <stdexcept>

namespace qv {
namespace {

using namespace std::chrono_literals;

using test::RecordingReporter;

QCoro::Task<void> failNow()
{
    throw std::runtime_error("Failed at once.");
    co_return;
}

QCoro::Task<void> failAfterWaiting(Clock &clock)
{
    co_await clock.delay(1s);
    throw std::runtime_error("Failed later.");
}

QCoro::Task<int> valueOrFailure(Clock &clock, bool fail)
{
    co_await clock.delay(1s);
    if (fail) {
        throw std::runtime_error("No value.");
    }
    co_return 42;
}

struct SpawnCase {
    const char *name;
    std::function<void(Clock &, const std::shared_ptr<ErrorReporter> &)> start;
    QStringList expected;
};

class SpawnedTask : public ::testing::TestWithParam<SpawnCase> {};

INSTANTIATE_TEST_SUITE_P(
    Spawn, SpawnedTask,
    ::testing::Values(
        SpawnCase{"FailingAtOnce", [](Clock &, const std::shared_ptr<ErrorReporter> &r) { spawn(failNow(), r, "Start"); },
                  {"Start: Failed at once."}},
        SpawnCase{"FailingAfterSuspending",
                  [](Clock &c, const std::shared_ptr<ErrorReporter> &r) { spawn(failAfterWaiting(c), r, "Sync"); }, {"Sync: Failed later."}},
        SpawnCase{"FailingWithAValueType",
                  [](Clock &c, const std::shared_ptr<ErrorReporter> &r) { spawn(valueOrFailure(c, true), r, "Load"); }, {"Load: No value."}},
        SpawnCase{"Succeeding", [](Clock &c, const std::shared_ptr<ErrorReporter> &r) { spawn(valueOrFailure(c, false), r, "Load"); }, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(SpawnedTask, ReportsAFailureOnceAndNothingElse)
{
    FakeClock clock;
    auto reporter = std::make_shared<RecordingReporter>();
    GetParam().start(clock, reporter);
    clock.advance(1s);
    EXPECT_EQ(reporter->reports, GetParam().expected);
}

TEST(Spawn, SurvivesAReporterThatThrows)
{
    struct ThrowingReporter final : ErrorReporter {
        void captureHandledError(std::exception_ptr, const QString &) override
        {
            throw std::runtime_error("Reporter down.");
        }
    };
    EXPECT_NO_THROW(spawn(failNow(), std::make_shared<ThrowingReporter>(), "Start"));
}

TEST(Spawn, ATaskFailingAfterItsReporterIsGoneOnlyLogs)
{
    FakeClock clock;
    auto reporter = std::make_shared<RecordingReporter>();
    spawn(failAfterWaiting(clock), reporter, "Sync");
    reporter.reset();
    EXPECT_NO_THROW(clock.advance(1s));
}

} // namespace
} // namespace qv

#include "apps/desktop/services/sentry_bloc_observer.h"
#include "apps/desktop/services/sentry_service.h"

#include "packages/cloud_client/cloud_client.h"
#include "packages/crash_reporting/test/recording_transport.h"
#include "runtime/async/fake_clock.h"
#include "runtime/async/state_error.h"
#include "testkit/testkit.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using crash::test::parseEnvelope;
using crash::test::RecordingTransport;
using qv::test::pumpUntil;
using qv::test::runTask;

constexpr const char *kDsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1";

// These tests count what is sent; a start traced by chance would add a transaction.
std::shared_ptr<crash::TraceSampler> unsampled()
{
    return std::make_shared<crash::TraceSampler>(0.0, 0);
}

class SentryServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sentry = std::make_shared<SentryService>(
            clock, hooks, outbox.path(), QStringLiteral("quorvane@1.0.0"),
            [this](const crash::Dsn &) { return transport; }, unsampled());
        runTask(sentry->initializeWindow([]() -> QCoro::Task<void> { co_return; },
                                         SentryRuntimeConfig{QString::fromLatin1(kDsn)}));
    }

    // Sends one error and answers whether it left.
    bool send(std::exception_ptr error, const crash::StackTrace &trace)
    {
        const std::size_t before = transport->sent.size();
        runTask(sentry->captureHandledError(error, trace));
        return transport->sent.size() > before;
    }

    Json lastEvent() const { return parseEnvelope(transport->sent.back()).payload; }

    FakeClock clock;
    crash::UncaughtErrorHooks hooks;
    QTemporaryDir outbox;
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::shared_ptr<SentryService> sentry;
};

crash::StackTrace traceIn(const char *file, const char *function = "work")
{
    return crash::StackTrace({crash::StackFrame{QString::fromLatin1(function), QString::fromLatin1(file), 10,
                                                QStringLiteral("libApp.so"), 0x10, true}});
}

struct RepeatCase {
    const char *name;
    std::vector<int> seconds;  // when the same error occurs
    std::vector<bool> sent;    // whether each occurrence is sent
};

class RepeatSuppression : public SentryServiceTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RepeatSuppression, SendsAnErrorAtMostOncePer300Seconds)
{
    const RepeatCase &c = GetParam();
    const auto error = std::make_exception_ptr(Error("The token request failed."));
    const crash::StackTrace trace = traceIn("packages/common/a.cpp");
    int now = 0;
    for (std::size_t i = 0; i < c.seconds.size(); ++i) {
        clock.advance(std::chrono::seconds(c.seconds[i] - now));
        now = c.seconds[i];
        EXPECT_EQ(send(error, trace), c.sent[i]) << "occurrence at " << now << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RepeatSuppression,
                         ::testing::Values(RepeatCase{"at_0_200_310", {0, 200, 310}, {true, false, true}},
                                           RepeatCase{"at_299", {0, 299}, {true, false}},
                                           RepeatCase{"at_300", {0, 300}, {true, true}},
                                           RepeatCase{"window_restarts_when_sent", {0, 300, 599, 600}, {true, true, false, true}},
                                           RepeatCase{"not_renewed_by_drops", {0, 100, 200, 299, 300}, {true, false, false, false, true}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SentryServiceTest, RepeatKeyTakesTypeTextAndStack)
{
    EXPECT_TRUE(send(std::make_exception_ptr(Error("Same text.")), traceIn("packages/a.cpp")));
    EXPECT_TRUE(send(std::make_exception_ptr(Error("Same text.")), traceIn("packages/b.cpp"))) << "other stack";
    EXPECT_TRUE(send(std::make_exception_ptr(StateError("Same text.")), traceIn("packages/a.cpp"))) << "other type";
    EXPECT_TRUE(send(std::make_exception_ptr(Error("Other text.")), traceIn("packages/a.cpp")));
    EXPECT_TRUE(send(std::make_exception_ptr(Error("No stack.")), crash::StackTrace()));
    EXPECT_FALSE(send(std::make_exception_ptr(Error("No stack.")), crash::StackTrace())) << "\"null\" stack repeats too";
}

TEST_F(SentryServiceTest, MessageEventsAreSentEveryTime)
{
    for (int i = 0; i < 3; ++i) {
        runTask(sentry->captureMessage(QStringLiteral("Same message.")));
    }
    EXPECT_EQ(transport->sent.size(), 3u);
}

class DerivedStateError : public StateError {
public:
    using StateError::StateError;
};

TEST_F(SentryServiceTest, IgnoresOnlyAfterCloseStateErrorsFromTheSubscriptionSocket)
{
    const std::string socketFile = std::string(cloud::kSubscriptionStateMachineSource.data(),
                                               std::size_t(cloud::kSubscriptionStateMachineSource.size()));
    struct Case {
        const char *name;
        std::exception_ptr error;
        std::vector<std::string> files;
        bool dropped;
    };
    const Case cases[] = {
        {"state error from the socket", std::make_exception_ptr(StateError("Cannot add new events after calling close.")),
         {"runtime/async/stream.cpp", socketFile}, true},
        {"subtype from the socket", std::make_exception_ptr(DerivedStateError("Emitted after calling close.")), {socketFile}, true},
        {"state error elsewhere", std::make_exception_ptr(StateError("Cannot add new events after calling close.")),
         {"runtime/async/stream.cpp", "packages/common/x.cpp"}, false},
        {"other text from the socket", std::make_exception_ptr(StateError("Cannot listen twice.")), {socketFile}, false},
        {"not a state error", std::make_exception_ptr(Error("Failed after calling close.")), {socketFile}, false},
        {"a file named alike", std::make_exception_ptr(StateError("after calling close")), {"x/" + socketFile}, false},
        {"frames without file names", std::make_exception_ptr(StateError("after calling close")), {""}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<crash::StackFrame> frames;
        for (const std::string &file : c.files) {
            frames.push_back(crash::StackFrame{QStringLiteral("f"), QString::fromStdString(file), 1, {}, 0, true});
        }
        EXPECT_EQ(send(c.error, crash::StackTrace(frames)), !c.dropped);
    }
}

// A state holder that a test can make fail.
class TestCubit : public Cubit<int> {
public:
    explicit TestCubit(CubitObserver *observer) : Cubit(0, observer) {}
    void set(int value) { emit(value); }
};

TEST_F(SentryServiceTest, StateHolderFailuresCarryTheBlocTag)
{
    SentryBlocObserver observer(sentry);
    TestCubit cubit(&observer);
    runTask(cubit.close());
    EXPECT_THROW(cubit.set(1), StateError);
    ASSERT_TRUE(pumpUntil([&] { return transport->sent.size() == 1; }));
    const Json event = lastEvent();
    EXPECT_EQ(event["tags"], (Json{{"bloc", "TestCubit"}}));
    EXPECT_EQ(event["exception"]["values"][0]["type"], "qv::StateError");
    EXPECT_EQ(event["exception"]["values"][0]["value"], "Cannot emit new states after calling close.");
    const Json &frames = event["exception"]["values"][0]["stacktrace"]["frames"];
    const bool fromThisTest = std::any_of(frames.begin(), frames.end(), [](const Json &frame) {
        return frame.value("filename", std::string()) == "apps/desktop/services/test/sentry_service_test.cpp";
    });
    EXPECT_TRUE(fromThisTest) << frames.dump(1);
}

TEST_F(SentryServiceTest, TheUserGoesWithEveryLaterEventUntilCleared)
{
    runTask(sentry->setUser(QStringLiteral("auth0|1"), QStringLiteral("doc@example.org")));
    send(std::make_exception_ptr(Error("One.")), {});
    EXPECT_EQ(lastEvent()["user"], (Json{{"id", "auth0|1"}, {"email", "doc@example.org"}}));
    runTask(sentry->setUser(QStringLiteral("auth0|2"), std::nullopt));
    send(std::make_exception_ptr(Error("Two.")), {});
    EXPECT_EQ(lastEvent()["user"], (Json{{"id", "auth0|2"}}));
    runTask(sentry->clearUser());
    send(std::make_exception_ptr(Error("Three.")), {});
    EXPECT_FALSE(lastEvent().contains("user"));
}

TEST_F(SentryServiceTest, UncaughtFailuresAreFatalAndUnhandled)
{
    hooks.reportUncaught(std::make_exception_ptr(Error("Start-up failed.")), traceIn("apps/desktop/main.cpp"));
    ASSERT_TRUE(pumpUntil([&] { return transport->sent.size() == 1; }));
    const Json event = lastEvent();
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["exception"]["values"][0]["mechanism"], (Json{{"type", "onerror"}, {"handled", false}}));
}

TEST_F(SentryServiceTest, TheErrorReporterSeamSendsWithoutWaiting)
{
    ErrorReporter &reporter = *sentry;
    reporter.captureHandledError(std::make_exception_ptr(Error("Caught somewhere.")), QStringLiteral("Somewhere"));
    ASSERT_TRUE(pumpUntil([&] { return transport->sent.size() == 1; }));
    EXPECT_EQ(lastEvent()["exception"]["values"][0]["value"], "Caught somewhere.");
    EXPECT_EQ(lastEvent()["environment"], "prd");
    EXPECT_EQ(lastEvent()["release"], "quorvane@1.0.0");
}

TEST(SentryService, NothingIsSentBeforeItStarts)
{
    FakeClock clock;
    crash::UncaughtErrorHooks hooks;
    auto transport = std::make_shared<RecordingTransport>();
    auto sentry = std::make_shared<SentryService>(clock, hooks, QString(), QString(),
                                                  [&](const crash::Dsn &) { return transport; }, unsampled());
    sentry->captureHandledError(std::make_exception_ptr(Error("Early.")), QStringLiteral("Early"));
    qv::test::pumpPending();
    EXPECT_TRUE(transport->sent.empty());
    EXPECT_FALSE(sentry->isStarted());
}

TEST(SentryService, TheRunnersFailurePropagates)
{
    FakeClock clock;
    crash::UncaughtErrorHooks hooks;
    auto transport = std::make_shared<RecordingTransport>();
    auto sentry = std::make_shared<SentryService>(clock, hooks, QString(), QString(),
                                                  [&](const crash::Dsn &) { return transport; }, unsampled());
    auto failing = []() -> QCoro::Task<void> {
        throw Error("The environment file assets/env_prd.txt was not found.");
        co_return;
    };
    EXPECT_THROW(runTask(sentry->initialize(failing, SentryRuntimeConfig{QString::fromLatin1(kDsn)})), Error);
    EXPECT_TRUE(sentry->isStarted()) << "crash reporting runs before the runner";
}

} // namespace
} // namespace qv

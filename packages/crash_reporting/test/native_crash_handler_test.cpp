#include "packages/crash_reporting/crash_reporting_client.h"
#include "packages/crash_reporting/native_crash_handler.h"
#include "packages/crash_reporting/test/recording_transport.h"
#include "runtime/async/fake_clock.h"
#include "testkit/testkit.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace qv::crash {
namespace {

struct ProbeCase {
    const char *mode;
    int signal; // the signal that ends the probe
    const char *type;
    const char *value;
    const char *mechanism;
    const char *innermostAppFunction; // the probe's function that failed
};

class NativeCrashHandlerTest : public ::testing::TestWithParam<ProbeCase> {
protected:
    // Runs the probe and answers the one crash file it left.
    QByteArray crashFileOf(const ProbeCase &c)
    {
        QProcess probe;
        probe.start(QStringLiteral(QV_CRASH_PROBE), {dir.path(), QString::fromLatin1(c.mode)});
        EXPECT_TRUE(probe.waitForFinished(60'000));
        EXPECT_EQ(probe.exitStatus(), QProcess::CrashExit) << probe.readAllStandardError().toStdString();
        EXPECT_EQ(probe.exitCode(), c.signal) << "the default action still ends the process";
        const QStringList files = QDir(dir.path()).entryList({QStringLiteral("*.crash")}, QDir::Files);
        EXPECT_EQ(files.size(), 1) << "one crash, one file";
        return files.isEmpty() ? QByteArray() : EnvelopeOutbox::read(QDir(dir.path()).filePath(files[0]));
    }

    QTemporaryDir dir;
};

TEST_P(NativeCrashHandlerTest, CrashFileBecomesAFatalEvent)
{
    const ProbeCase &c = GetParam();
    const std::optional<CrashEvent> event = readCrashFile(crashFileOf(c));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->level, CrashLevel::Fatal);
    ASSERT_EQ(event->exceptions.size(), 1u);
    const CrashException &exception = event->exceptions[0];
    EXPECT_EQ(exception.type.toStdString(), c.type);
    EXPECT_EQ(exception.value.toStdString(), c.value);
    EXPECT_EQ(exception.mechanism.type.toStdString(), c.mechanism);
    EXPECT_FALSE(exception.mechanism.handled);
    EXPECT_EQ(event->user, (CrashUser{QStringLiteral("user-7"), QStringLiteral("u@example.org")}));
    EXPECT_EQ(event->tags.at(QStringLiteral("instance")), QStringLiteral("main"));
    EXPECT_EQ(event->environment, QStringLiteral("prd"));
    EXPECT_EQ(event->release, QStringLiteral("quorvane@1.0.0"));

    const auto &frames = exception.stackTrace.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(std::none_of(frames.begin(), frames.end(),
                             [](const StackFrame &f) { return f.function.contains(QStringLiteral("qvCrashOn")); }))
        << "the handler's own frames are left out";
    const auto failing = std::find_if(frames.rbegin(), frames.rend(), [](const StackFrame &f) { return f.inApp; });
    ASSERT_NE(failing, frames.rend());
    EXPECT_TRUE(failing->function.contains(QLatin1StringView(c.innermostAppFunction))) << failing->function.toStdString();
    EXPECT_EQ(failing->filename, QStringLiteral("packages/crash_reporting/test/crash_probe.cpp"));
}

INSTANTIATE_TEST_SUITE_P(
    Probe, NativeCrashHandlerTest,
    ::testing::Values(
        ProbeCase{"segv", SIGSEGV, "SIGSEGV", "Segmentation fault", "signalhandler", "writeThroughNull"},
        ProbeCase{"abort", SIGABRT, "SIGABRT", "Aborted", "signalhandler", "main"},
        ProbeCase{"throw", SIGABRT, "qv::StateError", "Cannot add new events after calling close.", "terminate",
                  "throwUncaught"},
        ProbeCase{"noexcept", SIGABRT, "qv::StateError", "Cannot add new events after calling close.", "terminate",
                  "throwUncaught"}),
    [](const auto &info) { return std::string(info.param.mode); });

TEST(NativeCrashHandler, ReadsNothingFromOtherFiles)
{
    EXPECT_FALSE(readCrashFile(QByteArray()));
    EXPECT_FALSE(readCrashFile("{\"not\":\"a crash\"}"));
    EXPECT_FALSE(readCrashFile("quorvane-crash 1\nkind\tsignal\n")) << "no type";
}

TEST(NativeCrashHandler, OneHandlerPerProcess)
{
    QTemporaryDir dir;
    auto first = NativeCrashHandler::install(dir.path(), "{}");
    ASSERT_TRUE(first);
    EXPECT_FALSE(NativeCrashHandler::install(dir.path(), "{}"));
    EXPECT_FALSE(first->updateScope(QByteArray(64 * 1024, 'x'))) << "too long for the fixed storage";
    EXPECT_TRUE(first->updateScope("{\"tags\":{}}"));
    first.reset();
    EXPECT_TRUE(NativeCrashHandler::install(dir.path(), "{}")) << "free again once the first is gone";
}

TEST(NativeCrashHandler, ACrashOfTheLastRunIsSentAtTheNextStart)
{
    QTemporaryDir dir;
    QProcess probe;
    probe.start(QStringLiteral(QV_CRASH_PROBE), {dir.path(), QStringLiteral("segv")});
    ASSERT_TRUE(probe.waitForFinished(60'000));

    FakeClock clock;
    auto transport = std::make_shared<test::RecordingTransport>();
    ClientOptions options;
        options.dsn = Dsn::parse(QStringLiteral("http://0123456789abcdef0123456789abcdef@127.0.0.1:1/1"));
    options.environment = QStringLiteral("prd");
    CrashReportingClient client(options, clock, transport, EnvelopeOutbox(dir.path()));
    qv::test::runTask(client.sendPending());

    ASSERT_EQ(transport->sent.size(), 1u);
    const Json payload = test::parseEnvelope(transport->sent[0]).payload;
    EXPECT_EQ(payload["level"], "fatal");
    EXPECT_EQ(payload["exception"]["values"][0]["type"], "SIGSEGV");
    EXPECT_EQ(payload["exception"]["values"][0]["mechanism"], (Json{{"type", "signalhandler"}, {"handled", false}}));
    EXPECT_EQ(payload["user"]["id"], "user-7");
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty()) << "nothing left for a third run";
}

} // namespace
} // namespace qv::crash

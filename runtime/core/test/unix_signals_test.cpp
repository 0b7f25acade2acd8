#include "runtime/core/unix_signals.h"

#include "testkit/testkit.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QCloseEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

namespace qv {
namespace {

using namespace std::chrono_literals;

// This test program runs itself as the child the tests below stop; the variable holds
// the child's mode ("plain", or "with-child" to start a process of its own).
constexpr const char *childModeVariable = "QV_TERMINATION_SIGNALS_CHILD";

void say(const QByteArray &line)
{
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

// A window that never agrees to close, as a dialog showing work that must not be left.
class RefusingWindow : public QWidget {
protected:
    void closeEvent(QCloseEvent *event) override { event->ignore(); }
};

TEST(TerminationSignalsChild, QuitsWhenStopped)
{
    const QByteArray mode = qgetenv(childModeVariable);
    if (mode.isEmpty()) {
        GTEST_SKIP() << "runs only as the child program of the TerminationSignals tests";
    }
    ASSERT_TRUE(catchTerminationSignals());
    ASSERT_TRUE(quitOnTerminationSignals(*QCoreApplication::instance()));
    QProcess sleeper;
    RefusingWindow window;
    if (mode == "refusing-window") {
        window.show();
    }
    if (mode == "with-child") {
        QObject::connect(&sleeper, &QProcess::finished, [](int, QProcess::ExitStatus status) {
            say(status == QProcess::CrashExit ? "sleeper killed" : "sleeper ended");
        });
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        ASSERT_TRUE(sleeper.waitForStarted());
        say("sleeper " + QByteArray::number(sleeper.processId()));
    }
    say("ready");
    EXPECT_EQ(QCoreApplication::exec(), 0);
    say("quit");
}

// One run of this program as the child above.
class Child {
public:
    explicit Child(const char *mode)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(childModeVariable), QString::fromLatin1(mode));
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(QCoreApplication::applicationFilePath(),
                       {QStringLiteral("--gtest_filter=TerminationSignalsChild.QuitsWhenStopped")});
    }

    // Waits until the child has written `text`.
    bool waitFor(const QByteArray &text, std::chrono::milliseconds limit = 20s)
    {
        return test::pumpUntil([&] {
            _output += _process.readAllStandardOutput();
            return _output.contains(text);
        }, limit);
    }

    // The number written after "<label> " on a line of its own.
    pid_t numberAfter(const QByteArray &label) const
    {
        for (const QByteArray &line : _output.split('\n')) {
            if (line.startsWith(label + ' ')) {
                return static_cast<pid_t>(line.mid(label.size() + 1).toLongLong());
            }
        }
        return 0;
    }

    void signal(int number) { ::kill(static_cast<pid_t>(_process.processId()), number); }

    bool finished()
    {
        const bool done = _process.waitForFinished(20000);
        _output += _process.readAllStandardOutput();
        return done;
    }

    QProcess &process() { return _process; }
    const QByteArray &output() const { return _output; }

private:
    QProcess _process;
    QByteArray _output;
};

TEST(TerminationSignals, EndTheProgramCleanlyWithStatusZero)
{
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        Child child("plain");
        ASSERT_TRUE(child.waitFor("ready")) << child.output().toStdString();
        child.signal(number);
        ASSERT_TRUE(child.finished());
        EXPECT_EQ(child.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.process().exitCode(), 0) << child.output().toStdString();
        EXPECT_TRUE(child.output().contains("quit")) << child.output().toStdString();
    }
}

TEST(TerminationSignals, EndTheProgramEvenWhenAWindowRefusesToClose)
{
    Child child("refusing-window");
    ASSERT_TRUE(child.waitFor("ready")) << child.output().toStdString();
    child.signal(SIGTERM);
    ASSERT_TRUE(child.finished()) << child.output().toStdString();
    EXPECT_EQ(child.process().exitCode(), 0) << child.output().toStdString();
    EXPECT_TRUE(child.output().contains("quit")) << child.output().toStdString();
}

TEST(TerminationSignals, ProcessesStartedAfterwardsStillEndWhenTold)
{
    Child child("with-child");
    ASSERT_TRUE(child.waitFor("ready")) << child.output().toStdString();
    const pid_t sleeper = child.numberAfter("sleeper");
    ASSERT_GT(sleeper, 0) << child.output().toStdString();

    ::kill(sleeper, SIGTERM);
    EXPECT_TRUE(child.waitFor("sleeper killed", 10s)) << child.output().toStdString();

    child.signal(SIGTERM);
    ASSERT_TRUE(child.finished());
    EXPECT_EQ(child.process().exitCode(), 0) << child.output().toStdString();
}

} // namespace
} // namespace qv

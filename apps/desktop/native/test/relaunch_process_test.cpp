#include "platform/restart/mac_application_restarter.h"
#include "testkit/testkit.h"

#include <QProcess>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace qv::platform;

QProcessEnvironment offscreen()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const char *name : {kRestartLifetimeVariable, kRestartReadyVariable, kRestartedVariable, kRestartReexecVariable}) {
        env.remove(QString::fromLatin1(name));
    }
    return env;
}

// The old process's ends of the two hand-off pipes; the copy's ends are inherited.
struct HandOff {
    int lifetime[2] = {-1, -1};
    int readiness[2] = {-1, -1};

    HandOff()
    {
        if (::pipe2(lifetime, O_CLOEXEC) != 0 || ::pipe2(readiness, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipes";
        }
    }
    ~HandOff()
    {
        for (int fd : {lifetime[0], lifetime[1], readiness[0], readiness[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    void addTo(QProcessEnvironment &env) const
    {
        env.insert(QString::fromLatin1(kRestartLifetimeVariable), QString::number(lifetime[0]));
        env.insert(QString::fromLatin1(kRestartReadyVariable), QString::number(readiness[1]));
        env.insert(QString::fromLatin1(kRestartedVariable), QStringLiteral("1"));
    }
    // Starts the copy with its two ends, then keeps only the old process's.
    void start(QProcess &process, const QProcessEnvironment &env)
    {
        ::fcntl(lifetime[0], F_SETFD, 0);
        ::fcntl(readiness[1], F_SETFD, 0);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(QUORVANE_BINARY), {});
        ::close(std::exchange(lifetime[0], -1));
        ::close(std::exchange(readiness[1], -1));
    }
    bool readyByteArrives() const
    {
        unsigned char proof = 0;
        return ::read(readiness[0], &proof, 1) == 1 && proof == 0x01;
    }
};

QByteArray finish(QProcess &process)
{
    EXPECT_TRUE(process.waitForFinished(20000));
    return process.readAllStandardError();
}

TEST(QuorvaneRelaunch, AFailedHandOffExitsWith78BeforeAnyWindowExists)
{
    // Only one of the two hand-off variables.
    QProcess process;
    QProcessEnvironment env = offscreen();
    env.insert(QString::fromLatin1(kRestartReadyVariable), QStringLiteral("5"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(QUORVANE_BINARY), {});
    const QByteArray log = finish(process);
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), kRestartHandOffFailedStatus) << log.toStdString();
    EXPECT_FALSE(log.contains("MainWindow")) << log.toStdString();
}

TEST(QuorvaneRelaunch, ACopyWhoseOldProcessWithdrawsExitsWith78WithoutAWindow)
{
    HandOff handOff;
    QProcessEnvironment env = offscreen();
    handOff.addTo(env);
    QProcess process;
    handOff.start(process, env);
    ASSERT_TRUE(process.waitForStarted());
    ASSERT_TRUE(handOff.readyByteArrives());

    const char withdraw = 'x';
    ASSERT_EQ(::write(handOff.lifetime[1], &withdraw, 1), 1);
    const QByteArray log = finish(process);
    EXPECT_EQ(process.exitCode(), kRestartHandOffFailedStatus) << log.toStdString();
    EXPECT_FALSE(log.contains("MainWindow")) << log.toStdString();
}

TEST(QuorvaneRelaunch, ACopyWaitsForTheOldProcessThenStartsAndShowsItsWindow)
{
    HandOff handOff;
    QProcessEnvironment env = offscreen();
    handOff.addTo(env);
    QProcess process;
    handOff.start(process, env);
    ASSERT_TRUE(process.waitForStarted());
    ASSERT_TRUE(handOff.readyByteArrives());

    // Still waiting: nothing of the application has started.
    EXPECT_FALSE(process.readAllStandardError().contains("MainWindow"));
    EXPECT_EQ(process.state(), QProcess::Running);

    // The old process ends: its end of the lifetime pipe closes.
    ::close(std::exchange(handOff.lifetime[1], -1));
    QByteArray log;
    const bool shown = qv::test::pumpUntil([&] {
        process.waitForReadyRead(50);
        log += process.readAllStandardError();
        return log.contains("[quorvane] MainWindow: shown");
    }, std::chrono::seconds(20));
    EXPECT_TRUE(shown) << log.toStdString();

    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    log += finish(process);
    EXPECT_EQ(process.exitCode(), 0) << log.toStdString();
}

} // namespace

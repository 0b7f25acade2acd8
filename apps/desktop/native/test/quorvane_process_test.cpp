#include "testkit/testkit.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

namespace {

QProcessEnvironment offscreen()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

} // namespace

TEST(QuorvaneProcess, StartsLoadsAppShowsItsWindowAndQuitsWhenAsked)
{
    QProcess process;
    process.setProcessEnvironment(offscreen());
    process.start(QStringLiteral(QUORVANE_BINARY), {});
    ASSERT_TRUE(process.waitForStarted());

    QByteArray log;
    const bool shown = qv::test::pumpUntil([&] {
        process.waitForReadyRead(50);
        log += process.readAllStandardError();
        return log.contains("[quorvane] MainWindow: shown");
    }, std::chrono::seconds(20));
    ASSERT_TRUE(shown) << log.toStdString();

    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(10000));
    log += process.readAllStandardError();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << log.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << log.toStdString();
}

TEST(QuorvaneProcess, MissingAppLibraryIsAClearErrorNotACrash)
{
    QProcess process;
    process.setProcessEnvironment(offscreen());
    process.start(QStringLiteral(QUORVANE_BINARY), {QStringLiteral("--app-library"), QStringLiteral("/nonexistent/libApp.so")});
    ASSERT_TRUE(process.waitForFinished(20000));
    const QByteArray err = process.readAllStandardError();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(process.exitCode(), 0);
    EXPECT_TRUE(err.contains("/nonexistent/libApp.so does not exist")) << err.toStdString();
}

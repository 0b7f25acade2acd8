// One quorvane per desktop session, on a desktop without a tray (openbox on the test's
// own Xvfb): the real program started twice, the window closed, brought back by a new
// start and quit from its own menu.

#include "apps/desktop/native/test/user_session_environment.h"
#include "apps/desktop/native/test/x_window_tree.h"
#include "testkit/testkit.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using qv::test::pumpUntil;

namespace {

constexpr int kNormalState = 1;
constexpr int kIconicState = 3;

class SingleInstanceDesktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            QV_SKIP_MISSING() << "no X server (Xvfb) to run on";
        }
        ASSERT_TRUE(server.usable());
        ASSERT_TRUE(home.isValid());
        ASSERT_EQ(manager.start(), "");
    }

    void TearDown() override
    {
        for (QProcess *process : {&first, &second}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(10000);
            }
        }
        manager.stop();
    }

    // A user's session of its own: home, runtime folder (0700), English texts, no devcloud.
    QProcessEnvironment session() const
    {
        QProcessEnvironment environment = qv::test::userSessionEnvironment(home.path());
        QTcpServer unused;
        unused.listen(QHostAddress::LocalHost, 0);
        environment.insert(QStringLiteral("DEVCLOUD_PORT"), QString::number(unused.serverPort()));
        return environment;
    }

    void start(QProcess &process)
    {
        process.setProcessEnvironment(session());
        process.start(QStringLiteral(QUORVANE_BINARY), {});
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    QByteArray logOf(QProcess &process, QByteArray &log)
    {
        log += process.readAllStandardError();
        return log;
    }

    XWindowTree server;
    QTemporaryDir home;
    WindowManager manager;
    QProcess first;
    QProcess second;
};

TEST_F(SingleInstanceDesktop, ASecondStartShowsTheRunningWindowAndWithoutATrayTheWindowQuits)
{
    QByteArray firstLog;
    ASSERT_NO_FATAL_FAILURE(start(first));
    unsigned long window = 0;
    ASSERT_TRUE(pumpUntil([&] {
        logOf(first, firstLog);
        const QList<unsigned long> windows = server.managedWindowsOf(first.processId());
        window = windows.isEmpty() ? 0 : windows.first();
        return window && server.wmState(window) == kNormalState && server.viewable(window);
    }, 120s)) << logOf(first, firstLog).toStdString();
    // The app is up once it said so: the tray's absence and what it does instead.
    ASSERT_TRUE(pumpUntil([&] { return logOf(first, firstLog).contains("shows no tray icons"); }, 120s))
        << firstLog.toStdString();

    // The user's close button: without a tray the window is minimised, the app goes on.
    server.askToClose(window);
    ASSERT_TRUE(pumpUntil([&] { return server.wmState(window) == kIconicState; }, 30s))
        << "state " << server.wmState(window) << "\n" << logOf(first, firstLog).toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);

    // Starting quorvane again brings the window back, and the new start ends.
    QByteArray secondLog;
    ASSERT_NO_FATAL_FAILURE(start(second));
    ASSERT_TRUE(second.waitForFinished(60000)) << logOf(second, secondLog).toStdString();
    logOf(second, secondLog);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << secondLog.toStdString();
    EXPECT_TRUE(secondLog.contains("quorvane runs in this session")) << secondLog.toStdString();
    EXPECT_FALSE(secondLog.contains("MainWindow: shown")) << "the second start made a window of its own";
    ASSERT_TRUE(pumpUntil([&] { return server.wmState(window) == kNormalState && server.viewable(window); }, 30s))
        << "state " << server.wmState(window) << "\n" << logOf(first, firstLog).toStdString();
    EXPECT_TRUE(pumpUntil([&] { return logOf(first, firstLog).contains("handed over; showing the window"); }, 30s))
        << firstLog.toStdString();
    EXPECT_EQ(server.managedWindowsOf(first.processId()).size(), 1);

    // Quit from the window's own menu: "quorvane" at the left of its menu bar opens it
    // below the bar; its one item is "Quit quorvane". The clicks are the user's, through
    // the X server's test extension (xdotool).
    const auto click = [](const QStringList &where) {
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"),
                      QStringList{QStringLiteral("mousemove")} + where + QStringList{QStringLiteral("click"), QStringLiteral("1")});
        if (!xdotool.waitForFinished(20000)) {
            xdotool.kill();
            xdotool.waitForFinished(5000);
            return -1;
        }
        return xdotool.exitStatus() == QProcess::NormalExit ? xdotool.exitCode() : -1;
    };
    unsigned long menu = 0;
    const auto menuShown = [&] {
        const QList<unsigned long> popups = server.popupsOf(first.processId());
        menu = popups.isEmpty() ? 0 : popups.first();
        return menu != 0;
    };
    // A click the window manager takes for itself (focusing the window just shown again)
    // opens nothing: the user clicks again.
    for (int attempt = 0; attempt < 10 && !menuShown(); ++attempt) {
        ASSERT_EQ(click({QStringLiteral("--window"), QString::number(window), QStringLiteral("24"), QStringLiteral("10")}), 0)
            << "xdotool is not installed (scripts/setup --tests installs it)";
        pumpUntil(menuShown, 3s);
    }
    ASSERT_NE(menu, 0u) << "the window's menu did not open";
    ASSERT_EQ(click({QStringLiteral("--window"), QString::number(menu), QStringLiteral("30"), QStringLiteral("10")}), 0);
    ASSERT_TRUE(pumpUntil([&] { return first.state() == QProcess::NotRunning; }, 30s)) << logOf(first, firstLog).toStdString();
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << logOf(first, firstLog).toStdString();
    first.waitForReadyRead(0);
    EXPECT_TRUE(logOf(first, firstLog).contains("MainWindow: quit")) << firstLog.toStdString();
}

} // namespace

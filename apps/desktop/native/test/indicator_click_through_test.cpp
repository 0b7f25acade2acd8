// The indicator window on a real X server (a private Xvfb): clicks outside the pill
// reach the window below it, clicks on the pill reach the pill. The pointer and the
// clicks are the server's own, injected through its test extension, so the window
// system's input routing is what is tested.

#include "apps/desktop/native/main_window.h"
#include "apps/desktop/native/test/x_test_pointer.h"
#include "apps/desktop/native/indicator_window_channel_adapter.h"
#include "platform/audio/sim/sim_audio_system.h"
#include "platform/accessibility/sim/sim_text_application.h"
#include "platform/diagnostics/sim/recorded_diagnostic_log.h"
#include "platform/keyboard/sim/sim_keyboard.h"
#include "platform/login_item/sim/sim_login_item_service.h"
#include "platform/pasteboard/sim/sim_pasteboard.h"
#include "platform/permissions/sim/sim_permission_checks.h"
#include "platform/pointer/real/qt_pointer.h"
#include "platform/screens/real/qt_screens.h"
#include "platform/workspace/real/qt_workspace.h"
#include "runtime/channels/method_channel.h"
#include "runtime/instance/runtime.h"
#include "runtime/instance/ui_instance.h"
#include "testkit/testkit.h"

#include <QApplication>
#include <QCborArray>
#include <QMouseEvent>
#include <QTest>
#include <QWindow>


#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace qv;
using namespace std::chrono_literals;

bool gHaveDisplay = false;

// Counts the presses it receives.
class Target : public QWidget {
public:
    using QWidget::QWidget;
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        ++presses;
        event->accept();
    }
};

TEST(IndicatorClickThrough, ClicksOutsideThePillPassThroughAndClicksOnItReachIt)
{
    if (!gHaveDisplay) {
        GTEST_SKIP() << "no X server (Xvfb) to run on";
    }
    XTestPointer server;
    ASSERT_TRUE(server.usable()) << "the X server has no test extension";

    // Another application's window under the whole screen.
    Target below;
    below.setWindowTitle(QStringLiteral("below"));
    below.setGeometry(QGuiApplication::primaryScreen()->geometry());
    below.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));
    below.activateWindow();
    ASSERT_TRUE(qv::test::pumpUntil([&] { return QGuiApplication::focusWindow() == below.windowHandle(); }));

    SystemClock clock;
    platform::SimPermissionChecks permissions;
    platform::SimLoginItemService loginItem;
    platform::QtScreens screens;
    platform::QtWorkspace workspace;
    platform::QtPointer pointer(clock);
    platform::SimAudioSystem audio(clock);
    platform::SimKeyboard keyboard;
    platform::SimAccessibility accessibility;
    platform::SimPasteboard pasteboard;
    platform::RecordedDiagnosticLog log;
    const NativePlatform facilities{permissions, loginItem, screens, workspace, pointer, clock,
                                    keyboard, accessibility, pasteboard, log, audio};
    MainWindow window(facilities, {});
    Runtime runtime(nullptr);
    window.setUpMainInstance(runtime);
    const int id = qv::test::runTask(runtime.createWindow(QStringLiteral("dictation-indicator")));
    UiInstance &indicator = *runtime.instance(id);

    // The app's pill inside the indicator window, and the app's end of the channel.
    const QRect pillArea(200, 200, 200, 60);
    auto *pill = new Target(indicator.hostWindow());
    pill->setGeometry(pillArea);
    pill->setAutoFillBackground(true);
    std::vector<bool> hovers;
    MethodChannel appSide(QStringLiteral("quorvane/indicator_window"), indicator.appMessenger());
    appSide.setMethodCallHandler([&hovers](MethodCall call) -> QCoro::Task<QCborValue> {
        hovers.push_back(call.arguments.toBool());
        co_return QCborValue(nullptr);
    });

    server.moveTo(QPoint(900, 600));
    qv::test::runTask(appSide.invokeMethod(QStringLiteral("setClickableArea"),
                                           QCborArray{double(pillArea.x()), double(pillArea.y()),
                                                      double(pillArea.width()), double(pillArea.height())}));
    qv::test::runTask(appSide.invokeMethod(QStringLiteral("showInactive")));
    QWidget *host = indicator.hostWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host));
    EXPECT_EQ(host->geometry(), QGuiApplication::primaryScreen()->availableGeometry());
    qv::test::pumpPending();
    EXPECT_EQ(QGuiApplication::focusWindow(), below.windowHandle()) << "showing the indicator took the focus";

    // Outside the pill: the click lands on the window below.
    server.click();
    ASSERT_TRUE(qv::test::pumpUntil([&] { return below.presses == 1; })) << "the click did not pass through";
    EXPECT_EQ(pill->presses, 0);

    // Onto the pill: once the indicator has seen the pointer arrive, it takes the click.
    server.moveTo(pillArea.center());
    ASSERT_TRUE(qv::test::pumpUntil([&] { return hovers == std::vector<bool>{true}; })) << "no hover";
    server.click();
    ASSERT_TRUE(qv::test::pumpUntil([&] { return pill->presses == 1; })) << "the pill did not get the click";
    EXPECT_EQ(below.presses, 1);

    // And off it again.
    server.moveTo(QPoint(900, 600));
    ASSERT_TRUE(qv::test::pumpUntil([&] { return hovers == std::vector<bool>{true, false}; })) << "no hover end";
    server.click();
    ASSERT_TRUE(qv::test::pumpUntil([&] { return below.presses == 2; })) << "the click did not pass through";
    EXPECT_EQ(pill->presses, 1);
}

// A private X server on a free display, ended with the tests.
class Xvfb {
public:
    Xvfb()
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::close(ready[0]);
            const std::string fd = std::to_string(ready[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                     static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        std::string number;
        char c = 0;
        while (::read(ready[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(ready[0]);
        if (!number.empty()) {
            _display = ":" + number;
        }
    }
    ~Xvfb()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            int status = 0;
            ::waitpid(_pid, &status, 0);
        }
    }
    const std::string &display() const { return _display; }

private:
    pid_t _pid = -1;
    std::string _display;
};

// A private session bus and, on it, the desktop's accessibility bus launcher, as a
// desktop session has them. Each runs in a process group of its own, ended with the tests.
class SessionBuses {
public:
    SessionBuses()
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        _bus = ::fork();
        if (_bus == 0) {
            ::setpgid(0, 0);
            ::close(ready[0]);
            const std::string fd = "--print-address=" + std::to_string(ready[1]);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", fd.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        char c = 0;
        while (::read(ready[0], &c, 1) == 1 && c != '\n') {
            _address += c;
        }
        ::close(ready[0]);
        if (_address.empty()) {
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", _address.c_str(), 1);
        _launcher = ::fork();
        if (_launcher == 0) {
            ::setpgid(0, 0);
            ::execl("/usr/libexec/at-spi-bus-launcher", "at-spi-bus-launcher", "--launch-immediately",
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
    }
    ~SessionBuses()
    {
        for (pid_t pid : {_launcher, _bus}) {
            if (pid > 0) {
                ::kill(-pid, SIGTERM);
                int status = 0;
                ::waitpid(pid, &status, 0);
            }
        }
    }
    bool running() const { return !_address.empty() && _launcher > 0; }

private:
    pid_t _bus = -1;
    pid_t _launcher = -1;
    std::string _address;
};

} // namespace

int main(int argc, char **argv)
{
    Xvfb server;
    gHaveDisplay = !server.display().empty();
    std::unique_ptr<SessionBuses> buses;
    if (gHaveDisplay) {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // Never the session bus of whoever runs the tests.
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        buses = std::make_unique<SessionBuses>();
        if (!buses->running()) {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    } else {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

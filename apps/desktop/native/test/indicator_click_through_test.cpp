// The indicator window on a real X server (a private Xvfb): clicks outside the pill
// reach the window below it, clicks on the pill reach the pill. The pointer and the
// clicks are the server's own, injected through its test extension, so the window
// system's input routing is what is tested.

#include "apps/desktop/native/main_window.h"
#include "apps/desktop/native/test/x_test_pointer.h"
#include "apps/desktop/native/test/x_session.h"
#include "apps/desktop/native/test/x_window_tree.h"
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
#include <QPalette>
#include <QProcess>
#include <QTest>
#include <QWindow>


#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace qv;
using namespace std::chrono_literals;

bool gHaveDisplay = false;

// Counts the presses it receives; filled with one colour, so the screen shows where it is.
class Target : public QWidget {
public:
    Target(QColor colour, QWidget *parent = nullptr)
        : QWidget(parent)
    {
        QPalette palette;
        palette.setColor(QPalette::Window, colour);
        setPalette(palette);
        setAutoFillBackground(true);
    }
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        ++presses;
        event->accept();
    }
};

bool near(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 && std::abs(a.blue() - b.blue()) <= 8;
}

// The indicator window over another application's window that covers the screen, on
// the X server with or without a window manager: the indicator is left alone by the
// manager (no frame, not managed, so in no task bar), stays in front, never takes the
// focus, is drawn only where the pill is (no compositor runs), and takes the clicks on
// the pill while every click beside it reaches the window below.
void clickThroughTheIndicator(const XWindowTree &server)
{
    XTestPointer pointerDevice;
    ASSERT_TRUE(pointerDevice.usable()) << "the X server has no test extension";
    const QColor belowColour(0x20, 0x60, 0xC0);
    const QColor pillColour(0xE0, 0x40, 0x30);

    // Another application's window under the whole screen.
    Target below(belowColour);
    below.setWindowTitle(QStringLiteral("below"));
    below.setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    below.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&below, 20000));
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
    platform::SimPasteboard primarySelection;
    platform::RecordedDiagnosticLog log;
    const NativePlatform facilities{permissions, loginItem, screens, workspace, pointer, clock,
                                    keyboard, accessibility, pasteboard, primarySelection, log, audio};
    MainWindow window(facilities, {});
    Runtime runtime(nullptr);
    window.setUpMainInstance(runtime);
    const int id = qv::test::runTask(runtime.createWindow(QStringLiteral("dictation-indicator")));
    UiInstance &indicator = *runtime.instance(id);

    // The app's pill inside the indicator window, and the app's end of the channel.
    const QRect pillArea(200, 200, 200, 60);
    auto *pill = new Target(pillColour, indicator.hostWindow());
    pill->setGeometry(pillArea);
    std::vector<bool> hovers;
    MethodChannel appSide(QStringLiteral("quorvane/indicator_window"), indicator.appMessenger());
    appSide.setMethodCallHandler([&hovers](MethodCall call) -> QCoro::Task<QCborValue> {
        hovers.push_back(call.arguments.toBool());
        co_return QCborValue(nullptr);
    });

    const QPoint beside(900, 600);
    pointerDevice.moveTo(QGuiApplication::primaryScreen()->availableGeometry().topLeft() + beside);
    qv::test::runTask(appSide.invokeMethod(QStringLiteral("setClickableArea"),
                                           QCborArray{double(pillArea.x()), double(pillArea.y()),
                                                      double(pillArea.width()), double(pillArea.height())}));
    qv::test::runTask(appSide.invokeMethod(QStringLiteral("showInactive")));
    QWidget *host = indicator.hostWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host));
    const QRect frame = QGuiApplication::primaryScreen()->availableGeometry();
    // The widget hears of its frame once the X server has confirmed it, which may come
    // after the window is first exposed.
    EXPECT_TRUE(qv::test::pumpUntil([&] { return host->geometry() == frame; }, 10s))
        << host->geometry().width() << "x" << host->geometry().height() << " where the screen is " << frame.width() << "x"
        << frame.height();
    const unsigned long own = host->winId();

    // Left alone by the window manager, in front of the other window, not focused.
    EXPECT_EQ(server.parentOf(own), server.root()) << "the indicator was framed";
    EXPECT_TRUE(server.overrideRedirect(own));
    EXPECT_FALSE(server.managed(own)) << "the indicator is in the window manager's list";
    EXPECT_EQ(server.viewableAbove(own), 0) << "the indicator is not in front";
    qv::test::pumpPending();
    EXPECT_EQ(QGuiApplication::focusWindow(), below.windowHandle()) << "showing the indicator took the focus";

    // Only the pill takes the mouse and, without a compositor, only the pill is drawn.
    EXPECT_TRUE(qv::test::pumpUntil([&] { return server.inputExtents(own) == pillArea; })) << "the input region";
    ASSERT_TRUE(qv::test::pumpUntil([&] { return server.boundingExtents(own) == pillArea; }))
        << "drawn: " << server.boundingExtents(own).x() << "," << server.boundingExtents(own).y() << " "
        << server.boundingExtents(own).width() << "x" << server.boundingExtents(own).height();
    EXPECT_TRUE(qv::test::pumpUntil([&] { return near(server.pixelAt(frame.topLeft() + pillArea.center()), pillColour); }))
        << "the pill is not drawn";
    EXPECT_TRUE(near(server.pixelAt(frame.topLeft() + beside), belowColour)) << "the screen beside the pill is not the window below";

    // Beside the pill: the click lands on the window below.
    pointerDevice.click();
    ASSERT_TRUE(qv::test::pumpUntil([&] { return below.presses == 1; })) << "the click did not pass through";
    EXPECT_EQ(pill->presses, 0);

    // The other window comes to the front again; the indicator goes back above it.
    below.raise();
    below.activateWindow();
    ASSERT_TRUE(qv::test::pumpUntil([&] { return server.viewableAbove(own) == 0; }, 10s)) << "the indicator stays behind";

    // Onto the pill: it takes the click.
    pointerDevice.moveTo(frame.topLeft() + pillArea.center());
    ASSERT_TRUE(qv::test::pumpUntil([&] { return hovers == std::vector<bool>{true}; })) << "no hover";
    pointerDevice.click();
    ASSERT_TRUE(qv::test::pumpUntil([&] { return pill->presses == 1; })) << "the pill did not get the click";
    EXPECT_EQ(below.presses, 1);
    qv::test::pumpPending();
    EXPECT_NE(QGuiApplication::focusWindow(), host->windowHandle()) << "a click on the pill focused the indicator";

    // And off it again.
    pointerDevice.moveTo(frame.topLeft() + beside);
    ASSERT_TRUE(qv::test::pumpUntil([&] { return hovers == std::vector<bool>{true, false}; })) << "no hover end";
    pointerDevice.click();
    ASSERT_TRUE(qv::test::pumpUntil([&] { return below.presses == 2; })) << "the click did not pass through";
    EXPECT_EQ(pill->presses, 1);

    // The pill moves and grows: what is drawn follows it, and its old place is drawn no more.
    const QRect movedArea(600, 500, 260, 80);
    pill->setGeometry(movedArea);
    EXPECT_TRUE(qv::test::pumpUntil([&] { return server.boundingExtents(own) == movedArea; }))
        << "drawn: " << server.boundingExtents(own).x() << "," << server.boundingExtents(own).y() << " "
        << server.boundingExtents(own).width() << "x" << server.boundingExtents(own).height();
}

TEST(IndicatorClickThrough, ClicksOutsideThePillPassThroughAndClicksOnItReachIt)
{
    if (!gHaveDisplay) {
        QV_SKIP_MISSING() << "no X server (Xvfb) to run on";
    }
    XWindowTree server;
    ASSERT_TRUE(server.usable());
    ASSERT_FALSE(server.windowManagerRunning());
    clickThroughTheIndicator(server);
}

// openbox frames every window it manages: a frame the size of the screen in front of
// everything would take every click of the session.
TEST(IndicatorClickThrough, UnderAFramingWindowManagerTheIndicatorIsLeftAlone)
{
    if (!gHaveDisplay) {
        QV_SKIP_MISSING() << "no X server (Xvfb) to run on";
    }
    XWindowTree server;
    ASSERT_TRUE(server.usable());
    WindowManager manager;
    ASSERT_EQ(manager.start(), "");

    clickThroughTheIndicator(server);

    EXPECT_TRUE(manager.stop());
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const qv::test::PrivateDesktop session;
    gHaveDisplay = session.hasDisplay();
    ::setenv("QT_QPA_PLATFORM", gHaveDisplay ? "xcb" : "offscreen", 1);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

// The indicator window on scaled and mixed-density desktops, on real X servers: at
// every scale Qt can be given (QT_SCALE_FACTOR, QT_SCREEN_SCALE_FACTORS, Xft.dpi) the
// window covers the front application's monitor exactly, the pill is drawn at that
// monitor's bottom centre, the window's input and bounding shapes (read back through
// the Shape extension) lie where the pill's pixels are on screen, the pointer over the
// drawn pill is reported as hovering it, a click on the drawn pill reaches quorvane and
// a click beside it the window below.
//
// Qt takes its scale once, when it starts, so each row runs the indicator as a program
// of its own (this program, with --indicator) on an X server of its own: one screen, or
// one screen split into two monitors with xrandr, with or without a compositor. The
// program composes the native host as quorvane does and plays the app's part: a pill of
// 200 by 60 points at the window's bottom centre, its rectangle sent with
// "setClickableArea" whenever the window's size changes.

#include "apps/desktop/native/indicator_window_channel_adapter.h"
#include "apps/desktop/native/main_window.h"
#include "apps/desktop/native/test/x_session.h"
#include "apps/desktop/native/test/user_session_environment.h"
#include "apps/desktop/native/test/x_test_pointer.h"
#include "apps/desktop/native/test/x_window_tree.h"
#include "platform/accessibility/sim/sim_text_application.h"
#include "platform/audio/sim/sim_audio_system.h"
#include "platform/diagnostics/sim/recorded_diagnostic_log.h"
#include "platform/keyboard/sim/sim_keyboard.h"
#include "platform/login_item/sim/sim_login_item_service.h"
#include "platform/pasteboard/sim/sim_pasteboard.h"
#include "platform/permissions/sim/sim_permission_checks.h"
#include "platform/pointer/real/qt_pointer.h"
#include "platform/screens/real/qt_screens.h"
#include "platform/workspace/real/qt_workspace.h"
#include "runtime/async/spawn.h"
#include "runtime/channels/method_channel.h"
#include "runtime/instance/runtime.h"
#include "runtime/instance/ui_instance.h"
#include "testkit/testkit.h"

#include <QApplication>
#include <QCborArray>
#include <QMouseEvent>
#include <QPalette>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace qv;
using namespace std::chrono_literals;

const QColor kPillColour(0xE0, 0x40, 0x30);
const QColor kBelowColour(0x20, 0x60, 0xC0);
// The app's pill, in points: its size and its distance from the window's bottom edge.
constexpr int kPillWidth = 200;
constexpr int kPillHeight = 60;
constexpr int kPillMargin = 40;

// ---- The indicator program ------------------------------------------------------------

// Filled with the pill's colour; prints "pressed" for every press it receives.
class Pill : public QWidget {
public:
    explicit Pill(QWidget *parent)
        : QWidget(parent)
    {
        QPalette palette;
        palette.setColor(QPalette::Window, kPillColour);
        setPalette(palette);
        setAutoFillBackground(true);
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        std::printf("pressed\n");
        std::fflush(stdout);
        event->accept();
    }
};

// The app's side of the pill: kept at the bottom centre of the window, its rectangle
// reported whenever the window's size changes.
class PillKeeper : public QObject {
public:
    PillKeeper(QWidget &window, MethodChannel &channel)
        : _window(window)
        , _channel(channel)
        , _pill(new Pill(&window))
    {
        window.installEventFilter(this);
        place();
    }

    QRect area() const { return _pill->geometry(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == &_window && event->type() == QEvent::Resize) {
            place();
        }
        return false;
    }

private:
    void place()
    {
        const QRect area((_window.width() - kPillWidth) / 2, _window.height() - kPillHeight - kPillMargin, kPillWidth,
                         kPillHeight);
        if (area == _pill->geometry() && _sent) {
            return;
        }
        _sent = true;
        _pill->setGeometry(area);
        QCborArray arguments{double(area.x()), double(area.y()), double(area.width()), double(area.height())};
        spawn(_channel.invokeMethod(QStringLiteral("setClickableArea"), arguments), {}, QStringLiteral("pill"));
    }

    QWidget &_window;
    MethodChannel &_channel;
    Pill *_pill;
    bool _sent = false;
};

// The native host as quorvane composes it, with its indicator window shown; prints
// "ready <window id>" once shown and "hover 1" or "hover 0" for every hover report, and
// ends when its input closes.
int runIndicator(int argc, char **argv)
{
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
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
    MethodChannel appSide(QStringLiteral("quorvane/indicator_window"), indicator.appMessenger());
    appSide.setMethodCallHandler([](MethodCall call) -> QCoro::Task<QCborValue> {
        if (call.method == QLatin1String("hover")) {
            std::printf("hover %d\n", call.arguments.toBool() ? 1 : 0);
            std::fflush(stdout);
        }
        co_return QCborValue(nullptr);
    });
    PillKeeper pill(*indicator.hostWindow(), appSide);
    qv::test::runTask(appSide.invokeMethod(QStringLiteral("showInactive")));

    // Each line read asks for what Qt believes of the window, for a failure's message.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            app.quit();
            return;
        }
        QWidget &window = *indicator.hostWindow();
        const QRect native = window.windowHandle() ? screens.frameOf(*window.windowHandle()) : QRect();
        const QRect area = pill.area();
        std::printf("state native %dx%d+%d+%d widget %dx%d pill %dx%d+%d+%d\n", native.width(), native.height(),
                    native.x(), native.y(), window.width(), window.height(), area.width(), area.height(), area.x(),
                    area.y());
        std::fflush(stdout);
    });
    std::printf("ready %lu\n", static_cast<unsigned long>(indicator.hostWindow()->winId()));
    std::fflush(stdout);
    return app.exec();
}

// ---- The tests ------------------------------------------------------------------------

struct Monitor {
    const char *name;
    QRect frame;
};

struct Row {
    const char *name;
    // Xvfb's screen; split into the monitors when there are any.
    std::string screen;
    std::vector<Monitor> monitors;
    // Qt's own scale settings for the indicator program.
    std::vector<std::pair<const char *, const char *>> environment;
    // The X resource Xft.dpi; none when 0.
    int xftDpi = 0;
    bool compositor = false;
    // openbox manages the front window (frames it, keeps the active one).
    bool windowManager = false;
    // What panels leave of the screen (the root's _NET_WORKAREA); the whole screen when empty.
    QRect workArea;
};

void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

QString text(const QRect &r)
{
    return QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

// Equal but for a pixel at each edge, where a fractional scale rounds.
bool alike(const QRect &a, const QRect &b)
{
    return !a.isEmpty() && std::abs(a.left() - b.left()) <= 1 && std::abs(a.top() - b.top()) <= 1
        && std::abs(a.right() - b.right()) <= 1 && std::abs(a.bottom() - b.bottom()) <= 1;
}

// Runs a program of the X session to its end; empty when it succeeded, else what it said.
QString run(const QString &program, const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(20000)) {
        return program + QStringLiteral(" is not installed (scripts/setup --tests installs it)");
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll());
    }
    return {};
}

// The indicator program on the row's X server, with the row's scale settings.
class IndicatorProgram {
public:
    explicit IndicatorProgram(const Row &row)
    {
        // A user of its own: nothing the host keeps reaches whoever runs the tests.
        QProcessEnvironment environment = test::userSessionEnvironment(_home.path());
        for (const auto &[name, value] : row.environment) {
            environment.insert(QString::fromLatin1(name), QString::fromLatin1(value));
        }
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
        // No bus of whoever runs the tests.
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        _process.setProcessEnvironment(environment);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--indicator")});
    }
    ~IndicatorProgram()
    {
        _process.closeWriteChannel();
        if (!_process.waitForFinished(20000)) {
            _process.kill();
            _process.waitForFinished(10000);
        }
    }

    // The indicator window's id once it is shown; 0 when it never was.
    unsigned long waitUntilShown()
    {
        unsigned long window = 0;
        qv::test::pumpUntil([&] {
            read();
            for (const QByteArray &line : _lines) {
                if (line.startsWith("ready ")) {
                    window = line.mid(6).toULong();
                }
            }
            return window != 0 || _process.state() == QProcess::NotRunning;
        }, 60s);
        return window;
    }
    // The last hover report: 1 inside the pill, 0 outside, -1 before any.
    int hover()
    {
        read();
        for (auto line = _lines.crbegin(); line != _lines.crend(); ++line) {
            if (line->startsWith("hover ")) {
                return line->mid(6).toInt();
            }
        }
        return -1;
    }
    int presses()
    {
        read();
        return int(std::count(_lines.begin(), _lines.end(), QByteArray("pressed")));
    }
    // What the program's Qt believes of its window and pill, for a failure's message.
    std::string state()
    {
        _process.write("state\n");
        QByteArray answer = "no answer";
        qv::test::pumpUntil([&] {
            read();
            for (auto line = _lines.crbegin(); line != _lines.crend(); ++line) {
                if (line->startsWith("state ")) {
                    answer = *line;
                    return true;
                }
            }
            return false;
        }, 5s);
        _lines.removeIf([](const QByteArray &line) { return line.startsWith("state "); });
        return answer.toStdString();
    }

private:
    void read()
    {
        while (_process.canReadLine()) {
            _lines.append(_process.readLine().trimmed());
        }
    }

    QTemporaryDir _home;
    QProcess _process;
    QList<QByteArray> _lines;
};

// The row's X server, its monitors, resources and compositor, set up before the indicator
// starts.
class Desktop {
public:
    explicit Desktop(const Row &row)
        : _server(row.screen)
    {
        if (_server.display().empty()) {
            _error = QStringLiteral("Xvfb did not start");
            return;
        }
        ::setenv("DISPLAY", _server.display().c_str(), 1);
        bool first = true;
        for (const Monitor &monitor : row.monitors) {
            // The first monitor takes the screen's output, so that Qt sees the monitors alone.
            const QString geometry = QStringLiteral("%1/300x%2/200+%3+%4")
                                         .arg(monitor.frame.width())
                                         .arg(monitor.frame.height())
                                         .arg(monitor.frame.x())
                                         .arg(monitor.frame.y());
            _error += run(QStringLiteral("xrandr"), {QStringLiteral("--setmonitor"), QString::fromLatin1(monitor.name),
                                                     geometry, first ? QStringLiteral("screen") : QStringLiteral("none")});
            first = false;
        }
        if (row.xftDpi > 0) {
            _error += run(QStringLiteral("xrdb"), {QStringLiteral("-nocpp"), QStringLiteral("-merge")},
                          QByteArray("Xft.dpi: ") + QByteArray::number(row.xftDpi) + "\n");
        }
        if (row.windowManager) {
            const std::string started = _manager.start();
            _error += QString::fromStdString(started);
        }
        if (!row.workArea.isEmpty()) {
            const QRect &area = row.workArea;
            _error += run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("-f"),
                                                    QStringLiteral("_NET_WORKAREA"), QStringLiteral("32c"),
                                                    QStringLiteral("-set"), QStringLiteral("_NET_WORKAREA"),
                                                    QStringLiteral("%1, %2, %3, %4")
                                                        .arg(area.x())
                                                        .arg(area.y())
                                                        .arg(area.width())
                                                        .arg(area.height())});
        }
        if (row.compositor) {
            _compositor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            _compositor.start(QStringLiteral("xcompmgr"), {});
            if (!_compositor.waitForStarted(20000)) {
                _error += QStringLiteral("xcompmgr is not installed (scripts/setup --tests installs it)");
            } else if (XWindowTree tree; !qv::test::pumpUntil([&] { return tree.compositing(); }, 30s)) {
                _error += QStringLiteral("xcompmgr did not take the screen");
            }
        }
    }
    ~Desktop()
    {
        if (_compositor.state() != QProcess::NotRunning) {
            _compositor.terminate();
            if (!_compositor.waitForFinished(10000)) {
                _compositor.kill();
                _compositor.waitForFinished(10000);
            }
        }
    }
    // Empty once everything the row asks for runs.
    const QString &error() const { return _error; }

private:
    test::Xvfb _server;
    WindowManager _manager;
    QProcess _compositor;
    QString _error;
};

// The indicator on a desktop of the row's kind, while the front application's window
// covers each of its monitors in turn (the one screen where it has no monitors).
void indicatorFollowsAndMatchesItsPixels(const Row &row)
{
    SCOPED_TRACE(row.name);
    const Desktop desktop(row);
    ASSERT_TRUE(desktop.error().isEmpty()) << desktop.error().toStdString();
    XWindowTree server;
    ASSERT_TRUE(server.usable());
    XTestPointer pointer;
    ASSERT_TRUE(pointer.usable()) << "the X server has no test extension";
    std::vector<Monitor> monitors = row.monitors;
    if (monitors.empty()) {
        monitors.push_back({"screen", server.frameOf(server.root())});
    }

    // The application the user works in: this test's own window, filling the first monitor.
    XColourWindow front(monitors.front().frame, kBelowColour, ::getpid());
    ASSERT_TRUE(front.usable());
    if (row.windowManager) {
        ASSERT_TRUE(qv::test::pumpUntil([&] { return server.viewable(front.id()); }));
    }
    front.focus();

    IndicatorProgram indicator(row);
    const unsigned long own = indicator.waitUntilShown();
    ASSERT_NE(own, 0u) << "the indicator was not shown";

    // Onto each monitor in turn and back to the first, where it started.
    std::vector<Monitor> visits = monitors;
    if (monitors.size() > 1) {
        visits.push_back(monitors.front());
    }
    int pillPresses = 0;
    int frontPresses = 0;
    for (const Monitor &monitor : visits) {
        SCOPED_TRACE(monitor.name);
        front.moveTo(monitor.frame);
        front.focus();
        // The window covers what panels leave of the monitor, in the server's pixels.
        const QRect visible = row.workArea.isEmpty() ? monitor.frame : monitor.frame & row.workArea;
        EXPECT_TRUE(qv::test::pumpUntil([&] { return server.frameOf(own) == visible; }, 20s))
            << "indicator at " << text(server.frameOf(own)).toStdString() << ", visible " << text(visible).toStdString();

        // The pill is drawn at the monitor's bottom centre, and the shapes lie on it. Until
        // the indicator has laid the pill out for the new frame, the moved window still
        // shows the old layout, its shapes with it: pixels and shapes that agree count only
        // once the pill is where the new frame puts it.
        QRect painted;
        QRect input;
        QRect bounding;
        const auto laidOutForTheMonitor = [&] {
            return std::abs(painted.center().x() - monitor.frame.center().x()) <= 2 && monitor.frame.contains(painted)
                && painted.top() > monitor.frame.center().y();
        };
        const bool settled = qv::test::pumpUntil(
            [&] {
                const QRect frame = server.frameOf(own);
                painted = server.extentOfColour(kPillColour, monitor.frame);
                input = server.inputExtents(own).translated(frame.topLeft());
                bounding = server.boundingExtents(own).translated(frame.topLeft());
                return laidOutForTheMonitor() && alike(input, painted)
                    && (row.compositor ? bounding == frame : alike(bounding, painted));
            },
            20s);
        EXPECT_TRUE(settled) << "painted " << text(painted).toStdString() << ", input shape " << text(input).toStdString()
                             << ", bounding shape " << text(bounding).toStdString() << ", the indicator's "
                             << indicator.state();
        ASSERT_FALSE(painted.isEmpty()) << "the pill is not drawn";
        EXPECT_LE(std::abs(painted.center().x() - monitor.frame.center().x()), 2)
            << "not centred: painted " << text(painted).toStdString() << ", the indicator's " << indicator.state();
        EXPECT_TRUE(monitor.frame.contains(painted)) << "not on the monitor";
        EXPECT_GT(painted.top(), monitor.frame.center().y()) << "not at the bottom";

        // Beside the pill the front window shows and takes the click.
        const QPoint beside(painted.left() - 60, painted.center().y());
        const QColor shown = server.pixelAt(beside);
        EXPECT_TRUE(std::abs(shown.red() - kBelowColour.red()) <= 8 && std::abs(shown.green() - kBelowColour.green()) <= 8
                    && std::abs(shown.blue() - kBelowColour.blue()) <= 8)
            << "the screen beside the pill is not the front window: " << shown.name().toStdString();
        pointer.moveTo(beside);
        EXPECT_TRUE(qv::test::pumpUntil([&] { return indicator.hover() != 1; })) << "hovering beside the pill";
        pointer.click();
        ++frontPresses;
        EXPECT_TRUE(qv::test::pumpUntil([&] { return front.presses() == frontPresses; }))
            << "the click beside the pill did not reach the window below";
        frontPresses = front.presses();

        // On the drawn pill the click reaches quorvane.
        pointer.moveTo(painted.center());
        EXPECT_TRUE(qv::test::pumpUntil([&] { return indicator.hover() == 1; }))
            << "no hover on the drawn pill at " << text(painted).toStdString() << ", the indicator's "
            << indicator.state();
        pointer.click();
        ++pillPresses;
        EXPECT_TRUE(qv::test::pumpUntil([&] { return indicator.presses() == pillPresses; }))
            << "the click on the drawn pill did not reach the pill";
        pillPresses = indicator.presses();
        EXPECT_EQ(front.presses(), frontPresses) << "the click on the pill reached the window below";
        frontPresses = front.presses();
    }
}

const Monitor kLeft{"left", QRect(0, 0, 1920, 1000)};
const Monitor kRight{"right", QRect(1920, 0, 1280, 1000)};

class IndicatorAtScale : public ::testing::TestWithParam<Row> {};

TEST_P(IndicatorAtScale, CoversTheFrontMonitorAndIsShapedAndClickableWhereItIsDrawn)
{
    indicatorFollowsAndMatchesItsPixels(GetParam());
}

// One screen: the shapes against the pixels at each scale, with and without a compositor.
INSTANTIATE_TEST_SUITE_P(
    OneScreen, IndicatorAtScale,
    ::testing::Values(Row{"scale 1", "1920x1080x24", {}, {}, 0, false},
                      Row{"QT_SCALE_FACTOR 1.25", "1920x1080x24", {}, {{"QT_SCALE_FACTOR", "1.25"}}, 0, false},
                      Row{"Xft.dpi 144", "1920x1080x24", {}, {}, 144, false},
                      Row{"QT_SCALE_FACTOR 1.5", "1920x1080x24", {}, {{"QT_SCALE_FACTOR", "1.5"}}, 0, false},
                      Row{"QT_SCALE_FACTOR 2", "1920x1080x24", {}, {{"QT_SCALE_FACTOR", "2"}}, 0, false},
                      Row{"composited, scale 1", "1920x1080x24", {}, {}, 0, true},
                      Row{"composited, Xft.dpi 144", "1920x1080x24", {}, {}, 144, true},
                      Row{"composited, QT_SCALE_FACTOR 2", "1920x1080x24", {}, {{"QT_SCALE_FACTOR", "2"}}, 0, true},
                      // A panel of 31 pixels: 20.67 points at 1.5, which round to 32 pixels again.
                      Row{"a panel above, Xft.dpi 144", "1920x1080x24", {}, {}, 144, false, false,
                          QRect(0, 31, 1920, 1049)}),
    [](const ::testing::TestParamInfo<Row> &info) { return std::to_string(info.index); });

// One screen split into two monitors: the indicator follows the front window from one to
// the other, at the same scale on both and at different ones, also under a window manager.
INSTANTIATE_TEST_SUITE_P(
    TwoMonitors, IndicatorAtScale,
    ::testing::Values(Row{"both at 1", "3200x1000x24", {kLeft, kRight}, {}, 0, false},
                      Row{"both at 1.5 (Xft.dpi 144)", "3200x1000x24", {kLeft, kRight}, {}, 144, false},
                      Row{"left 1, right 2", "3200x1000x24", {kLeft, kRight},
                          {{"QT_SCREEN_SCALE_FACTORS", "left=1;right=2"}}, 0, false},
                      Row{"left 1.5, right 1", "3200x1000x24", {kLeft, kRight},
                          {{"QT_SCREEN_SCALE_FACTORS", "left=1.5;right=1"}}, 0, false},
                      Row{"composited, left 1.25, right 2", "3200x1000x24", {kLeft, kRight},
                          {{"QT_SCREEN_SCALE_FACTORS", "left=1.25;right=2"}}, 0, true},
                      Row{"under openbox, left 1.5, right 1", "3200x1000x24", {kLeft, kRight},
                          {{"QT_SCREEN_SCALE_FACTORS", "left=1.5;right=1"}}, 0, false, true}),
    [](const ::testing::TestParamInfo<Row> &info) { return std::to_string(info.index); });

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--indicator") == 0) {
        return runIndicator(argc, argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    // The rows' X servers are their own; nothing reaches a display of whoever runs the tests.
    ::unsetenv("DISPLAY");
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

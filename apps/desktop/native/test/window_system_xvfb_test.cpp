// The windows of an X session as the workspace tells them, under openbox on the tests'
// private Xvfb: two xterms, moved to the front and activated by the user (xdotool) and by
// the workspace itself, and what the server says of their frames.

#include "apps/desktop/native/test/x_window_tree.h"
#include "platform/workspace/real/qt_workspace.h"
#include "testkit/testkit.h"

#include <QGuiApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::platform::ApplicationActivation;
using qv::platform::QtWorkspace;
using qv::platform::RunningApplication;
using qv::platform::WindowInfo;
using qv::test::pumpUntil;

// The frame the window manager put around `window` (the root's child holding it), in
// root coordinates, as the X server says.
std::optional<QRectF> frameOf(unsigned long window)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        return std::nullopt;
    }
    std::optional<QRectF> frame;
    Window current = window;
    for (;;) {
        Window root = None;
        Window parent = None;
        Window *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, current, &root, &parent, &children, &count)) {
            break;
        }
        if (children) {
            XFree(children);
        }
        if (parent == root) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, current, &attributes)) {
                frame = QRectF(attributes.x, attributes.y, attributes.width + 2 * attributes.border_width,
                               attributes.height + 2 * attributes.border_width);
            }
            break;
        }
        current = parent;
    }
    XCloseDisplay(display);
    return frame;
}

std::optional<unsigned long> activeWindow()
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")});
    if (!tool.waitForFinished(10000) || tool.exitCode() != 0) {
        return std::nullopt;
    }
    bool number = false;
    const unsigned long window = tool.readAllStandardOutput().trimmed().toULong(&number);
    return number ? std::optional(window) : std::nullopt;
}

class WindowSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            GTEST_SKIP() << "no X server (Xvfb) to run on";
        }
        ASSERT_EQ(manager.start(), "");
    }
    void TearDown() override
    {
        for (QProcess &terminal : terminals) {
            terminal.kill();
            terminal.waitForFinished(5000);
        }
        manager.stop();
    }

    // An xterm at `geometry` (columns x rows + x + y); its managed window once shown.
    std::optional<unsigned long> startTerminal(QProcess &terminal, const QString &geometry)
    {
        terminal.start(QStringLiteral("xterm"), {QStringLiteral("-geometry"), geometry});
        std::optional<unsigned long> window;
        pumpUntil([&] {
            const QList<unsigned long> managed = tree.managedWindowsOf(terminal.processId());
            if (!managed.isEmpty() && tree.viewable(managed.first())) {
                window = managed.first();
            }
            return window.has_value();
        }, 20s);
        return window;
    }

    WindowManager manager;
    XWindowTree tree;
    QProcess terminals[2];
};

// The window list is the manager's stacking order, front first, with each window's
// frame and process; the front window and the list follow the user's activation, which
// the workspace reports as the other application's; and asking the workspace to
// activate an application brings its window to the front with the focus.
TEST_F(WindowSystemTest, TheWindowListFollowsTheStackingAndActivationGoesThroughTheManager)
{
    const auto first = startTerminal(terminals[0], QStringLiteral("40x10+100+100"));
    const auto second = startTerminal(terminals[1], QStringLiteral("40x10+700+300"));
    ASSERT_TRUE(first && second) << "the xterms did not show";
    const qint64 firstPid = terminals[0].processId();
    const qint64 secondPid = terminals[1].processId();
    ASSERT_TRUE(pumpUntil([&] { return activeWindow() == second; }, 20s)) << "the second xterm is not in front";

    QtWorkspace workspace;
    std::vector<qint64> activated;
    const auto subscription = workspace.activations().listen([&](const ApplicationActivation &activation) {
        activated.push_back(activation.application ? activation.application->pid : 0);
    });
    const auto pidsInOrder = [&] {
        std::vector<qint64> pids;
        for (const WindowInfo &window : workspace.onScreenWindows()) {
            if (window.ownerPid == firstPid || window.ownerPid == secondPid) {
                pids.push_back(window.ownerPid);
            }
        }
        return pids;
    };
    EXPECT_EQ(pidsInOrder(), (std::vector<qint64>{secondPid, firstPid}));
    for (const WindowInfo &window : workspace.onScreenWindows()) {
        EXPECT_EQ(window.layer, 0);
        if (window.ownerPid == firstPid) {
            EXPECT_EQ(window.bounds, frameOf(*first));
        } else if (window.ownerPid == secondPid) {
            EXPECT_EQ(window.bounds, frameOf(*second));
        }
    }
    EXPECT_EQ(workspace.frontmostApplication()->pid, secondPid);

    // The user brings the first one forward.
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QString::number(*first)});
    ASSERT_TRUE(pumpUntil([&] { return workspace.frontmostApplication() && workspace.frontmostApplication()->pid == firstPid; }, 20s));
    EXPECT_TRUE(pumpUntil([&] { return pidsInOrder() == std::vector<qint64>{firstPid, secondPid}; }, 20s));
    EXPECT_TRUE(pumpUntil([&] { return !activated.empty() && activated.back() == firstPid; }, 20s));

    // The workspace hands the focus back to the second.
    workspace.activate(RunningApplication{secondPid, QStringLiteral("xterm")});
    EXPECT_TRUE(pumpUntil([&] { return activeWindow() == second; }, 20s)) << "the manager did not activate it";
    EXPECT_TRUE(pumpUntil([&] { return workspace.frontmostApplication() && workspace.frontmostApplication()->pid == secondPid; }, 20s));
    EXPECT_TRUE(pumpUntil([&] { return pidsInOrder() == std::vector<qint64>{secondPid, firstPid}; }, 20s));
    EXPECT_EQ(activated.back(), secondPid);

    // A window moved is found where it went.
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowmove"), QString::number(*first), QStringLiteral("300"),
                                                  QStringLiteral("200")});
    EXPECT_TRUE(pumpUntil([&] {
        for (const WindowInfo &window : workspace.onScreenWindows()) {
            if (window.ownerPid == firstPid) {
                return window.bounds == frameOf(*first) && window.bounds->topLeft() != QPointF(100, 100);
            }
        }
        return false;
    }, 20s));
}

} // namespace

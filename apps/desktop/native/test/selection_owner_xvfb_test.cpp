// What the window system tells of other applications' X selections and windows, against
// clients of the tests' private Xvfb that behave as some toolkits do: one that answers
// its window's pings to the root window as Qt 5 does (with StructureNotify) or as GTK does
// (SubstructureNotify), and one that owns PRIMARY and says it took it at time 0 (GTK 4).

#include "apps/desktop/native/test/x_test_keyboard.h"
#include "platform/pasteboard/real/x11_selection_sight.h"
#include "platform/process_info/real/proc_process_info.h"
#include "platform/workspace/real/x11_window_system.h"
#include "testkit/testkit.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace {

using namespace std::chrono_literals;
using qv::test::pumpUntil;

// Another client with one mapped window of class "toolkit", the keyboard focus on it.
class OtherClient {
public:
    OtherClient() : _display(XOpenDisplay(nullptr))
    {
        if (!_display) {
            return;
        }
        _window = XCreateSimpleWindow(_display, DefaultRootWindow(_display), 0, 0, 40, 40, 0, 0, 0);
        XClassHint hint{const_cast<char *>("toolkit"), const_cast<char *>("Toolkit")};
        XSetClassHint(_display, _window, &hint);
        Atom ping = XInternAtom(_display, "_NET_WM_PING", False);
        XSetWMProtocols(_display, _window, &ping, 1);
        XSelectInput(_display, _window, StructureNotifyMask);
        XMapWindow(_display, _window);
        XEvent event;
        do {
            XWindowEvent(_display, _window, StructureNotifyMask, &event);
        } while (event.type != MapNotify);
        XSetInputFocus(_display, _window, RevertToParent, CurrentTime);
        XSync(_display, False);
    }
    ~OtherClient()
    {
        if (_display) {
            XCloseDisplay(_display);
        }
    }

    bool usable() const { return _display && _window; }
    unsigned long window() const { return _window; }

    // The root-window mask the client answers pings with.
    void answerPingsWith(long mask) { _pongMask = mask; }

    // Takes PRIMARY, without saying when (CurrentTime); the owner then answers TIMESTAMP
    // with 0.
    void takePrimary()
    {
        XSetSelectionOwner(_display, XA_PRIMARY, _window, CurrentTime);
        XSync(_display, False);
    }

    // Answers what came: pings, and requests for PRIMARY (TIMESTAMP with 0, nothing else).
    void serve()
    {
        const Atom protocols = XInternAtom(_display, "WM_PROTOCOLS", False);
        const Atom ping = XInternAtom(_display, "_NET_WM_PING", False);
        const Atom timestamp = XInternAtom(_display, "TIMESTAMP", False);
        while (XPending(_display) > 0) {
            XEvent event;
            XNextEvent(_display, &event);
            if (event.type == ClientMessage && event.xclient.message_type == protocols
                && Atom(event.xclient.data.l[0]) == ping && _pongMask != NoEventMask) {
                XEvent pong = event;
                pong.xclient.window = DefaultRootWindow(_display);
                XSendEvent(_display, DefaultRootWindow(_display), False, _pongMask, &pong);
            } else if (event.type == SelectionRequest) {
                const XSelectionRequestEvent &request = event.xselectionrequest;
                XEvent answer{};
                answer.xselection.type = SelectionNotify;
                answer.xselection.requestor = request.requestor;
                answer.xselection.selection = request.selection;
                answer.xselection.target = request.target;
                answer.xselection.time = request.time;
                answer.xselection.property = None;
                if (request.target == timestamp) {
                    const long zero = 0;
                    XChangeProperty(_display, request.requestor, request.property, XA_INTEGER, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char *>(&zero), 1);
                    answer.xselection.property = request.property;
                }
                XSendEvent(_display, request.requestor, False, NoEventMask, &answer);
            }
        }
        XFlush(_display);
    }

private:
    Display *_display;
    Window _window = 0;
    long _pongMask = NoEventMask;
};

class SelectionOwnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            QV_SKIP_MISSING() << "no X server (Xvfb) to run on";
        }
        ASSERT_TRUE(other.usable());
    }

    OtherClient other;
};

// A paste waits until the target application can see what is offered, told by its answer
// to a ping sent after the offer: heard whichever way the toolkit sends it to the root.
TEST_F(SelectionOwnerTest, APingAnswerIsHeardWhicheverRootMaskTheToolkitSendsItWith)
{
    const struct {
        const char *name;
        long mask;
    } cases[] = {
        {"GTK's: the root's children's changes", SubstructureNotifyMask | SubstructureRedirectMask},
        {"Qt 5's: the root's own changes", StructureNotifyMask | SubstructureRedirectMask},
    };
    auto sight = qv::platform::X11SelectionSight::open(QClipboard::Clipboard);
    ASSERT_TRUE(sight);
    for (const auto &c : cases) {
        other.answerPingsWith(c.mask);
        QGuiApplication::clipboard()->setText(QStringLiteral("offered"));
        ASSERT_TRUE(pumpUntil([] { return QGuiApplication::clipboard()->ownsClipboard(); })) << c.name;
        bool seen = false;
        const auto watch = sight->watch(other.window(), [&] { seen = true; });
        ASSERT_TRUE(watch) << c.name << ": nothing to wait for";
        EXPECT_TRUE(pumpUntil([&] {
            other.serve();
            return seen;
        }, 10s)) << c.name;
    }
}

// An owner of PRIMARY that says it took it at 0 is not taken as stale for that: the
// server's record of when it took it counts, against the user's last key into its window.
TEST_F(SelectionOwnerTest, APrimaryOwnerThatGivesNoTimeIsJudgedByWhenTheServerSawItTakeTheSelection)
{
    const qv::platform::ProcProcessInfo processes;
    qv::platform::X11WindowSystem windowSystem(processes);
    ASSERT_TRUE(windowSystem.usable());
    XTestKeyboard user;
    ASSERT_TRUE(user.usable()) << "the X server has no test extension";
    ASSERT_TRUE(pumpUntil([&] {
        const auto front = windowSystem.frontWindow();
        return front && front->id == other.window();
    }));
    const auto current = [&] {
        std::optional<bool> answer;
        windowSystem.primarySelectionIsCurrent(other.window(), [&](bool value) { answer = value; });
        pumpUntil([&] {
            other.serve();
            return answer.has_value();
        }, 10s);
        return answer;
    };

    other.takePrimary();
    EXPECT_EQ(current(), std::optional(true)) << "taken after the user's last key";
    // Server times count milliseconds: the key comes in a later one than the taking.
    QElapsedTimer taken;
    taken.start();
    pumpUntil([&] { return taken.elapsed() > 2; });
    user.press("x");
    user.release("x");
    // Once the server has taken the key in.
    EXPECT_TRUE(pumpUntil([&] { return current() == std::optional(false); }, 10s)) << "the user typed into the window since";
    other.takePrimary();
    EXPECT_EQ(current(), std::optional(true)) << "taken anew";
}

} // namespace

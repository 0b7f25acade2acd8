/*
 * Exercises the dictation indicator's window through its method channel, with the pointer,
 * workspace, screens and clock driven by hand. Each fixture test starts a native host, creates an
 * indicator and opens the app's end of its channel, so calls take the path the app's calls would
 * take. Input-related results are read from two places: the window's transparent-for-input flag,
 * which can be checked right after a pointer event, and the recorded hover reports, which need
 * pending turns to be pumped first. The remaining tests cover handing activation back after a
 * click, the notifications passed to the instance, and which screen the window is placed on.
 */
#include "apps/desktop/native/test/native_host_fixture.h"

#include "apps/desktop/native/indicator_window_channel_adapter.h"
#include "apps/desktop/native/indicator_window_objects.h"

#include <QApplication>
#include <QCborArray>
#include <QCborMap>
#include <QWindow>

namespace {

using namespace qv;
using namespace qv::test;
using namespace std::chrono_literals;
using platform::PointerEventType;
using platform::RunningApplication;
using platform::ScreenInfo;
using platform::WindowInfo;

// Shared by the fixture's channel and the one opened for a second indicator; the messenger given
// to each decides which window it talks to.
const QString kIndicator = QStringLiteral("quorvane/indicator_window");
const RunningApplication kEditor{777, QStringLiteral("editor")};

// Arguments of "setClickableArea" are positional: left, top, width, height, in the window's own
// coordinates. This helper sends them as doubles.
QCborArray area(double x, double y, double w, double h)
{
    return QCborArray{x, y, w, h};
}

// This one flag stands for click-through in these tests: set, the mouse passes to whatever lies
// below; cleared, the window takes it.
bool ignoresMouse(const QWidget &window)
{
    return window.windowFlags().testFlag(Qt::WindowTransparentForInput);
}

// The indicator instance, its window at (0, 0, 800, 600), and the app's end of its
// channel recording every "hover".
class IndicatorWindowTest : public NativeHostTest {
protected:
    void SetUp() override
    {
        // Each entry pairs a screen's full frame with the part left for windows. Placement is
        // expected to use the second: on the right screen that is 860 high, not 900.
        screens.displays = {
            {QRect(0, 0, 1000, 800), QRect(0, 30, 1000, 770)},
            {QRect(1000, 0, 1200, 900), QRect(1000, 0, 1200, 860)},
        };
        start();
        _indicator = &createIndicator();
        // With the window's corner at the origin, window and screen coordinates coincide, so tests
        // can use the same numbers for the pill and the pointer until they move the window.
        host()->setGeometry(0, 0, 800, 600);
        // Destroyed before the recorded hovers, which its handler writes to, and before the base
        // fixture, because members go in reverse order of declaration and ahead of the base class.
        _appSide = std::make_unique<MethodChannel>(kIndicator, _indicator->appMessenger());
        _appSide->setMethodCallHandler([this](MethodCall call) -> QCoro::Task<QCborValue> {
            if (call.method == QLatin1String("hover")) {
                hovers.push_back(call.arguments.toBool());
            }
            co_return QCborValue(nullptr);
        });
    }

    UiInstance &indicator() { return *_indicator; }
    QWidget *host() { return _indicator->hostWindow(); }
    // Runs the call to its end before returning, so its effect on the window can be checked on the
    // next line. Only the hover reports it causes still need settle().
    QCborValue callIndicator(const QString &method, QCborValue arguments = {})
    {
        return runTask(_appSide->invokeMethod(method, std::move(arguments)));
    }
    // Hover reports travel on later turns.
    void settle() { pumpPending(); }

    std::vector<bool> hovers;

private:
    UiInstance *_indicator = nullptr;
    std::unique_ptr<MethodChannel> _appSide;
};

TEST_F(IndicatorWindowTest, BeforeAnyClickableAreaTheWholeWindowPassesClicksThroughAndNothingIsReported)
{
    EXPECT_TRUE(ignoresMouse(*host()));
    // Two opposite corners and the middle; (799, 599) is the last point inside an 800 by 600
    // window.
    for (const QPoint at : {QPoint(0, 0), QPoint(400, 300), QPoint(799, 599)}) {
        pointer.moveTo(at);
    }
    settle();
    EXPECT_TRUE(hovers.empty());
    EXPECT_TRUE(ignoresMouse(*host()));
}

TEST_F(IndicatorWindowTest, MovingInAndOutOfThePillReportsAlternatingHoverAndTakesTheMouseOnlyInside)
{
    // Starts outside the coming area, so that setting it must not produce a first report of "not
    // hovering".
    pointer.warpTo(QPoint(500, 500));
    EXPECT_TRUE(callIndicator(QStringLiteral("setClickableArea"), area(100, 50, 200, 40)).isNull());
    settle();
    EXPECT_TRUE(hovers.empty()) << "the pointer is outside";

    // The area spans x from 100 up to but not including 300, and y from 50 up to but not including
    // 90. Hence (299, 89) is in, while (300, 60) and (150, 90) are out.
    const std::pair<QPoint, bool> path[] = {
        {QPoint(150, 60), true},   // inside
        {QPoint(160, 70), true},   // still inside: nothing new
        {QPoint(300, 60), false},  // the right edge belongs to the outside
        {QPoint(299, 89), true},   // the last point inside
        {QPoint(150, 90), false},  // the bottom edge belongs to the outside
        {QPoint(100, 50), true},   // the top-left corner is inside
    };
    for (const auto &[at, inside] : path) {
        // Sent as drags rather than plain moves, so that hover is shown to follow the pointer with
        // the button held too.
        pointer.moveTo(at, PointerEventType::LeftMouseDragged);
        // Checked without settling: the flag has to change with the pointer event itself, or a
        // click right after the move would go to the wrong window.
        EXPECT_EQ(ignoresMouse(*host()), !inside) << at.x() << "," << at.y();
    }
    settle();
    // Six moves give five reports, since the second stays inside and changes nothing.
    EXPECT_EQ(hovers, (std::vector<bool>{true, false, true, false, true}));
}

TEST_F(IndicatorWindowTest, TheAreaUsesTheWindowsTopLeftOriginAndADragAreaTakesTheWholeWindow)
{
    host()->setGeometry(1000, 0, 1200, 860);
    // A pill at the very top of the window, the pointer near the top of that screen.
    pointer.warpTo(QPoint(1010, 5));
    // Setting an area judges the pointer where it already is, with no move needed. Here (1010, 5)
    // is (10, 5) in the window, inside 50 by 20; counted from the bottom edge it would be at 855
    // and miss.
    callIndicator(QStringLiteral("setClickableArea"), area(0, 0, 50, 20));
    settle();
    EXPECT_EQ(hovers, std::vector<bool>{true});

    // In the window this is (1100, 800), outside the small pill, which gives the "false" in the
    // middle of the expected list.
    pointer.moveTo(QPoint(2100, 800));
    // What the indicator sends while the pill is dragged.
    callIndicator(QStringLiteral("setClickableArea"), area(0, 0, 100000, 100000));
    settle();
    EXPECT_EQ(hovers, (std::vector<bool>{true, false, true}));
    EXPECT_FALSE(ignoresMouse(*host()));
}

TEST_F(IndicatorWindowTest, MalformedAreasAndUnknownMethodsAreNotImplementedAndKeepThePreviousArea)
{
    callIndicator(QStringLiteral("setClickableArea"), area(10, 10, 20, 20));
    // In turn: no arguments, one number too few, one too many, a string among the numbers, a
    // boolean among them, and a map in place of the array.
    const QCborValue malformed[] = {
        QCborValue(),
        QCborArray{1.0, 2.0, 3.0},
        QCborArray{1.0, 2.0, 3.0, 4.0, 5.0},
        QCborArray{1.0, 2.0, QStringLiteral("3"), 4.0},
        QCborArray{1.0, 2.0, true, 4.0},
        QCborMap{{QStringLiteral("left"), 1.0}},
    };
    for (const QCborValue &arguments : malformed) {
        EXPECT_TRUE(notImplemented([&] { callIndicator(QStringLiteral("setClickableArea"), arguments); }))
            << arguments.toDiagnosticNotation().toStdString();
    }
    // The area in force is still the first one.
    pointer.moveTo(QPoint(15, 15));
    // (15, 15) lies in the first area, which spans 10 to 30 both ways; had a rejected call cleared
    // the area, the window would still pass clicks through.
    EXPECT_FALSE(ignoresMouse(*host()));
    EXPECT_TRUE(notImplemented([&] { callIndicator(QStringLiteral("hide")); }));
    // Whole numbers count as well.
    EXPECT_TRUE(callIndicator(QStringLiteral("setClickableArea"), QCborArray{0, 0, 5, 5}).isNull());
}

TEST_F(IndicatorWindowTest, AClickOnThePillHandsActivationBackToTheApplicationTheUserWasIn)
{
    // Qt gives a widget its window handle only once the native window exists, and the mouse-ups
    // below are matched against that handle.
    host()->show();
    QWindow *own = host()->windowHandle();
    ASSERT_NE(own, nullptr);
    callIndicator(QStringLiteral("setClickableArea"), area(100, 100, 50, 50));
    const RunningApplication self = workspace.currentApplication();

    // No other application was active yet: nothing to hand back to.
    pointer.moveTo(QPoint(120, 120));
    // The pointer is over the pill at this activation, so the only thing lacking for a hand-back
    // is an earlier application.
    workspace.bringToFront(self);
    pointer.sendLocal({PointerEventType::LeftMouseUp, own});
    EXPECT_TRUE(workspace.activated.empty());

    // The editor was active, then the click on the pill activated this application.
    workspace.bringToFront(kEditor);
    workspace.bringToFront(self);
    // A release with no window of ours must also leave the pending hand-back in place, as the next
    // release on the indicator still uses it.
    pointer.sendLocal({PointerEventType::LeftMouseUp, nullptr});
    EXPECT_TRUE(workspace.activated.empty()) << "a mouse-up outside the indicator window";
    pointer.sendLocal({PointerEventType::LeftMouseUp, own});
    EXPECT_EQ(workspace.activated, std::vector<RunningApplication>{kEditor});
    pointer.sendLocal({PointerEventType::LeftMouseUp, own});
    EXPECT_EQ(workspace.activated.size(), 1u) << "the activation is consumed by one click";

    // This application became active while the pointer was elsewhere: no hand-back.
    workspace.bringToFront(kEditor);
    // Still within the window but off the pill, which spans 100 to 150 both ways. What counts is
    // where the pointer is when the activation arrives, not when the click does.
    pointer.moveTo(QPoint(700, 500));
    workspace.bringToFront(self);
    workspace.sendAnonymousActivation();
    pointer.moveTo(QPoint(120, 120));
    pointer.sendLocal({PointerEventType::LeftMouseUp, own});
    EXPECT_EQ(workspace.activated.size(), 1u) << "only the earlier hand-back";
}

TEST_F(IndicatorWindowTest, WithoutAGlobalMonitorThePointerStateFollowsTheRemainingTriggers)
{
    // A new window built while the system refuses global monitors.
    pointer.refuseGlobalMonitors = true;
    UiInstance &second = createIndicator();
    second.hostWindow()->setGeometry(0, 0, 800, 600);
    MethodChannel appSide(kIndicator, second.appMessenger());
    pointer.warpTo(QPoint(500, 500));
    runTask(appSide.invokeMethod(QStringLiteral("setClickableArea"), area(0, 0, 100, 100)));

    pointer.moveTo(QPoint(50, 50));
    EXPECT_TRUE(ignoresMouse(*second.hostWindow())) << "moves elsewhere go unseen";
    // The event is given no position and no window, so the indicator has to look up where the
    // pointer is now, (50, 50), and finds it inside the area.
    pointer.sendLocal({PointerEventType::MouseMoved, nullptr});
    EXPECT_FALSE(ignoresMouse(*second.hostWindow()));
}

TEST_F(IndicatorWindowTest, ShowingInactiveStylesShowsAndPlacesTheWindowTheSameEachTime)
{
    workspace.frontmost = kEditor;
    workspace.windows = {{kEditor.pid, 0, QRectF(1200, 100, 400, 300)}};
    // The second round repeats the call on a window already shown, which must leave flags,
    // attribute and geometry as they were.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(callIndicator(QStringLiteral("showInactive")).isNull()) << round;
        EXPECT_TRUE(host()->isVisible());
        const Qt::WindowFlags flags = host()->windowFlags();
        for (const Qt::WindowType flag : {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::WindowDoesNotAcceptFocus,
                                          Qt::WindowTransparentForInput, Qt::X11BypassWindowManagerHint}) {
            EXPECT_TRUE(flags.testFlag(flag)) << round << " flag " << int(flag);
        }
        // Compared through the mask because Qt's window types share bits: testing for Qt::Tool
        // alone would also accept Qt::SplashScreen, which contains them all.
        EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
        EXPECT_TRUE(host()->testAttribute(Qt::WA_TranslucentBackground));
        // Placed on the screen of the editor's window.
        EXPECT_EQ(host()->geometry(), QRect(1000, 0, 1200, 860)) << round;
    }
}

// This application's activation and the window's exposure reach the indicator
// instance, which looks again whether it is seen; so does showing the window.
TEST_F(IndicatorWindowTest, ActivationAndExposureChangesArePassedOnToTheInstance)
{
    std::vector<VisibilityNotification> heard;
    std::vector<bool> visible;
    QObject::connect(&indicator(), &UiInstance::visibilityNotified, [&](VisibilityNotification n) { heard.push_back(n); });
    QObject::connect(&indicator(), &UiInstance::visibilityChanged, [&](bool v) { visible.push_back(v); });
    using N = VisibilityNotification;

    workspace.bringToFront(kEditor);
    // Bringing the same application forward again is no change, so three calls yield two
    // notifications.
    workspace.bringToFront(kEditor);
    workspace.bringToFront({kOwnPid, QStringLiteral("quorvane")});
    EXPECT_EQ(heard, (std::vector<N>{N::applicationDidResignActive, N::applicationWillBecomeActive}));
    EXPECT_TRUE(visible.empty()) << "the window is not shown yet";

    heard.clear();
    callIndicator(QStringLiteral("showInactive"));
    // Exposure is reported through the event loop, so visibility has to be waited for rather than
    // read straight after the call.
    ASSERT_TRUE(pumpUntil([&] { return indicator().isVisible(); }));
    // Only presence is checked here, since showing may raise further notifications, in an order
    // this test leaves open.
    EXPECT_NE(std::find(heard.begin(), heard.end(), N::applicationOcclusionChanged), heard.end());
    EXPECT_NE(std::find(heard.begin(), heard.end(), N::windowOcclusionChanged), heard.end());
    EXPECT_EQ(visible, std::vector<bool>{true});

    heard.clear();
    host()->hide();
    ASSERT_TRUE(pumpUntil([&] { return !indicator().isVisible(); }));
    EXPECT_EQ(heard, std::vector<N>{N::windowOcclusionChanged});
    // This list is not cleared between the steps, so it holds the whole history: shown once, then
    // hidden once.
    EXPECT_EQ(visible, (std::vector<bool>{true, false}));
}

TEST_F(IndicatorWindowTest, CallsForAWindowThatIsGoneAnswerWindowUnavailable)
{
    // Only the widget goes; the instance and the channel stay, so calls still get an answer. The
    // host pointer must not be used after this.
    delete host();
    const auto error = errorOf([&] { callIndicator(QStringLiteral("showInactive")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, QStringLiteral("window-unavailable"));
    EXPECT_EQ(error->message, QStringLiteral("Indicator window is unavailable."));
    EXPECT_TRUE(error->details.isNull());
    // The area has nothing left to act on, yet is accepted.
    EXPECT_TRUE(callIndicator(QStringLiteral("setClickableArea"), area(0, 0, 1, 1)).isNull());
}

TEST_F(IndicatorWindowTest, PlacementFollowsTheFrontmostApplicationWithinOneTick)
{
    host()->setGeometry(QRect(0, 30, 1000, 770));
    pointer.warpTo(QPoint(1500, 400));

    // This application in front: the indicator stays, wherever the pointer is.
    clock.advance(500ms);
    EXPECT_EQ(host()->geometry(), QRect(0, 30, 1000, 770));

    workspace.frontmost = kEditor;
    workspace.windows = {{kEditor.pid, 0, QRectF(1100, 100, 600, 400)}};
    clock.advance(499ms);
    EXPECT_EQ(host()->geometry(), QRect(0, 30, 1000, 770)) << "not before the tick";
    clock.advance(1ms);
    EXPECT_EQ(host()->geometry(), QRect(1000, 0, 1200, 860));

    // The editor's window moves to the left screen without any activation, so only the periodic
    // look can notice it.
    workspace.windows = {{kEditor.pid, 0, QRectF(100, 100, 600, 400)}};
    clock.advance(500ms);
    EXPECT_EQ(host()->geometry(), QRect(0, 30, 1000, 770));
}

TEST_F(IndicatorWindowTest, TheFocusedScreenFallsBackToThePointerThenToTheMainScreen)
{
    // Copies, because the loop below replaces the list of displays, in the last case with an empty
    // one.
    const ScreenInfo left = screens.displays[0];
    const ScreenInfo right = screens.displays[1];
    struct Case {
        const char *name;
        std::optional<RunningApplication> frontmost;
        std::vector<WindowInfo> windows;
        QPoint pointerAt;
        std::vector<ScreenInfo> displays;
        std::optional<int> mainIndex;
        std::optional<ScreenInfo> expected;
    };
    const std::vector<ScreenInfo> both = {left, right};
    // Cases choose the main screen and pointer so that each fallback shows. With a front window at
    // x -5000, on no screen, the pointer at (10, 10) gives left, not the second window's right.
    // The pointer also beats main screen 1, which wins only once the pointer is at (-50, -50).
    const Case cases[] = {
        {"front window on the right", kEditor, {{kEditor.pid, 0, QRectF(1200, 50, 100, 100)}}, QPoint(10, 10), both, 0, right},
        {"other owners and layers are skipped", kEditor,
         {{1, 0, QRectF(10, 10, 10, 10)}, {kEditor.pid, 25, QRectF(10, 10, 10, 10)}, {kEditor.pid, 0, QRectF(1200, 50, 100, 100)}},
         QPoint(10, 10), both, 0, right},
        {"only the first ordinary window counts", kEditor,
         {{kEditor.pid, 0, QRectF(-5000, 0, 10, 10)}, {kEditor.pid, 0, QRectF(1200, 50, 100, 100)}}, QPoint(10, 10), both, 0,
         left},
        {"a window without bounds", kEditor, {{kEditor.pid, 0, std::nullopt}}, QPoint(1500, 10), both, 0, right},
        {"no frontmost application", std::nullopt, {{kEditor.pid, 0, QRectF(10, 10, 10, 10)}}, QPoint(1500, 10), both, 0, right},
        {"no ordinary window", kEditor, {}, QPoint(10, 10), both, 1, left},
        {"the pointer outside every screen", kEditor, {}, QPoint(-50, -50), both, 1, right},
        {"the right edge belongs to the next screen", std::nullopt, {}, QPoint(1000, 10), both, 0, right},
        {"no screens", kEditor, {}, QPoint(10, 10), {}, 0, std::nullopt},
    };
    for (const Case &c : cases) {
        // Every input is set anew for each case, so none inherits from the one before and the
        // order of the rows does not matter.
        workspace.frontmost = c.frontmost;
        workspace.windows = c.windows;
        pointer.warpTo(c.pointerAt);
        screens.displays = c.displays;
        screens.mainIndex = c.mainIndex;
        // Asks the placement rule directly, with no tick and no window to move, and compares the
        // whole screen record. With no displays the answer is empty, even though the main index is
        // 0.
        EXPECT_EQ(IndicatorPlacement::focusedScreen(workspace, screens, pointer), c.expected) << c.name;
    }
}

} // namespace

// The pointer's global monitors on a real X server (the private Xvfb of this test
// program): moves come from the server, so nothing polls while the pointer rests.

#include "apps/desktop/native/test/x_test_pointer.h"
#include "platform/pointer/real/qt_pointer.h"
#include "runtime/async/fake_clock.h"
#include "testkit/testkit.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

namespace {

using namespace qv;

TEST(PointerMotionOnX11, GlobalMonitorsHearTheServersMovesWithoutATimer)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        QV_SKIP_MISSING() << "no X server (Xvfb) to run on";
    }
    XTestPointer server;
    ASSERT_TRUE(server.usable()) << "the X server has no test extension";
    server.moveTo(QPoint(10, 10));

    FakeClock clock;
    platform::QtPointer pointer(clock);
    int moves = 0;
    auto stream = pointer.globalMonitor(platform::PointerEventType::MouseMoved);
    ASSERT_TRUE(stream);
    auto subscription = stream->listen([&moves](const platform::PointerEvent &event) {
        EXPECT_EQ(event.window, nullptr);
        ++moves;
    });
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the pointer is polled";

    server.moveTo(QPoint(300, 200));
    ASSERT_TRUE(test::pumpUntil([&] { return moves >= 1; })) << "the move was not reported";
    EXPECT_EQ(pointer.location(), QPoint(300, 200));

    // Once nobody listens, moves are no longer asked for.
    subscription.cancel();
    const int heard = moves;
    server.moveTo(QPoint(40, 40));
    server.moveTo(QPoint(500, 400));
    test::pumpPending(20);
    EXPECT_EQ(moves, heard);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

} // namespace

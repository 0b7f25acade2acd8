#include "platform/pointer/real/qt_pointer.h"
#include "runtime/async/fake_clock.h"

#include <QCoreApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using qv::platform::PointerEvent;
using qv::platform::PointerEventType;
using qv::platform::QtPointer;

TEST(QtPointer, GlobalMonitorsReportEachChangeOfPositionOnceAndStopWithTheirListeners)
{
    qv::FakeClock clock;
    QtPointer pointer(clock, 20ms);
    QCursor::setPos(5, 5);
    std::vector<PointerEvent> events;
    auto stream = pointer.globalMonitor(PointerEventType::MouseMoved | PointerEventType::LeftMouseDragged);
    ASSERT_TRUE(stream);
    auto subscription = stream->listen([&](const PointerEvent &e) { events.push_back(e); });

    clock.advance(20ms);
    EXPECT_TRUE(events.empty()) << "the pointer has not moved";

    QCursor::setPos(40, 30);
    EXPECT_EQ(pointer.location(), QPoint(40, 30));
    clock.advance(20ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, PointerEventType::MouseMoved);
    EXPECT_EQ(events[0].window, nullptr);
    clock.advance(100ms);
    EXPECT_EQ(events.size(), 1u);

    subscription.cancel();
    QCursor::setPos(80, 60);
    clock.advance(20ms);
    EXPECT_EQ(events.size(), 1u);
}

TEST(QtPointer, LocalMonitorsSeeTheTypesTheyAskForWithTheirWindow)
{
    qv::FakeClock clock;
    QtPointer pointer(clock);
    QWindow window;
    std::vector<PointerEvent> events;
    auto stream = pointer.localMonitor(PointerEventType::LeftMouseUp | PointerEventType::MouseMoved);
    ASSERT_TRUE(stream);
    auto subscription = stream->listen([&](const PointerEvent &e) { events.push_back(e); });

    const QPointF at(3, 4);
    QMouseEvent move(QEvent::MouseMove, at, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QMouseEvent drag(QEvent::MouseMove, at, at, at, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent leftUp(QEvent::MouseButtonRelease, at, at, at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QMouseEvent rightUp(QEvent::MouseButtonRelease, at, at, at, Qt::RightButton, Qt::NoButton, Qt::NoModifier);
    for (QMouseEvent *event : {&move, &drag, &leftUp, &rightUp}) {
        QCoreApplication::sendEvent(&window, event);
    }

    // The drag was not asked for; the right button is no left-mouse-up.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, PointerEventType::MouseMoved);
    EXPECT_EQ(events[1].type, PointerEventType::LeftMouseUp);
    EXPECT_EQ(events[0].window, &window);
    EXPECT_EQ(events[1].window, &window);
}

} // namespace

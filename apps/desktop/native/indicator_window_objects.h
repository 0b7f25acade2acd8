#pragma once

#include "apps/desktop/native/native_platform.h"
#include "platform/pointer/pointer.h"
#include "platform/screens/screens.h"
#include "platform/workspace/workspace.h"
#include "runtime/async/clock.h"
#include "runtime/channels/method_channel.h"
#include "runtime/instance/ui_instance.h"

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <optional>
#include <vector>

namespace qv {

class IndicatorWindowShape;
class UiInstance;

// The channel "quorvane/indicator_window" of one instance; lives as long as the instance.
class IndicatorWindowChannel : public QObject {
    Q_OBJECT
public:
    explicit IndicatorWindowChannel(UiInstance &instance);

    MethodChannel &channel() { return _channel; }
    // Tells the app whether the pointer is over the pill; nothing is awaited.
    void sendHover(bool inside);

private:
    MethodChannel _channel;
};

// Passes the application's activation changes and the indicator window's exposure
// changes on to the indicator instance, which then looks again whether it is seen.
// Linux has no occlusion state of a whole application, so only the window's counts.
class IndicatorWindowLifecycle : public QObject {
public:
    IndicatorWindowLifecycle(UiInstance &controller, QWidget *window, platform::Workspace &workspace);

    void forwardVisibility(VisibilityNotification notification);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The window's native half comes and goes with the widget's flags.
    void watchNativeWindow();

    QPointer<UiInstance> _controller;
    QPointer<QWidget> _window;
    QPointer<QWindow> _watched;
    bool _exposed = false;
    StreamSubscription _activation;
};

// Half-open on the right and at the bottom, like the window system's own point test;
// an empty rectangle contains nothing.
bool rectContains(const QRectF &rect, const QPointF &point);

// The indicator window covers the user's screen but lets every click outside the pill
// through to the applications below. The window takes the mouse only while the pointer
// is inside the clickable area, and a click on the pill hands activation back to the
// application the user was in.
class IndicatorPointer {
public:
    IndicatorPointer(QWidget *window, IndicatorWindowChannel *channel, platform::Pointer &pointer,
                     platform::Workspace &workspace, const platform::Screens &screens);

    void setClickableArea(const QRectF &area);
    QRectF clickableArea() const { return _clickableArea; }
    bool hovering() const { return _hovering; }

    void update();
    void handle(const platform::PointerEvent &event);
    void appActivated(const platform::ApplicationActivation &activation);

private:
    QRectF _clickableArea;
    QPointer<QWidget> _window;
    QPointer<IndicatorWindowChannel> _channel;
    QPointer<IndicatorWindowShape> _shape;
    std::vector<StreamSubscription> _monitors;
    bool _hovering = false;
    std::optional<platform::RunningApplication> _previousApp;
    bool _activatedByClick = false;
    StreamSubscription _activations;
    platform::Pointer &_pointer;
    platform::Workspace &_workspace;
    const platform::Screens &_screens;
};

// Keeps the indicator window on the screen the user works on, checked twice a second.
class IndicatorPlacement {
public:
    IndicatorPlacement(QWidget *window, const NativePlatform &platform);

    bool hasWindow() const { return !_window.isNull(); }

    // The screen of the frontmost application's front window, else the one under the
    // pointer, else the main one. The window list, the displays and the pointer all
    // speak the window system's pixels.
    static std::optional<platform::ScreenInfo> focusedScreen(const platform::Workspace &workspace,
                                                            const platform::Screens &screens,
                                                            const platform::Pointer &pointer);
    std::optional<platform::ScreenInfo> focusedScreen() const;
    // Gives the window the visible frame of focusedScreen() unless it has it already.
    void moveToFocusedScreen();

private:
    void tick();

    QPointer<QWidget> _window;
    const platform::Workspace &_workspace;
    const platform::Screens &_screens;
    const platform::Pointer &_pointer;
    Timer _timer;
};

// Whether the window lets the mouse through to whatever lies below it.
void setIgnoresMouseEvents(QWidget &window, bool ignore);

} // namespace qv

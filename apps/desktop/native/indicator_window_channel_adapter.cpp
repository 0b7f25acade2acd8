#include "indicator_window_channel_adapter.h"

#include "apps/desktop/native/indicator_window_objects.h"
#include "apps/desktop/native/indicator_window_shape.h"
#include "runtime/async/spawn.h"
#include "runtime/instance/runtime.h"
#include "runtime/instance/ui_instance.h"

#include <QCborArray>
#include <QEvent>
#include <QWindow>

#include <chrono>
#include <cstdio>

namespace qv {

namespace {

using platform::PointerEvent;
using platform::PointerEventType;

constexpr auto kPlacementPeriod = std::chrono::milliseconds(500);

PlatformException windowUnavailable()
{
    return PlatformException(QStringLiteral("window-unavailable"), QStringLiteral("Indicator window is unavailable."),
                             QCborValue(nullptr));
}

// Exactly four numbers: left, top, width, height.
std::optional<QRectF> clickableAreaFrom(const QCborValue &arguments)
{
    if (!arguments.isArray()) {
        return std::nullopt;
    }
    const QCborArray values = arguments.toArray();
    if (values.size() != 4) {
        return std::nullopt;
    }
    double numbers[4];
    for (qsizetype i = 0; i < 4; ++i) {
        const QCborValue value = values.at(i);
        if (value.isDouble()) {
            numbers[i] = value.toDouble();
        } else if (value.isInteger()) {
            numbers[i] = static_cast<double>(value.toInteger());
        } else {
            return std::nullopt;
        }
    }
    return QRectF(numbers[0], numbers[1], numbers[2], numbers[3]);
}

// Frameless, transparent, above ordinary windows, out of the task bar and the window
// switcher, and shown without taking the focus from the application the user is in.
// On X11 the window manager leaves it alone altogether: a manager that frames it would
// put a frame the size of the screen in front of every other window.
void showInactive(QWidget &window, IndicatorPlacement *placement)
{
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
        | Qt::X11BypassWindowManagerHint;
    flags.setFlag(Qt::WindowTransparentForInput, window.windowFlags().testFlag(Qt::WindowTransparentForInput));
    if (window.windowFlags() != flags) {
        window.setWindowFlags(flags);
    }
    const bool placed = placement && placement->hasWindow();
    if (placed) {
        // Made first, so that the frame is set in the window system's pixels.
        window.winId();
        placement->moveToFocusedScreen();
    }
    window.setAttribute(Qt::WA_TranslucentBackground);
    window.setAttribute(Qt::WA_ShowWithoutActivating);
    IndicatorWindowShape *shape = IndicatorWindowShape::of(window);
    if (shape) {
        shape->apply();
    }
    window.show();
    window.raise();
    if (placed) {
        // Showing a window gives it the size its widget kept, in points; on a scaled
        // display they round to other pixels than the screen's.
        placement->moveToFocusedScreen();
    }
    // The native window's: the widget hears of a new frame only once the window system
    // has confirmed it.
    const QRect frame = window.windowHandle() ? window.windowHandle()->geometry() : window.geometry();
    std::fprintf(stderr, "[quorvane] IndicatorWindow: shown frame=(%d, %d, %d, %d)\n", frame.x(), frame.y(), frame.width(),
                 frame.height());
    std::fflush(stderr);
}

QCoro::Task<QCborValue> answer(MethodCall call, QPointer<UiInstance> instance,
                               std::weak_ptr<IndicatorWindowChannelAdapter::Link> link, QString channel)
{
    if (!instance) {
        throw windowUnavailable();
    }
    const auto alive = link.lock();
    IndicatorWindowChannelAdapter *adapter = alive ? alive->adapter : nullptr;
    if (call.method == QLatin1String("setClickableArea")) {
        const std::optional<QRectF> area = clickableAreaFrom(call.arguments);
        if (!area) {
            throw MethodNotImplemented(channel, call.method);
        }
        if (adapter && adapter->pointer()) {
            adapter->pointer()->setClickableArea(*area);
        }
        co_return QCborValue(nullptr);
    }
    if (call.method == QLatin1String("showInactive")) {
        QWidget *window = instance->hostWindow();
        if (!window) {
            throw windowUnavailable();
        }
        showInactive(*window, adapter ? adapter->placement() : nullptr);
        // The instance looks again whether it is seen.
        instance->handleVisibilityNotification(VisibilityNotification::applicationOcclusionChanged);
        co_return QCborValue(nullptr);
    }
    throw MethodNotImplemented(channel, call.method);
}

QCoro::Task<void> hover(QPointer<IndicatorWindowChannel> owner, bool inside)
{
    if (!owner) {
        co_return;
    }
    try {
        co_await owner->channel().invokeMethod(QStringLiteral("hover"), inside);
    } catch (const MissingHandler &) {
        // The indicator's UI does not listen (yet): the report has no one to reach.
    } catch (const MethodNotImplemented &) {
    }
}

} // namespace

void equipWindow(UiInstance &instance, const std::weak_ptr<IndicatorWindowChannelAdapter::Link> &link,
                 const NativePlatform &platform, const PluginRegistrations &plugins)
{
    registerGeneratedPlugins(instance, plugins);
    QWidget *window = instance.hostWindow();
    if (window) {
        // Only the pill is drawn; the rest of the window shows what lies below.
        window->setAttribute(Qt::WA_TranslucentBackground);
        window->setAutoFillBackground(false);
        if (auto alive = link.lock()) {
            alive->adapter->_lifecycle = std::make_unique<IndicatorWindowLifecycle>(instance, window, platform.workspace);
        }
    }
    auto *channel = new IndicatorWindowChannel(instance);
    if (window) {
        if (auto alive = link.lock()) {
            IndicatorWindowChannelAdapter &adapter = *alive->adapter;
            IndicatorWindowShape::attach(*window, platform.clock);
            adapter._pointer =
                std::make_unique<IndicatorPointer>(window, channel, platform.pointer, platform.workspace, platform.screens);
            adapter._placement = std::make_unique<IndicatorPlacement>(window, platform);
        }
    }
    channel->channel().setMethodCallHandler(
        [instance = QPointer<UiInstance>(&instance), link, name = channel->channel().name()](MethodCall call) {
            return answer(std::move(call), instance, link, name);
        });
}

IndicatorWindowChannelAdapter::IndicatorWindowChannelAdapter(Runtime &runtime, NativePlatform platform, PluginRegistrations plugins)
    : _link(std::make_shared<Link>(Link{this}))
{
    runtime.setWindowCreatedHook([link = std::weak_ptr<Link>(_link), platform, plugins = std::move(plugins)](UiInstance &instance) {
        equipWindow(instance, link, platform, plugins);
    });
}

IndicatorWindowChannelAdapter::~IndicatorWindowChannelAdapter() = default;

IndicatorWindowChannel::IndicatorWindowChannel(UiInstance &instance)
    : QObject(&instance)
    , _channel(QStringLiteral("quorvane/indicator_window"), instance.hostMessenger())
{
}

void IndicatorWindowChannel::sendHover(bool inside)
{
    spawn(hover(this, inside), {}, QStringLiteral("IndicatorWindow"));
}

IndicatorWindowLifecycle::IndicatorWindowLifecycle(UiInstance &controller, QWidget *window, platform::Workspace &workspace)
    : _controller(&controller)
    , _window(window)
{
    _activation = workspace.ownActivation().listen([this](bool active) {
        forwardVisibility(active ? VisibilityNotification::applicationWillBecomeActive
                                 : VisibilityNotification::applicationDidResignActive);
    });
    window->installEventFilter(this);
    watchNativeWindow();
}

void IndicatorWindowLifecycle::forwardVisibility(VisibilityNotification notification)
{
    if (_controller) {
        _controller->handleVisibilityNotification(notification);
    }
}

void IndicatorWindowLifecycle::watchNativeWindow()
{
    QWindow *handle = _window ? _window->windowHandle() : nullptr;
    if (handle == _watched) {
        return;
    }
    if (_watched) {
        _watched->removeEventFilter(this);
    }
    _watched = handle;
    _exposed = handle && handle->isExposed();
    if (handle) {
        handle->installEventFilter(this);
    }
}

bool IndicatorWindowLifecycle::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _window && (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show)) {
        watchNativeWindow();
    } else if (watched == _watched && event->type() == QEvent::Expose) {
        // The window has taken its new state before the event is sent.
        const bool exposed = _watched->isExposed();
        if (exposed != _exposed) {
            _exposed = exposed;
            forwardVisibility(VisibilityNotification::windowOcclusionChanged);
        }
    }
    return QObject::eventFilter(watched, event);
}

bool rectContains(const QRectF &rect, const QPointF &point)
{
    const QRectF r = rect.normalized();
    return point.x() >= r.left() && point.x() < r.right() && point.y() >= r.top() && point.y() < r.bottom();
}

void setIgnoresMouseEvents(QWidget &window, bool ignore)
{
    Qt::WindowFlags flags = window.windowFlags();
    if (flags.testFlag(Qt::WindowTransparentForInput) == ignore) {
        return;
    }
    flags.setFlag(Qt::WindowTransparentForInput, ignore);
    // Straight to the native window: changing a widget's flags would hide and re-create it.
    window.overrideWindowFlags(flags);
    if (QWindow *handle = window.windowHandle()) {
        handle->setFlags(flags);
    }
}

IndicatorPointer::IndicatorPointer(QWidget *window, IndicatorWindowChannel *channel, platform::Pointer &pointer,
                                   platform::Workspace &workspace, const platform::Screens &screens)
    : _window(window)
    , _channel(channel)
    , _pointer(pointer)
    , _workspace(workspace)
    , _screens(screens)
{
    // Where the window system has input regions, only the clickable area takes the
    // mouse, whatever the pointer did last; elsewhere the window takes it all or nothing.
    _shape = IndicatorWindowShape::of(*window);
    if (!_shape) {
        setIgnoresMouseEvents(*window, true);
    }
    window->setMouseTracking(true);
    if (auto global = _pointer.globalMonitor(PointerEventType::MouseMoved | PointerEventType::LeftMouseDragged)) {
        _monitors.push_back(global->listen([this](const PointerEvent &) { update(); }));
    }
    if (auto local = _pointer.localMonitor(PointerEventType::LeftMouseUp | PointerEventType::MouseMoved
                                           | PointerEventType::LeftMouseDragged)) {
        _monitors.push_back(local->listen([this](const PointerEvent &event) { handle(event); }));
    }
    _activations = _workspace.activations().listen(
        [this](const platform::ApplicationActivation &activation) { appActivated(activation); });
}

void IndicatorPointer::setClickableArea(const QRectF &area)
{
    _clickableArea = area;
    if (_shape) {
        _shape->setClickableArea(area);
    }
    update();
}

void IndicatorPointer::update()
{
    if (!_window) {
        return;
    }
    // The pointer is in the displays' pixels, the clickable area in the window's points.
    QPointF local;
    if (const QWindow *handle = _window->windowHandle()) {
        local = _screens.toWindow(*handle, _pointer.location());
    } else {
        local = _window->mapFromGlobal(QPointF(_pointer.location()));
    }
    const bool inside = rectContains(_clickableArea, local);
    if (inside == _hovering) {
        return;
    }
    _hovering = inside;
    if (!_shape) {
        setIgnoresMouseEvents(*_window, !inside);
    }
    if (_channel) {
        _channel->sendHover(inside);
    }
}

void IndicatorPointer::handle(const PointerEvent &event)
{
    const QWindow *own = _window ? _window->windowHandle() : nullptr;
    const bool inThisWindow = _window ? (own && event.window == own) : event.window == nullptr;
    if (event.type == PointerEventType::LeftMouseUp && inThisWindow && _activatedByClick) {
        // The click on the pill made this application active; give the focus back.
        _activatedByClick = false;
        if (_previousApp) {
            _workspace.activate(*_previousApp);
        }
    }
    update();
}

void IndicatorPointer::appActivated(const platform::ApplicationActivation &activation)
{
    if (!activation.application) {
        return;
    }
    if (*activation.application == _workspace.currentApplication()) {
        _activatedByClick = _hovering;
    } else {
        _previousApp = activation.application;
    }
}

IndicatorPlacement::IndicatorPlacement(QWidget *window, const NativePlatform &platform)
    : _window(window)
    , _workspace(platform.workspace)
    , _screens(platform.screens)
    , _pointer(platform.pointer)
    , _timer(platform.clock.periodic(kPlacementPeriod, [this] { tick(); }))
{
}

void IndicatorPlacement::tick()
{
    // The window manager does not keep a window it leaves alone above the others; where
    // the window system does not report restacking, the tick looks.
    if (_window) {
        if (IndicatorWindowShape *shape = IndicatorWindowShape::of(*_window); shape && !shape->keepsItselfAbove()) {
            shape->keepAbove();
        }
    }
    // While the user works in this application the indicator stays where it is.
    if (_workspace.frontmostApplication() == _workspace.currentApplication()) {
        return;
    }
    moveToFocusedScreen();
}

void IndicatorPlacement::moveToFocusedScreen()
{
    if (!_window) {
        return;
    }
    const std::optional<platform::ScreenInfo> screen = focusedScreen();
    if (!screen) {
        return;
    }
    // Compared and moved in the displays' pixels: Qt's points round differently on
    // each display of a mixed-density desktop.
    QWindow *handle = _window->windowHandle();
    if (!handle) {
        // Not made yet: the widget keeps the frame until showInactive makes it and
        // places it again.
        if (screen->visibleFrame != _window->geometry()) {
            _window->setGeometry(screen->visibleFrame);
        }
    } else if (screen->visibleFrame != _screens.frameOf(*handle)) {
        _screens.setFrame(*handle, screen->visibleFrame);
    }
}

std::optional<platform::ScreenInfo> IndicatorPlacement::focusedScreen() const
{
    return focusedScreen(_workspace, _screens, _pointer);
}

std::optional<platform::ScreenInfo> IndicatorPlacement::focusedScreen(const platform::Workspace &workspace,
                                                                      const platform::Screens &screens,
                                                                      const platform::Pointer &pointer)
{
    const std::optional<platform::RunningApplication> frontmost = workspace.frontmostApplication();
    const std::vector<platform::ScreenInfo> all = screens.screens();
    if (frontmost && !all.empty()) {
        // Only the application's front ordinary window counts.
        for (const platform::WindowInfo &window : workspace.onScreenWindows()) {
            if (window.ownerPid != frontmost->pid || window.layer != 0) {
                continue;
            }
            if (window.bounds) {
                const QPointF centre = window.bounds->center();
                for (const platform::ScreenInfo &screen : all) {
                    if (rectContains(QRectF(screen.frame), centre)) {
                        return screen;
                    }
                }
            }
            break;
        }
    }
    const QPointF location(pointer.location());
    for (const platform::ScreenInfo &screen : all) {
        if (rectContains(QRectF(screen.frame), location)) {
            return screen;
        }
    }
    return screens.mainScreen();
}

} // namespace qv

#include "apps/desktop/features/dictation_indicator_window/dictation_indicator_window_service.h"

#include "runtime/instance/ui_instance.h"

#include <QCborArray>
#include <QWidget>

namespace qv {

DictationIndicatorWindowService::DictationIndicatorWindowService(UiInstance &instance, StreamController<bool> hovered)
    : _instance(&instance)
    , _channel(QStringLiteral("quorvane/indicator_window"), instance.appMessenger())
    , _hovered(std::move(hovered))
{
}

QCoro::Task<void> DictationIndicatorWindowService::initialize()
{
    QWidget *window = _instance ? _instance->hostWindow() : nullptr;
    if (!window) {
        co_return;
    }
    window->setWindowState(Qt::WindowNoState);
    window->resize(kInitialSize);
    window->setWindowTitle(QStringLiteral("Quorvane dictation indicator"));
    window->setAttribute(Qt::WA_TranslucentBackground);
    window->setAutoFillBackground(false);
    // The native host may already let the mouse through; that flag stays its own.
    Qt::WindowFlags flags = window->windowFlags();
    flags |= Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint;
    if (flags != window->windowFlags()) {
        window->setWindowFlags(flags);
    }
    // Not resizable means no resize handles, which a frameless window has none of; a
    // fixed size would keep the native host from spreading it over the screen.
    co_return;
}

void DictationIndicatorWindowService::listen()
{
    _channel.setMethodCallHandler([this](MethodCall call) { return handle(std::move(call)); });
}

QCoro::Task<QCborValue> DictationIndicatorWindowService::handle(MethodCall call)
{
    if (call.method == QLatin1StringView("hover")) {
        if (!call.arguments.isBool()) {
            throw PlatformException(QStringLiteral("invalid-arguments"), QStringLiteral("Expected a boolean value."));
        }
        _hovered.add(call.arguments.toBool());
    }
    co_return QCborValue(nullptr);
}

QCoro::Task<void> DictationIndicatorWindowService::show()
{
    co_await _channel.invokeMethod(QStringLiteral("showInactive"));
}

QCoro::Task<void> DictationIndicatorWindowService::setClickableArea(QRectF area)
{
    QCborArray values{area.left(), area.top(), area.width(), area.height()};
    co_await _channel.invokeMethod(QStringLiteral("setClickableArea"), std::move(values));
}

} // namespace qv

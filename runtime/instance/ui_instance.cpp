#include "ui_instance.h"

#include <QLayout>
#include <QVBoxLayout>
#include <QWindow>

namespace qv {

UiInstance::UiInstance(Runtime &runtime, int windowId, QString windowArgument, QWidget *hostWindow)
    : _runtime(runtime)
    , _windowId(windowId)
    , _windowArgument(std::move(windowArgument))
    , _hostWindow(hostWindow)
    , _plugins(std::make_unique<PluginRegistry>(*this))
{
    BinaryMessenger::link(_appMessenger, _hostMessenger);
}

UiInstance::~UiInstance()
{
    // The root view goes first: its widgets may read the app's state while they are
    // torn down. Then the app's state: it may still hold channels on the messengers.
    delete _rootView.data();
    _state.reset();
    _plugins.reset();
}

void UiInstance::setRootView(QWidget *view)
{
    if (!_hostWindow) {
        return;
    }
    QLayout *layout = _hostWindow->layout();
    if (!layout) {
        layout = new QVBoxLayout(_hostWindow);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    if (_rootView) {
        layout->removeWidget(_rootView);
        delete _rootView;
    }
    _rootView = view;
    if (view) {
        layout->addWidget(view);
    }
    Q_EMIT rootViewChanged(view);
}

void UiInstance::setState(std::unique_ptr<InstanceState> state)
{
    _state = std::move(state);
}

void UiInstance::setErrorReporter(std::weak_ptr<ErrorReporter> reporter)
{
    // Failures of the channels' own unawaited work go to the same place.
    _appMessenger.setErrorReporter(reporter);
    _hostMessenger.setErrorReporter(reporter);
    _windowInbox.setErrorReporter(reporter);
    _errorReporter = std::move(reporter);
}

void UiInstance::handleVisibilityNotification(VisibilityNotification notification)
{
    Q_EMIT visibilityNotified(notification);
    const QWindow *window = _hostWindow ? _hostWindow->windowHandle() : nullptr;
    const bool visible = _hostWindow && _hostWindow->isVisible() && window && window->isExposed();
    if (visible != _visible) {
        _visible = visible;
        Q_EMIT visibilityChanged(visible);
    }
}

} // namespace qv

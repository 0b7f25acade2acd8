#pragma once

#include "runtime/channels/binary_messenger.h"
#include "runtime/core/error_reporter.h"
#include "runtime/instance/plugin_registry.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

namespace qv {

class Runtime;

// What the native host passes on to an instance about the application's and its
// window's visibility; each makes the instance look again whether it is seen.
enum class VisibilityNotification {
    applicationWillBecomeActive,
    applicationDidResignActive,
    applicationOcclusionChanged,
    windowOcclusionChanged,
};

// State the app keeps for one instance (its per-instance context); owned by the instance.
class InstanceState {
public:
    virtual ~InstanceState() = default;
};

// One UI instance: a window argument, a messenger pair between the app and the native
// host, an inbox for messages from other instances, plugins, and the native window that
// hosts the app's root view. All instances run on the one GUI thread; an instance never
// touches another instance's objects, only channels.
class UiInstance : public QObject {
    Q_OBJECT
public:
    UiInstance(Runtime &runtime, int windowId, QString windowArgument, QWidget *hostWindow);
    ~UiInstance() override;

    Runtime &runtime() const { return _runtime; }
    int windowId() const { return _windowId; }
    const QString &windowArgument() const { return _windowArgument; }

    // The app's end and the native host's end of this instance's channels.
    BinaryMessenger &appMessenger() { return _appMessenger; }
    BinaryMessenger &hostMessenger() { return _hostMessenger; }
    // Where window channels of other instances deliver their calls.
    BinaryMessenger &windowInbox() { return _windowInbox; }

    PluginRegistry &plugins() { return *_plugins; }

    // Places the app's root view into the native window; the window takes ownership.
    void setRootView(QWidget *view);
    QWidget *rootView() const { return _rootView; }
    QWidget *hostWindow() const { return _hostWindow; }

    // The app's state lives as long as the instance, and longer than its root view:
    // on close the root view goes first, so widgets may read the state while they go.
    void setState(std::unique_ptr<InstanceState> state);
    InstanceState *state() const { return _state.get(); }

    // Where this instance's handled failures go (its channels' among them). Held
    // weakly: the app's state owns the reporter.
    void setErrorReporter(std::weak_ptr<ErrorReporter> reporter);
    std::weak_ptr<ErrorReporter> errorReporter() const { return _errorReporter; }

    // The host's visibility notifications: whether the host window is shown and
    // exposed is taken anew, and a change is announced.
    void handleVisibilityNotification(VisibilityNotification notification);
    // As of the last notification.
    bool isVisible() const { return _visible; }

signals:
    void rootViewChanged(QWidget *view);
    void visibilityNotified(qv::VisibilityNotification notification);
    void visibilityChanged(bool visible);

private:
    Runtime &_runtime;
    int _windowId;
    QString _windowArgument;
    QPointer<QWidget> _hostWindow;
    QPointer<QWidget> _rootView;
    BinaryMessenger _appMessenger;
    BinaryMessenger _hostMessenger;
    BinaryMessenger _windowInbox;
    std::unique_ptr<PluginRegistry> _plugins;
    std::unique_ptr<InstanceState> _state;
    std::weak_ptr<ErrorReporter> _errorReporter;
    bool _visible = false;
};

} // namespace qv

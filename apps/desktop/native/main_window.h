#pragma once

#include "apps/desktop/native/generated_plugin_registrant.h"
#include "apps/desktop/native/native_platform.h"
#include "runtime/async/clock.h"
#include "runtime/async/stream.h"

#include <QMainWindow>

#include <memory>

namespace qv {

class DictationShortcutChannelAdapter;
class IndicatorWindowChannelAdapter;
class LaunchAtStartupChannelAdapter;
class PermissionsChannelAdapter;
class PushToTalkHold;
class SessionPermissionChecks;
class Runtime;
class TextInsertionChannelAdapter;
class UiInstance;

// The native window that hosts the main UI instance, owns the native channel
// adapters of that instance and lives as long as the process. Closing it ends the
// process; hiding it (to the tray) does not, and neither does closing any other window.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // How long after the accessibility bus announced a focus its window is looked at.
    static constexpr std::chrono::milliseconds kFocusSettle{200};

    MainWindow(NativePlatform platform, PluginRegistrations plugins, QWidget *parent = nullptr);
    ~MainWindow() override;

    // The widget the main instance's root view is placed in.
    QWidget *viewHost() const { return _viewHost; }

    // Starts the main UI instance in this window, registers the plugins on it, creates
    // its channels and has every further window equipped as it is created.
    UiInstance &setUpMainInstance(Runtime &runtime);

    // Shows the window again, restored when minimised and hidden or not, and makes it
    // the active one: what reopening the application does.
    void reopen();

protected:
    // A close that reaches the window itself (the app hides the window on the user's
    // close button before it gets here) ends the application.
    void closeEvent(QCloseEvent *event) override;

private:
    QWidget *_viewHost;
    NativePlatform _platform;
    PluginRegistrations _plugins;

    std::unique_ptr<PushToTalkHold> _hold;
    // A Wayland session's own permissions; none elsewhere.
    std::unique_ptr<SessionPermissionChecks> _sessionPermissions;
    std::unique_ptr<PermissionsChannelAdapter> _permissionsAdapter;
    std::unique_ptr<LaunchAtStartupChannelAdapter> _launchAtStartupAdapter;
    std::unique_ptr<DictationShortcutChannelAdapter> _shortcutAdapter;
    std::unique_ptr<TextInsertionChannelAdapter> _textInsertionAdapter;
    std::unique_ptr<IndicatorWindowChannelAdapter> _indicatorWindowAdapter;
    // On a Wayland session: which application's window takes the focus.
    StreamSubscription _focusedApplications;
    Timer _focusSettle;
};

} // namespace qv

/*
 * Builds the main window's contents around a running UI instance: the instance's view goes into a
 * plain host widget, and the native channel adapters are then attached to its messenger. One
 * set-up call does the wiring, because each adapter takes references or raw pointers to the
 * platform facilities and to helpers this window owns. On a Wayland session it also puts
 * session-specific permission checks in front of the platform's own and feeds settled focus
 * changes to the shortcut adapter. Reopening and closing act on the window itself, and closing
 * leads to the application's quit.
 */
#include "main_window.h"

#include "apps/desktop/native/dictation_shortcut_channel_adapter.h"
#include "apps/desktop/native/indicator_window_channel_adapter.h"
#include "apps/desktop/native/launch_at_startup_channel_adapter.h"
#include "apps/desktop/native/permissions_channel_adapter.h"
#include "apps/desktop/native/push_to_talk_hold.h"
#include "apps/desktop/native/session_permission_checks.h"
#include "apps/desktop/native/text_insertion_channel_adapter.h"
#include "platform/accessibility/accessibility.h"
#include "platform/workspace/workspace.h"
#include "runtime/instance/runtime.h"
#include "runtime/instance/ui_instance.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusConnectionInterface>

namespace qv {

MainWindow::MainWindow(NativePlatform platform, PluginRegistrations plugins, QWidget *parent)
    : QMainWindow(parent)
    , _viewHost(new QWidget(this))
    , _platform(platform)
    , _plugins(std::move(plugins))
{
    setObjectName(QStringLiteral("MainWindow"));
    _viewHost->setObjectName(QStringLiteral("MainViewHost"));
    setCentralWidget(_viewHost);
    resize(1000, 700);
}

MainWindow::~MainWindow() = default;

// The steps depend on each other: the instance must run before plugins and channels can use it,
// and the helpers must exist before the adapters that receive their raw pointers. The runtime is
// also handed to the indicator adapter.
UiInstance &MainWindow::setUpMainInstance(Runtime &runtime)
{
    // Windows come and go (the indicator, this one hidden to the tray); only closing
    // this window ends the process.
    QApplication::setQuitOnLastWindowClosed(false);

    UiInstance &main = runtime.startMainInstance(_viewHost);
    registerGeneratedPlugins(main, _plugins);

    // The channels of the main instance only.
    BinaryMessenger &messenger = main.hostMessenger();
    platform::PermissionChecks *permissions = &_platform.permissions;
    // On a Wayland session the permissions channel answers from the session checks; elsewhere the
    // pointer keeps the platform's own and the session pointer passed on below stays null.
    if (_platform.waylandSession) {
        _sessionPermissions = std::make_unique<SessionPermissionChecks>(
            _platform.pushToTalkSources, _platform.pasteRoutes, [] {
                // An address in the environment is enough for a yes; unset and empty both fall
                // through to asking the session bus.
                if (!qEnvironmentVariableIsEmpty("AT_SPI_BUS_ADDRESS")) {
                    return true;
                }
                const QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
                // The interface is null when there is no session bus connection, which counts as
                // no accessibility bus.
                return bus && bus->isServiceRegistered(QStringLiteral("org.a11y.Bus")).value();
            });
        permissions = _sessionPermissions.get();
    }
    _permissionsAdapter = std::make_unique<PermissionsChannelAdapter>(messenger, *permissions, _platform.waylandSession,
                                                                      _sessionPermissions.get());
    _launchAtStartupAdapter = std::make_unique<LaunchAtStartupChannelAdapter>(messenger, _platform.loginItem);
    // One hold is shared by the shortcut and text insertion adapters, so both judge a press by the
    // same state. It is declared before them in the class and therefore destroyed after them.
    _hold = std::make_unique<PushToTalkHold>(_platform.clock);
    _shortcutAdapter = std::make_unique<DictationShortcutChannelAdapter>(messenger, _platform.keyboard,
                                                                         _platform.permissions, _platform.log, _hold.get(),
                                                                         _platform.pushToTalkSources, _sessionPermissions.get(),
                                                                         _platform.keyboardDevices);
    _textInsertionAdapter = std::make_unique<TextInsertionChannelAdapter>(
        messenger,
        TextInsertionFacilities{_platform.workspace, _platform.accessibility, _platform.pasteboard,
                                _platform.primarySelection, _platform.keyboard, _platform.clock, _platform.log,
                                _hold.get(), _platform.pasteRoutes, _platform.waylandSession},
        this);

    if (_platform.waylandSession) {
        // No stream means no focus reports, and the rest of the set-up goes on without them.
        if (auto focused = _platform.accessibility.focusedApplications()) {
            _focusedApplications = focused->listen([this](const qint64 &pid) {
                // The accessibility bus may announce the focus before X has moved its own:
                // whether an X window has it is looked at once both have settled.
                _focusSettle = _platform.clock.oneShot(kFocusSettle, [this, pid] {
                    // The process id is the one announced 200 ms earlier, while the front window
                    // is read now.
                    _shortcutAdapter->applicationFocused(pid, _platform.workspace.frontWindow().has_value());
                });
            });
        }
    }

    // From now on every created window gets the plugins and the indicator channel.
    _indicatorWindowAdapter = std::make_unique<IndicatorWindowChannelAdapter>(runtime, _platform, _plugins);

    setWindowTitle(QStringLiteral("quorvane"));
    return main;
}

void MainWindow::reopen()
{
    if (isMinimized()) {
        // Clears the minimised bit alone, so a maximised window comes back maximised.
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
    show();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    event->accept();
    // Needed explicitly, since set-up turned off quitting with the last window.
    QCoreApplication::quit();
}

} // namespace qv

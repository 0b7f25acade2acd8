/*
 * Answers questions about the session from an X11 window system object where one could be set up,
 * and from Qt's application state otherwise. The constructor decides this once; a null
 * _windowSystem afterwards sends the queries to their fallbacks. Activations merge two sources,
 * split by process id: focus moves for other processes, Qt's state changes for this one.
 */
#include "qt_workspace.h"

#ifdef QUORVANE_HAVE_X11_WORKSPACE
#include "platform/workspace/real/x11_window_system.h"
#endif

#include <QCoreApplication>
#include <QGuiApplication>

namespace qv::platform {

#ifndef QUORVANE_HAVE_X11_WORKSPACE
// The unique_ptr member needs a complete type where it is destroyed, even in a build without X11.
class X11WindowSystem {};
#endif

QtWorkspace::QtWorkspace(QObject *parent)
    : QObject(parent)
    , _active(QGuiApplication::applicationState() == Qt::ApplicationActive)
{
#ifdef QUORVANE_HAVE_X11_WORKSPACE
    // Only the X server Qt itself shows this application's windows on.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        auto windowSystem = std::make_unique<X11WindowSystem>(_processes);
        if (windowSystem->usable()) {
            _windowSystem = std::move(windowSystem);
            // This application's own turns come from Qt below.
            _frontChanges = _windowSystem->frontApplicationChanges().listen(
                [this](const std::optional<RunningApplication> &application) {
                    // No application in front adds nothing; our own pid would be announced twice.
                    if (application && application->pid != QCoreApplication::applicationPid()) {
                        _activations.add({application});
                    }
                });
        }
    }
#endif
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        const bool active = state == Qt::ApplicationActive;
        // A step between two states that are both not active, such as inactive to hidden, adds
        // nothing here.
        if (active != _active) {
            _active = active;
            _ownActivation.add(active);
        }
        if (active) {
            _activations.add({currentApplication()});
        }
    });
}

// Members go in reverse order, so _frontChanges is destroyed before the window system it listens
// to.
QtWorkspace::~QtWorkspace() = default;

RunningApplication QtWorkspace::currentApplication() const
{
    return {QCoreApplication::applicationPid(), QCoreApplication::applicationName()};
}

std::optional<FrontWindow> QtWorkspace::frontWindow() const
{
#ifdef QUORVANE_HAVE_X11_WORKSPACE
    if (_windowSystem) {
        return _windowSystem->frontWindow();
    }
#endif
    return std::nullopt;
}

void QtWorkspace::primarySelectionIsCurrent(const FrontWindow &window, std::function<void(bool)> done)
{
#ifdef QUORVANE_HAVE_X11_WORKSPACE
    if (_windowSystem) {
        // The answer may come within this call or later, once the selection's owner replies or its
        // time limit runs out.
        _windowSystem->primarySelectionIsCurrent(window.id, std::move(done));
        // Falling through would call the moved-from `done`.
        return;
    }
#else
    Q_UNUSED(window);
#endif
    done(false);
}

std::vector<WindowInfo> QtWorkspace::onScreenWindows() const
{
#ifdef QUORVANE_HAVE_X11_WORKSPACE
    if (_windowSystem) {
        return _windowSystem->onScreenWindows();
    }
#endif
    return {};
}

void QtWorkspace::activate(const RunningApplication &application)
{
#ifdef QUORVANE_HAVE_X11_WORKSPACE
    if (_windowSystem) {
        // Picks the topmost listed window of that process; with none, nothing happens.
        _windowSystem->activate(application.pid);
    }
#else
    Q_UNUSED(application);
#endif
}

std::optional<RunningApplication> QtWorkspace::frontmostApplication() const
{
    // A front window can lack an application, for instance when it gives no process id or belongs
    // to another machine.
    if (const auto window = frontWindow(); window && window->application) {
        return window->application;
    }
    // The window system cannot name it: Qt still knows whether it is this application.
    if (QGuiApplication::applicationState() == Qt::ApplicationActive) {
        return currentApplication();
    }
    return std::nullopt;
}

} // namespace qv::platform

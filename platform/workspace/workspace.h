#pragma once

#include "runtime/async/stream.h"

#include <QRectF>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace qv::platform {

// A running application, known by its process id.
struct RunningApplication {
    qint64 pid = 0;
    QString name;

    friend bool operator==(const RunningApplication &a, const RunningApplication &b) { return a.pid == b.pid; }
};

// One on-screen window of the window list, in global coordinates (origin top-left).
// Layer 0 holds ordinary application windows; bounds may be unknown.
struct WindowInfo {
    qint64 ownerPid = 0;
    int layer = 0;
    std::optional<QRectF> bounds;
};

// The window that has the keyboard focus, as the window system describes it.
struct FrontWindow {
    // The window system's name of the window (0 where it has none).
    quint64 id = 0;
    // Its class (WM_CLASS on X11): the instance name and the class name.
    QString instanceName;
    QString className;
    // The application behind it: none when the window does not name its process, or
    // names one of another machine. Its name is the process's name.
    std::optional<RunningApplication> application;
    // The file that process runs; empty when unknown.
    QString executable;
};

// An application became the active one; the notification may not name it.
struct ApplicationActivation {
    std::optional<RunningApplication> application;
};

// The applications of the session: which one is in front, their windows, and
// activation changes.
class Workspace {
public:
    virtual ~Workspace() = default;

    virtual RunningApplication currentApplication() const = 0;
    // None when no application is in front.
    virtual std::optional<RunningApplication> frontmostApplication() const = 0;
    // The window with the keyboard focus; none where the window system does not say.
    virtual std::optional<FrontWindow> frontWindow() const { return std::nullopt; }
    // Calls `done` once, at once or on a later turn, with whether the application of
    // `window` holds the selection a middle click pastes (X's PRIMARY) and took it since
    // the user's last key press or click into the window up to this call, by its own word
    // on when (or the window system's, where it gives none): what the user selected there
    // and has not moved on from. Applications keep holding it long after what they showed
    // selected is gone. False where the window system cannot tell.
    virtual void primarySelectionIsCurrent(const FrontWindow &window, std::function<void(bool)> done)
    {
        Q_UNUSED(window);
        done(false);
    }
    // On-screen windows only, front to back, desktop elements left out.
    virtual std::vector<WindowInfo> onScreenWindows() const = 0;
    // Brings `application` to the front (no options).
    virtual void activate(const RunningApplication &application) = 0;
    // Broadcast, delivered as the change happens.
    virtual Stream<ApplicationActivation> activations() const = 0;
    // This application's own turns: true as it becomes the active application, false
    // as it stops being it. Broadcast, delivered as the change happens.
    virtual Stream<bool> ownActivation() const = 0;
};

} // namespace qv::platform

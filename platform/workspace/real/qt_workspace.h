#pragma once

#include "platform/process_info/real/proc_process_info.h"
#include "platform/workspace/workspace.h"

#include <QObject>

#include <memory>

namespace qv::platform {

class X11WindowSystem;

// The session as Qt and, on X11, the window system tell it: the front application is
// the one behind the focused window (this application's own windows included), the
// window list is the window manager's, another application is activated through it, and
// its activations are the focus moving to it; this application's own activation comes
// from Qt. Without X11 only this application is known: in front is this application or
// nobody known, the window list is empty, and activating another application does
// nothing.
class QtWorkspace final : public QObject, public Workspace {
    Q_OBJECT
public:
    explicit QtWorkspace(QObject *parent = nullptr);
    ~QtWorkspace() override;

    RunningApplication currentApplication() const override;
    std::optional<RunningApplication> frontmostApplication() const override;
    std::optional<FrontWindow> frontWindow() const override;
    void primarySelectionIsCurrent(const FrontWindow &window, std::function<void(bool)> done) override;
    std::vector<WindowInfo> onScreenWindows() const override;
    void activate(const RunningApplication &application) override;
    Stream<ApplicationActivation> activations() const override { return _activations.stream(); }
    Stream<bool> ownActivation() const override { return _ownActivation.stream(); }

private:
    StreamController<ApplicationActivation> _activations = StreamController<ApplicationActivation>::broadcast();
    StreamController<bool> _ownActivation = StreamController<bool>::broadcast();
    bool _active = false;
    ProcProcessInfo _processes;
    std::unique_ptr<X11WindowSystem> _windowSystem;
    StreamSubscription _frontChanges;
};

} // namespace qv::platform

#pragma once

#include "platform/workspace/workspace.h"

namespace qv::platform {

// A scripted session: tests put applications in front, lay out their windows and
// read which applications were asked to activate.
class SimWorkspace final : public Workspace {
public:
    explicit SimWorkspace(RunningApplication self);

    std::optional<RunningApplication> frontmost;
    // What the window system says of the focused window; none: it says nothing.
    std::optional<FrontWindow> window;
    // Whether the focused window's application holds a selection the user made last.
    bool currentPrimarySelection = false;
    std::vector<WindowInfo> windows;
    std::vector<RunningApplication> activated;

    // Makes `application` frontmost and tells the listeners (this application's own
    // listeners when it becomes or stops being the frontmost one).
    void bringToFront(const RunningApplication &application);
    // An activation notification that names no application.
    void sendAnonymousActivation();

    RunningApplication currentApplication() const override { return _self; }
    std::optional<RunningApplication> frontmostApplication() const override { return frontmost; }
    std::optional<FrontWindow> frontWindow() const override { return window; }
    void primarySelectionIsCurrent(const FrontWindow &, std::function<void(bool)> done) override
    {
        done(currentPrimarySelection);
    }
    std::vector<WindowInfo> onScreenWindows() const override { return windows; }
    void activate(const RunningApplication &application) override;
    Stream<ApplicationActivation> activations() const override { return _activations.stream(); }
    Stream<bool> ownActivation() const override { return _ownActivation.stream(); }

private:
    RunningApplication _self;
    StreamController<ApplicationActivation> _activations = StreamController<ApplicationActivation>::broadcast();
    StreamController<bool> _ownActivation = StreamController<bool>::broadcast();
};

} // namespace qv::platform

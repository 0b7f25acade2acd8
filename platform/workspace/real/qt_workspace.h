#pragma once

#include "platform/workspace/workspace.h"

#include <QObject>

namespace qv::platform {

// What Qt can tell about the session: whether this application is the active one.
// Other applications, their windows and their activation are out of its reach: in
// front is this application or nobody known, the window list is empty, and asking
// another application to activate does nothing.
class QtWorkspace final : public QObject, public Workspace {
    Q_OBJECT
public:
    explicit QtWorkspace(QObject *parent = nullptr);

    RunningApplication currentApplication() const override;
    std::optional<RunningApplication> frontmostApplication() const override;
    std::vector<WindowInfo> onScreenWindows() const override { return {}; }
    void activate(const RunningApplication &) override {}
    Stream<ApplicationActivation> activations() const override { return _activations.stream(); }
    Stream<bool> ownActivation() const override { return _ownActivation.stream(); }

private:
    StreamController<ApplicationActivation> _activations = StreamController<ApplicationActivation>::broadcast();
    StreamController<bool> _ownActivation = StreamController<bool>::broadcast();
    bool _active = false;
};

} // namespace qv::platform

#include "sim_workspace.h"

namespace qv::platform {

SimWorkspace::SimWorkspace(RunningApplication self)
    : frontmost(self)
    , _self(std::move(self))
{
}

void SimWorkspace::bringToFront(const RunningApplication &application)
{
    const bool wasActive = frontmost == _self;
    const bool active = application == _self;
    if (active && !wasActive) {
        _ownActivation.add(true);
    }
    frontmost = application;
    if (wasActive && !active) {
        _ownActivation.add(false);
    }
    _activations.add({application});
}

void SimWorkspace::sendAnonymousActivation()
{
    _activations.add({});
}

void SimWorkspace::activate(const RunningApplication &application)
{
    activated.push_back(application);
    bringToFront(application);
}

} // namespace qv::platform

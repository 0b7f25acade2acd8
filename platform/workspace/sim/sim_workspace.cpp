#include "sim_workspace.h"

namespace qv::platform {

SimWorkspace::SimWorkspace(RunningApplication self)
    : frontmost(self)
    , _self(std::move(self))
{
}

void SimWorkspace::bringToFront(const RunningApplication &application)
{
    frontmost = application;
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

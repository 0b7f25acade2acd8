#include "platform/process_info/sim/simulated_process_info.h"

namespace qv::platform {

SimulatedProcessInfo::SimulatedProcessInfo(std::int32_t currentProcessIdentifier) : _current(currentProcessIdentifier) {}

void SimulatedProcessInfo::setProcess(std::int32_t processIdentifier, Process process)
{
    const std::lock_guard guard(_lock);
    _processes.insert(processIdentifier, std::move(process));
}

void SimulatedProcessInfo::removeProcess(std::int32_t processIdentifier)
{
    const std::lock_guard guard(_lock);
    _processes.remove(processIdentifier);
}

void SimulatedProcessInfo::setCurrentProcessIdentifier(std::int32_t processIdentifier)
{
    const std::lock_guard guard(_lock);
    _current = processIdentifier;
}

std::int32_t SimulatedProcessInfo::currentProcessIdentifier() const
{
    const std::lock_guard guard(_lock);
    return _current;
}

std::optional<SimulatedProcessInfo::Process> SimulatedProcessInfo::find(std::int32_t processIdentifier) const
{
    const std::lock_guard guard(_lock);
    const auto found = _processes.constFind(processIdentifier);
    if (found == _processes.constEnd()) {
        return std::nullopt;
    }
    return *found;
}

std::optional<ProcessStartTime> SimulatedProcessInfo::startTime(std::int32_t processIdentifier) const
{
    const auto process = find(processIdentifier);
    return process ? process->startTime : std::nullopt;
}

std::optional<QString> SimulatedProcessInfo::executablePath(std::int32_t processIdentifier) const
{
    const auto process = find(processIdentifier);
    return process ? process->executablePath : std::nullopt;
}

std::optional<QString> SimulatedProcessInfo::name(std::int32_t processIdentifier) const
{
    const auto process = find(processIdentifier);
    return process ? process->name : std::nullopt;
}

std::optional<ProcessExecutableIdentity> SimulatedProcessInfo::executableIdentity(std::int32_t processIdentifier) const
{
    const auto process = find(processIdentifier);
    return process ? process->executableIdentity : std::nullopt;
}

} // namespace qv::platform

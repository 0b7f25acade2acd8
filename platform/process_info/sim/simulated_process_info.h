#pragma once

#include "platform/process_info/process_info.h"

#include <QMap>

#include <mutex>

namespace qv::platform {

// A table of processes that a test fills; a process it does not list does not exist.
class SimulatedProcessInfo final : public ProcessInfo {
public:
    struct Process {
        std::optional<ProcessStartTime> startTime;
        std::optional<QString> executablePath;
        std::optional<QString> name;
        std::optional<ProcessExecutableIdentity> executableIdentity;
    };

    explicit SimulatedProcessInfo(std::int32_t currentProcessIdentifier = 4242);

    void setProcess(std::int32_t processIdentifier, Process process);
    void removeProcess(std::int32_t processIdentifier);
    void setCurrentProcessIdentifier(std::int32_t processIdentifier);

    std::int32_t currentProcessIdentifier() const override;
    std::optional<ProcessStartTime> startTime(std::int32_t processIdentifier) const override;
    std::optional<QString> executablePath(std::int32_t processIdentifier) const override;
    std::optional<QString> name(std::int32_t processIdentifier) const override;
    std::optional<ProcessExecutableIdentity> executableIdentity(std::int32_t processIdentifier) const override;

private:
    std::optional<Process> find(std::int32_t processIdentifier) const;

    mutable std::mutex _lock;
    std::int32_t _current;
    QMap<std::int32_t, Process> _processes;
};

} // namespace qv::platform

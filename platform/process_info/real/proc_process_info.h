#pragma once

#include "platform/process_info/process_info.h"

namespace qv::platform {

// Process facts from /proc: the start time from the process's "stat" record and the
// boot time, the executable from its "exe" link.
class ProcProcessInfo final : public ProcessInfo {
public:
    std::int32_t currentProcessIdentifier() const override;
    std::optional<ProcessStartTime> startTime(std::int32_t processIdentifier) const override;
    std::optional<QString> executablePath(std::int32_t processIdentifier) const override;
    std::optional<QString> name(std::int32_t processIdentifier) const override;
    std::optional<ProcessExecutableIdentity> executableIdentity(std::int32_t processIdentifier) const override;
};

} // namespace qv::platform

#pragma once

#include "platform/diagnostics/diagnostic_log.h"

namespace qv::platform {

// The process's standard error, where the host's other diagnostic lines go too.
class StderrDiagnosticLog final : public DiagnosticLog {
public:
    void write(const QString &line) override;
};

} // namespace qv::platform

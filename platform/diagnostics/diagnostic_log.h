#pragma once

#include <QString>

namespace qv::platform {

// Where the host's diagnostic lines go. A line names its area ("[quorvane] Shortcut: ...")
// and never carries what the user typed or dictated.
class DiagnosticLog {
public:
    virtual ~DiagnosticLog() = default;
    virtual void write(const QString &line) = 0;
};

} // namespace qv::platform

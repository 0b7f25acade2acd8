#pragma once

#include "platform/diagnostics/diagnostic_log.h"

#include <QStringList>

namespace qv::platform {

// Keeps the lines for tests to read.
class RecordedDiagnosticLog final : public DiagnosticLog {
public:
    QStringList lines;
    void write(const QString &line) override { lines.append(line); }
};

} // namespace qv::platform

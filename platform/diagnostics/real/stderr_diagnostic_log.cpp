#include "stderr_diagnostic_log.h"

#include <cstdio>

namespace qv::platform {

void StderrDiagnosticLog::write(const QString &line)
{
    const QByteArray bytes = line.toUtf8();
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
}

} // namespace qv::platform

#include "runtime_diagnostics.h"

#include "packages/updrover/shared/redaction.h"

namespace qv::updroverkit {

using updrover::shared::enumName;

QString RuntimeDiagnosticEntry::redactedLogLine() const
{
    QString line = _timestamp + u' ' + enumName(_level) + u' ' + enumName(_stage) + QStringLiteral(": ")
        + redactRuntimeDiagnosticText(_message);
    if (_errorDescription) {
        line += QStringLiteral(" Error: ") + redactRuntimeDiagnosticText(*_errorDescription);
    }
    return line;
}

QStringList RuntimeDiagnosticsRecorder::redactedLogLines() const
{
    QStringList lines;
    for (const auto &entry : _log.entries()) {
        lines.append(entry.redactedLogLine());
    }
    return lines;
}

QString redactRuntimeDiagnosticText(const QString &text)
{
    // Compiled on first use (thread-safe static initialisation) and never changed, so
    // any thread may match against it.
    static const updrover::shared::SecretRedactor redactor(updrover::shared::AuthorizationAnchor::endOfText);
    return redactor.redact(text);
}

} // namespace qv::updroverkit

#pragma once

#include "packages/updrover/shared/diagnostic_ring.h"
#include "packages/updrover/shared/enum_text.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace qv::updroverkit {

enum class RuntimeDiagnosticLevel { info, warning, error };

// Unlike the app's log, descriptor comes before policy here.
enum class RuntimeDiagnosticStage { check, descriptor, policy, download, verify, stage, install, cleanup };

} // namespace qv::updroverkit

template <>
struct qv::updrover::shared::EnumNames<qv::updroverkit::RuntimeDiagnosticLevel> {
    static constexpr std::string_view typeName = "RuntimeDiagnosticLevel";
    static constexpr std::array<std::string_view, 3> names{"info", "warning", "error"};
};

template <>
struct qv::updrover::shared::EnumNames<qv::updroverkit::RuntimeDiagnosticStage> {
    static constexpr std::string_view typeName = "RuntimeDiagnosticStage";
    static constexpr std::array<std::string_view, 8> names{"check", "descriptor", "policy", "download",
                                                            "verify", "stage", "install", "cleanup"};
};

namespace qv::updroverkit {

// One step of the native update client, as recorded.
class RuntimeDiagnosticEntry {
public:
    RuntimeDiagnosticEntry(QString timestamp, RuntimeDiagnosticStage stage, RuntimeDiagnosticLevel level, QString message,
                           std::optional<QString> errorDescription)
        : _timestamp(std::move(timestamp)),
          _stage(stage),
          _level(level),
          _message(std::move(message)),
          _errorDescription(std::move(errorDescription))
    {
    }

    // Made by the caller; never redacted.
    const QString &timestamp() const { return _timestamp; }
    RuntimeDiagnosticStage stage() const { return _stage; }
    RuntimeDiagnosticLevel level() const { return _level; }
    const QString &message() const { return _message; }
    const std::optional<QString> &errorDescription() const { return _errorDescription; }

    // "{timestamp} {level} {stage}: {message}" and " Error: {description}" when there is
    // one, message and description redacted; no line feed added.
    QString redactedLogLine() const;

    friend bool operator==(const RuntimeDiagnosticEntry &, const RuntimeDiagnosticEntry &) = default;

private:
    QString _timestamp;
    RuntimeDiagnosticStage _stage;
    RuntimeDiagnosticLevel _level;
    QString _message;
    std::optional<QString> _errorDescription;
};

// The native client's bounded log, a value: copying it copies the log. It has no lock;
// its owner serialises every call.
class RuntimeDiagnosticsRecorder {
public:
    static constexpr std::int64_t maximumEntries = 80;

    // A limit below 1 keeps one entry.
    explicit RuntimeDiagnosticsRecorder(std::int64_t limit = maximumEntries) : _log(limit) {}

    void record(RuntimeDiagnosticEntry entry) { _log.record(std::move(entry)); }
    void clear() { _log.clear(); }

    QList<RuntimeDiagnosticEntry> entries() const { return {_log.entries().begin(), _log.entries().end()}; }
    std::int64_t omittedEntryCount() const { return _log.droppedCount(); }
    std::int64_t limit() const { return _log.capacity(); }

    QStringList redactedLogLines() const;

private:
    updrover::shared::DiagnosticRing<RuntimeDiagnosticEntry> _log;
};

// Masks authorization header values (up to the end of the text, a line break, comma or
// semicolon) and secret assignments.
QString redactRuntimeDiagnosticText(const QString &text);

} // namespace qv::updroverkit

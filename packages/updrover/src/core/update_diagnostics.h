#pragma once

#include "packages/updrover/shared/diagnostic_ring.h"
#include "packages/updrover/shared/enum_text.h"
#include "runtime/async/clock.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

namespace qv::updrover {

enum class UpdateDiagnosticLevel { info, warning, error };

enum class UpdateDiagnosticStage { check, policy, descriptor, download, verify, stage, install, cleanup };

} // namespace qv::updrover

template <>
struct qv::updrover::shared::EnumNames<qv::updrover::UpdateDiagnosticLevel> {
    static constexpr std::string_view typeName = "UpdateDiagnosticLevel";
    static constexpr std::array<std::string_view, 3> names{"info", "warning", "error"};
};

template <>
struct qv::updrover::shared::EnumNames<qv::updrover::UpdateDiagnosticStage> {
    static constexpr std::string_view typeName = "UpdateDiagnosticStage";
    static constexpr std::array<std::string_view, 8> names{"check", "policy", "descriptor", "download",
                                                            "verify", "stage", "install", "cleanup"};
};

namespace qv::updrover {

// One line of the updater's diagnostic log.
struct UpdateDiagnosticEntry {
    Clock::TimePoint time;
    UpdateDiagnosticStage stage;
    UpdateDiagnosticLevel level;
    // Fixed English text with inserted values; redacted only when a report is rendered.
    QString message;
    // The failure behind the line, if any.
    std::exception_ptr error;
};

// What a report names besides the log; each text is left out when absent or empty.
struct UpdateReportDetails {
    std::optional<QString> appVersion;
    std::optional<QString> stagingPath;
    std::optional<QString> updateVersion;
};

// A frozen copy of the log and the failure it is about; later records do not change it.
struct UpdateProblemReport {
    Clock::TimePoint generatedAt;
    QString packageVersion;
    QString platform;
    QString channel;
    QList<UpdateDiagnosticEntry> entries;
    std::int64_t droppedEntries = 0;
    std::optional<QString> appVersion;
    std::optional<QString> updateVersion;
    std::optional<QString> stagingPath;
    std::exception_ptr error;

    // The report as text with secrets masked, lines separated by line feeds and no
    // trailing white space.
    QString toPlainText() const;
};

// The updater's bounded log: the last 80 entries and how many were dropped since the
// last clear. The controller owns one and clears it when a check starts.
class UpdateDiagnosticsRecorder {
public:
    static constexpr std::int64_t capacity = 80;

    explicit UpdateDiagnosticsRecorder(std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

    void record(UpdateDiagnosticLevel level, QString message, UpdateDiagnosticStage stage,
                std::exception_ptr error = nullptr);
    void clear();

    UpdateProblemReport buildReport(std::exception_ptr error, UpdateReportDetails details = {}) const;

    QList<UpdateDiagnosticEntry> entries() const;
    std::int64_t droppedCount() const { return _log.droppedCount(); }

private:
    std::shared_ptr<const Clock> _clock;
    shared::DiagnosticRing<UpdateDiagnosticEntry> _log{capacity};
};

// Masks authorization header values (up to each line end) and secret assignments.
QString redactUpdateDiagnosticText(const QString &text);

// The telemetry hook the controller calls at its state changes; it records nothing.
struct UpdateTelemetryEvent {};
inline void emitUpdateTelemetry() {}

} // namespace qv::updrover

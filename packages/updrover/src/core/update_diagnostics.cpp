#include "update_diagnostics.h"

#include "packages/updrover/shared/redaction.h"
#include "packages/updrover/shared/updater_identity.h"
#include "packages/updrover/src/core/update_errors.h"
#include "runtime/values/date_time.h"

namespace qv::updrover {

UpdateDiagnosticsRecorder::UpdateDiagnosticsRecorder(std::shared_ptr<const Clock> clock) : _clock(std::move(clock)) {}

void UpdateDiagnosticsRecorder::record(UpdateDiagnosticLevel level, QString message, UpdateDiagnosticStage stage,
                                       std::exception_ptr error)
{
    _log.record({_clock->now(), stage, level, std::move(message), std::move(error)});
}

void UpdateDiagnosticsRecorder::clear()
{
    _log.clear();
}

QList<UpdateDiagnosticEntry> UpdateDiagnosticsRecorder::entries() const
{
    return QList<UpdateDiagnosticEntry>(_log.entries().begin(), _log.entries().end());
}

UpdateProblemReport UpdateDiagnosticsRecorder::buildReport(std::exception_ptr error, UpdateReportDetails details) const
{
    QList<UpdateDiagnosticEntry> copy = entries();
    std::int64_t removed = 0;
    if (copy.size() > capacity) {
        removed = copy.size() - capacity;
        copy.remove(0, removed);
    }
    return {_clock->now(),
            shared::updaterVersion.toString(),
            shared::updaterPlatform.toString(),
            shared::updaterChannel.toString(),
            std::move(copy),
            _log.droppedCount() + removed,
            std::move(details.appVersion),
            std::move(details.updateVersion),
            std::move(details.stagingPath),
            std::move(error)};
}

QString UpdateProblemReport::toPlainText() const
{
    QString text;
    const auto line = [&text](const QString &content) {
        text += content;
        text += u'\n';
    };
    const auto optionalLine = [&line](const char *label, const std::optional<QString> &value) {
        if (value && !value->isEmpty()) {
            line(QLatin1StringView(label) + QStringLiteral(": ") + redactUpdateDiagnosticText(*value));
        }
    };
    line(QStringLiteral("Update Problem Report"));
    line(QStringLiteral("Generated: ") + isoUtcString(generatedAt));
    line(QStringLiteral("Package version: ") + redactUpdateDiagnosticText(packageVersion));
    line(QStringLiteral("Platform: ") + redactUpdateDiagnosticText(platform));
    line(QStringLiteral("Channel: ") + redactUpdateDiagnosticText(channel));
    optionalLine("App version", appVersion);
    optionalLine("Update version", updateVersion);
    optionalLine("Staging path", stagingPath);
    line(QStringLiteral("Failure: ") + redactUpdateDiagnosticText(describeUpdateError(error)));
    line(QString());
    line(QStringLiteral("Diagnostics:"));
    if (droppedEntries > 0) {
        line(QStringLiteral("Entries omitted: %1 older entries").arg(droppedEntries));
    }
    for (const auto &entry : entries) {
        line(QStringLiteral("[%1] %2 %3: %4")
                 .arg(isoUtcString(entry.time), shared::enumName(entry.level).toUpper(), shared::enumName(entry.stage),
                      redactUpdateDiagnosticText(entry.message)));
        if (entry.error) {
            line(QStringLiteral("  Error: ") + redactUpdateDiagnosticText(describeUpdateError(entry.error)));
        }
    }
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) {
        --end;
    }
    text.truncate(end);
    return text;
}

QString redactUpdateDiagnosticText(const QString &text)
{
    // Compiled once and never changed afterwards; matching on a const pattern is safe
    // from any thread.
    static const shared::SecretRedactor redactor(shared::AuthorizationAnchor::endOfEachLine);
    return redactor.redact(text);
}

} // namespace qv::updrover

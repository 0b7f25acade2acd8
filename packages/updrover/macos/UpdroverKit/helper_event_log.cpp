#include "helper_event_log.h"

#include "runtime/core/json.h"

#include <QSet>

namespace qv::updroverkit {

namespace shared = updrover::shared;

namespace {

QString textMember(const Json &json, const char *key)
{
    const auto found = json.is_object() ? json.find(key) : json.end();
    if (found == json.end() || !found->is_string()) {
        throw MacDiagnosticEventDecodingError(std::string("Diagnostic event has no text \"") + key + "\".");
    }
    return QString::fromStdString(found->get<std::string>());
}

} // namespace

Json MacDiagnosticEvent::toJson() const
{
    Json json = Json::object();
    json["timestamp"] = timestamp.toStdString();
    json["event"] = event.toStdString();
    return json;
}

MacDiagnosticEvent MacDiagnosticEvent::fromJson(const Json &json)
{
    return {textMember(json, "timestamp"), textMember(json, "event")};
}

HelperRecoverySummary::HelperRecoverySummary(const QStringList &events)
{
    const QSet<QString> seen(events.begin(), events.end());
    const auto logged = [&](MacHelperEvent event) { return seen.contains(shared::enumName(event)); };
    helperScheduled = logged(MacHelperEvent::helperScheduled);
    backupSucceeded = logged(MacHelperEvent::backupSuccess);
    installSucceeded = logged(MacHelperEvent::moveSuccess) && !logged(MacHelperEvent::moveFailure);
    rollbackAttempted = logged(MacHelperEvent::rollbackStart);
    backupRestored = logged(MacHelperEvent::rollbackSuccess);
    cleanupSucceeded = logged(MacHelperEvent::cleanupSuccess);
    relaunchAttempted = logged(MacHelperEvent::relaunchAttempt);
}

} // namespace qv::updroverkit

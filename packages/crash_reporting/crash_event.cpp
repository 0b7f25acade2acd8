#include "packages/crash_reporting/crash_event.h"

#include "runtime/core/json.h"
#include "runtime/values/date_time.h"

#include <QRegularExpression>
#include <QSysInfo>
#include <QUuid>

namespace qv::crash {

namespace {

const char *levelName(CrashLevel level)
{
    switch (level) {
    case CrashLevel::Debug: return "debug";
    case CrashLevel::Info: return "info";
    case CrashLevel::Warning: return "warning";
    case CrashLevel::Error: return "error";
    case CrashLevel::Fatal: return "fatal";
    }
    return "error";
}

std::string text(const QString &value)
{
    return toStd(redactSecrets(value));
}

Json framesJson(const StackTrace &trace)
{
    Json frames = Json::array();
    for (const StackFrame &frame : trace.frames()) {
        Json item = Json::object();
        if (!frame.function.isEmpty()) {
            item["function"] = toStd(frame.function);
        }
        if (!frame.filename.isEmpty()) {
            item["filename"] = toStd(frame.filename);
            item["lineno"] = frame.lineno;
        }
        if (!frame.module.isEmpty()) {
            item["package"] = toStd(frame.module);
        }
        if (frame.instructionAddress != 0) {
            item["instruction_addr"] = toStd(QStringLiteral("0x%1").arg(quint64(frame.instructionAddress), 0, 16));
        }
        item["in_app"] = frame.inApp;
        frames.push_back(std::move(item));
    }
    return frames;
}

Json sdkJson()
{
    return Json{{"name", kClientName}, {"version", kClientVersion}};
}

} // namespace

QString newEventId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

QByteArray eventPayload(const CrashEvent &event)
{
    Json payload = Json::object();
    payload["event_id"] = toStd(event.eventId);
    payload["timestamp"] = toStd(isoUtcString(event.timestamp));
    payload["platform"] = "native";
    payload["level"] = levelName(event.level);
    if (!event.environment.isEmpty()) {
        payload["environment"] = toStd(event.environment);
    }
    if (!event.release.isEmpty()) {
        payload["release"] = toStd(event.release);
    }
    if (event.message) {
        payload["message"] = Json{{"formatted", text(*event.message)}};
    }
    if (!event.exceptions.empty()) {
        Json values = Json::array();
        for (const CrashException &exception : event.exceptions) {
            Json value = Json::object();
            value["type"] = toStd(exception.type);
            value["value"] = text(exception.value);
            value["mechanism"] = Json{{"type", toStd(exception.mechanism.type)}, {"handled", exception.mechanism.handled}};
            if (!exception.stackTrace.isEmpty()) {
                value["stacktrace"] = Json{{"frames", framesJson(exception.stackTrace)}};
            }
            values.push_back(std::move(value));
        }
        payload["exception"] = Json{{"values", std::move(values)}};
    }
    if (!event.tags.empty() || event.replayId) {
        Json tags = Json::object();
        for (const auto &[key, value] : event.tags) {
            tags[toStd(key)] = text(value);
        }
        if (event.replayId) {
            tags["replay_id"] = toStd(*event.replayId);
        }
        payload["tags"] = std::move(tags);
    }
    if (event.user) {
        Json user{{"id", toStd(event.user->id)}};
        if (event.user->email) {
            user["email"] = toStd(*event.user->email);
        }
        payload["user"] = std::move(user);
    }
    payload["contexts"] = Json{{"os",
                                {{"name", toStd(QSysInfo::productType())},
                                 {"version", toStd(QSysInfo::productVersion())},
                                 {"kernel_version", toStd(QSysInfo::kernelVersion())}}}};
    if (event.replayId) {
        payload["contexts"]["replay"] = Json{{"replay_id", toStd(*event.replayId)}};
    }
    payload["sdk"] = sdkJson();
    const std::string dumped = payload.dump();
    return QByteArray::fromStdString(dumped);
}

QByteArray buildEnvelope(const CrashEvent &event, std::chrono::system_clock::time_point sentAt)
{
    const QByteArray payload = eventPayload(event);
    // The address of the service is left out of the header: the request already goes there.
    const Json header{{"event_id", toStd(event.eventId)}, {"sent_at", toStd(isoUtcString(sentAt))}, {"sdk", sdkJson()}};
    const Json item{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
    QByteArray envelope = QByteArray::fromStdString(header.dump());
    envelope += '\n';
    envelope += QByteArray::fromStdString(item.dump());
    envelope += '\n';
    envelope += payload;
    envelope += '\n';
    return envelope;
}

QString redactSecrets(const QString &text)
{
    static const QRegularExpression patterns[] = {
        // Bearer <value>
        QRegularExpression(QStringLiteral(R"((\b[Bb]earer\s+)[A-Za-z0-9._~+/=-]+)")),
        // JSON web tokens: three base64url parts, the first an encoded JSON object.
        QRegularExpression(QStringLiteral(R"(()\beyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)")),
        // Access key ids of the cloud provider.
        QRegularExpression(QStringLiteral(R"(()\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)")),
        // name=value, "name": "value" or name:value where the name says it holds a
        // secret; "token: expired" (a colon and a space in prose) is left alone.
        QRegularExpression(
            QStringLiteral(R"((\b[\w-]*(?:token|secret|password|passwd|signature|credential|authorization|api[_-]?key)[\w-]*(?:"?\s*=\s*"?|"\s*:\s*"|:(?=[^\s"])))[^\s"',;&]+)"),
            QRegularExpression::CaseInsensitiveOption),
    };
    QString result = text;
    for (const QRegularExpression &pattern : patterns) {
        result.replace(pattern, QStringLiteral("\\1<redacted>"));
    }
    return result;
}

} // namespace qv::crash

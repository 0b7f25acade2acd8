#include "tools/devcloud/telemetry_collectors.h"

#include "runtime/core/json.h"

#include <QRegularExpression>

namespace qv::devcloud {

namespace {

Json parseJson(const QByteArray &text, const char *what)
{
    Json value = Json::parse(text.cbegin(), text.cend(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        throw HttpError(400, std::string("The ") + what + " is not a JSON object.");
    }
    return value;
}

// "Sentry sentry_version=7, sentry_client=..., sentry_key=..." -> key=value pairs.
QHash<QString, QString> authFields(const QByteArray &header)
{
    QHash<QString, QString> fields;
    const QString text = QString::fromUtf8(header).trimmed();
    if (!text.startsWith(QLatin1StringView("Sentry "))) {
        return fields;
    }
    const QStringList parts = text.mid(7).split(u',');
    for (const QString &part : parts) {
        const qsizetype equals = part.indexOf(u'=');
        if (equals > 0) {
            fields.insert(part.left(equals).trimmed(), part.mid(equals + 1).trimmed());
        }
    }
    return fields;
}

} // namespace

CrashCollector::CrashCollector(DevCloudServer &server)
{
    server.addRoute("POST", QStringLiteral("/api/{project}/envelope/"),
                    [this](const HttpRequest &request) { return receive(request); });
    server.addRoute("GET", QStringLiteral("/_devcloud/crash-events"), [this](const HttpRequest &) {
        Json events = Json::array();
        for (const Envelope &envelope : _envelopes) {
            events.push_back(*envelope.event);
        }
        return HttpResponse::json(Json{{"events", std::move(events)}});
    });
}

CrashCollector::~CrashCollector() = default;

HttpResponse CrashCollector::receive(const HttpRequest &request)
{
    static const QRegularExpression projectPattern(QStringLiteral("^[0-9]+$"));
    static const QRegularExpression keyPattern(QStringLiteral("^[0-9a-f]{32}$"));
    const QString project = request.pathParameters.value(QStringLiteral("project"));
    if (!projectPattern.match(project).hasMatch()) {
        throw HttpError(404, "No project " + project.toStdString() + ".");
    }
    const QByteArray authHeader = request.header("X-Sentry-Auth");
    const QHash<QString, QString> auth = authFields(authHeader);
    const QString key = auth.value(QStringLiteral("sentry_key"));
    if (auth.value(QStringLiteral("sentry_version")) != u"7" || !keyPattern.match(key).hasMatch() ||
        auth.value(QStringLiteral("sentry_client")).isEmpty()) {
        throw HttpError(401, "The X-Sentry-Auth header is missing or malformed.");
    }
    if (auth.contains(QStringLiteral("sentry_secret"))) {
        throw HttpError(401, "A client must not send a secret key.");
    }
    if (!_acceptedKey.isEmpty() && key != _acceptedKey) {
        throw HttpError(403, "The public key is not valid for this project.");
    }

    // Envelope: header line, then items of an item-header line and a payload whose
    // length the item header gives (or up to the next line feed).
    const QByteArray &body = request.body;
    qsizetype lineEnd = body.indexOf('\n');
    if (lineEnd < 0) {
        throw HttpError(400, "The envelope has no items.");
    }
    Envelope envelope;
    envelope.projectId = project;
    envelope.publicKey = key;
    envelope.authHeader = authHeader;
    envelope.body = body;
    envelope.header = std::make_shared<Json>(parseJson(body.left(lineEnd), "envelope header"));
    qsizetype at = lineEnd + 1;
    while (at < body.size()) {
        const qsizetype itemEnd = body.indexOf('\n', at);
        const Json item = parseJson(body.mid(at, itemEnd < 0 ? -1 : itemEnd - at), "item header");
        at = itemEnd < 0 ? body.size() : itemEnd + 1;
        qsizetype length = -1;
        if (item.contains("length")) {
            if (!item["length"].is_number_unsigned()) {
                throw HttpError(400, "An item length is not a number.");
            }
            length = qsizetype(item["length"].get<std::uint64_t>());
        } else {
            const qsizetype payloadEnd = body.indexOf('\n', at);
            length = (payloadEnd < 0 ? body.size() : payloadEnd) - at;
        }
        if (at + length > body.size()) {
            throw HttpError(400, "An item is shorter than its length.");
        }
        const QByteArray payload = body.mid(at, length);
        at += length;
        if (at < body.size() && body[at] == '\n') {
            ++at;
        }
        if (item.value("type", std::string()) == "event") {
            envelope.event = std::make_shared<Json>(parseJson(payload, "event"));
        }
    }
    if (!envelope.event) {
        throw HttpError(400, "The envelope holds no event.");
    }
    const std::string id = envelope.event->value("event_id", std::string());
    _envelopes.append(std::move(envelope));
    return HttpResponse::json(Json{{"id", id}});
}

AnalyticsCollector::AnalyticsCollector(DevCloudServer &server)
{
    server.addRoute("POST", QStringLiteral("/mp/collect"), [this](const HttpRequest &request) { return receive(request); });
    server.addRoute("GET", QStringLiteral("/_devcloud/analytics-events"), [this](const HttpRequest &) {
        Json events = Json::array();
        for (const Json &event : this->events()) {
            events.push_back(event);
        }
        return HttpResponse::json(Json{{"events", std::move(events)}});
    });
}

AnalyticsCollector::~AnalyticsCollector() = default;

QList<Json> AnalyticsCollector::events() const
{
    QList<Json> events;
    for (const Batch &batch : _batches) {
        for (const Json &event : (*batch.body)["events"]) {
            events.append(event);
        }
    }
    return events;
}

HttpResponse AnalyticsCollector::receive(const HttpRequest &request)
{
    static const QRegularExpression namePattern(QStringLiteral("^[A-Za-z][A-Za-z0-9_]{0,39}$"));
    static const QRegularExpression instancePattern(QStringLiteral("^[0-9a-f]{32}$"));
    const QString appId = request.query.queryItemValue(QStringLiteral("firebase_app_id"));
    if (appId.isEmpty()) {
        throw HttpError(400, "The request names no firebase_app_id.");
    }
    Json body = parseJson(request.body, "batch");
    if (!body.contains("app_instance_id") || !body["app_instance_id"].is_string() ||
        !instancePattern.match(fromStd(body["app_instance_id"].get<std::string>())).hasMatch()) {
        throw HttpError(400, "The batch has no app_instance_id.");
    }
    if (!body.contains("events") || !body["events"].is_array() || body["events"].empty() || body["events"].size() > 25) {
        throw HttpError(400, "A batch holds 1 to 25 events.");
    }
    for (const Json &event : body["events"]) {
        if (!event.is_object() || !event.contains("name") || !event["name"].is_string() ||
            !namePattern.match(fromStd(event["name"].get<std::string>())).hasMatch()) {
            throw HttpError(400, "An event has no valid name.");
        }
        if (event.contains("params")) {
            if (!event["params"].is_object()) {
                throw HttpError(400, "Event parameters are not an object.");
            }
            for (const auto &[name, value] : event["params"].items()) {
                if (!value.is_number() && !value.is_string()) {
                    throw HttpError(400, "The parameter " + name + " is neither a number nor a text.");
                }
            }
        }
    }
    _batches.append(Batch{appId, std::make_shared<Json>(std::move(body))});
    return HttpResponse::bytes({}, "text/plain", 204);
}

} // namespace qv::devcloud

/*
 * Receives crash envelopes and analytics batches over HTTP, checks them as strictly as a test
 * needs and keeps them in memory for reading back. A POST handler validates the whole request
 * before storing it, so an HttpError thrown on the way leaves the lists unchanged. The GET routes
 * below /_devcloud return what was kept as JSON. Crash envelopes are limited by number and by
 * bytes, the oldest going first. The handlers capture `this`, so a collector must live as long as
 * the server may call its routes.
 */
#include "tools/devcloud/telemetry_collectors.h"

#include "runtime/core/json.h"
#include "tools/devcloud/server_limits.h"

#include <QRegularExpression>

namespace qv::devcloud {

namespace {

// Parses a JSON object of at most limits::kMaxJsonDepth levels; 400 otherwise.
Json parseJson(const QByteArray &text, const char *what)
{
    // Tells excessive depth apart from broken syntax. Once set, the guard rejects everything that
    // follows, so no more of the document is kept.
    bool tooDeep = false;
    const Json::parser_callback_t depthGuard = [&tooDeep](int depth, Json::parse_event_t,
                                                          Json &) {
        if (depth > limits::kMaxJsonDepth) {
            tooDeep = true;
        }
        return !tooDeep;
    };
    Json value = Json::parse(text.cbegin(), text.cend(), depthGuard, false);
    // Tested before the result, because a parse cut short by the guard may also look like
    // something that is not an object.
    if (tooDeep) {
        throw HttpError(400, std::string("The ") + what + " is nested too deeply.");
    }
    // With exceptions turned off, a syntax error arrives here as a discarded value.
    if (value.is_discarded() || !value.is_object()) {
        throw HttpError(400, std::string("The ") + what + " is not a JSON object.");
    }
    return value;
}

// "Sentry sentry_version=7, sentry_client=..., sentry_key=..." -> key=value pairs.
QHash<QString, QString> authFields(const QByteArray &header)
{
    QHash<QString, QString> fields;
    // Trimmed first, then matched against the scheme with its space. A missing header or another
    // scheme gives an empty hash, which receive answers with 401.
    const QString text = QString::fromUtf8(header).trimmed();
    if (!text.startsWith(QLatin1StringView("Sentry "))) {
        return fields;
    }
    // 7 is the length of "Sentry " with its space.
    const QStringList parts = text.mid(7).split(u',');
    for (const QString &part : parts) {
        const qsizetype equals = part.indexOf(u'=');
        // Splits at the first equals sign, so a value may contain more of them. Parts without a
        // name or without the sign are skipped, and a repeated name keeps its last value.
        if (equals > 0) {
            fields.insert(part.left(equals).trimmed(), part.mid(equals + 1).trimmed());
        }
    }
    return fields;
}

bool isEventId(const Json &value)
{
    // 32 lowercase hex digits; the dashed form of a UUID does not match.
    static const QRegularExpression idPattern(QStringLiteral("^[0-9a-f]{32}$"));
    return value.is_string() && idPattern.match(fromStd(value.get<std::string>())).hasMatch();
}

// Reads what the service reads of an item: events, transactions and replay events are
// JSON objects; a replay recording starts with a JSON header line naming its segment.
std::shared_ptr<const Json> readItem(const QString &type, const QByteArray &payload)
{
    if (type == u"event") {
        return std::make_shared<Json>(parseJson(payload, "event"));
    }
    if (type == u"transaction") {
        Json transaction = parseJson(payload, "transaction");
        // Asks for the trace context to be present, without looking into it.
        if (transaction.value("type", std::string()) != "transaction" || !transaction.contains("spans") ||
            !transaction["spans"].is_array() || !transaction.contains("contexts") ||
            !transaction["contexts"].is_object() || !transaction["contexts"].contains("trace")) {
            throw HttpError(400, "A transaction needs its type, spans and trace context.");
        }
        return std::make_shared<Json>(std::move(transaction));
    }
    if (type == u"replay_event") {
        Json replay = parseJson(payload, "replay event");
        // A missing replay_id is read as null and fails isEventId. segment_id must be a
        // non-negative integer: 0 passes, -1 and "0" do not.
        if (!isEventId(replay.value("replay_id", Json())) || !replay.contains("segment_id") ||
            !replay["segment_id"].is_number_unsigned()) {
            throw HttpError(400, "A replay event needs its replay_id and segment_id.");
        }
        return std::make_shared<Json>(std::move(replay));
    }
    if (type == u"replay_recording") {
        // The first line alone is parsed. The recording data behind it is not examined and stays
        // in the item's payload.
        const qsizetype headerEnd = payload.indexOf('\n');
        if (headerEnd < 0) {
            throw HttpError(400, "A replay recording has no header line.");
        }
        Json header = parseJson(payload.left(headerEnd), "replay recording header");
        if (!header.contains("segment_id") || !header["segment_id"].is_number_unsigned()) {
            throw HttpError(400, "A replay recording header needs its segment_id.");
        }
        return std::make_shared<Json>(std::move(header));
    }
    // Other item types are let through unread: they are kept with their payload but have no json.
    return nullptr;
}

} // namespace

// The first item of the type, or null. The pointer leads into `items`, so it must not be used
// after that list changes or the envelope is moved away.
const CrashCollector::Item *CrashCollector::Envelope::item(const QString &type) const
{
    for (const Item &candidate : items) {
        if (candidate.type == type) {
            return &candidate;
        }
    }
    return nullptr;
}

CrashCollector::CrashCollector(DevCloudServer &server)
{
    server.addRoute("POST", QStringLiteral("/api/{project}/envelope/"),
                    [this](const HttpRequest &request) { return receive(request); });
    server.addRoute("GET", QStringLiteral("/_devcloud/crash-events"), [this](const HttpRequest &) {
        Json events = Json::array();
        // Dereferencing is fine here because keep puts an envelope in this list only when it has
        // an event.
        for (const Envelope &envelope : _envelopes) {
            events.push_back(*envelope.event);
        }
        return HttpResponse::json(Json{{"events", std::move(events)}});
    });
    server.addRoute("GET", QStringLiteral("/_devcloud/crash-envelopes"), [this](const HttpRequest &) {
        Json envelopes = Json::array();
        for (const Envelope &envelope : _received) {
            Json items = Json::array();
            for (const Item &item : envelope.items) {
                // Lists type and size only, which keeps large recordings out of the answer.
                items.push_back(Json{{"type", toStd(item.type)}, {"size", item.payload.size()}});
            }
            envelopes.push_back(Json{{"header", *envelope.header}, {"items", std::move(items)}});
        }
        return HttpResponse::json(Json{{"envelopes", std::move(envelopes)}});
    });
}

CrashCollector::~CrashCollector() = default;

// Checks the project (404), the auth header (401), the key (403) and then the envelope (400), in
// that order. Every item has to pass; one bad item refuses the whole envelope. The answer carries
// the id of what was sent.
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
    // While no accepted key is set, every key of the right form will do.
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
        // Tested before the next item is read, so an envelope with exactly the limit is accepted.
        if (envelope.items.size() == limits::kMaxEnvelopeItems) {
            throw HttpError(400, "The envelope holds more than " + std::to_string(limits::kMaxEnvelopeItems) + " items.");
        }
        // An item header may end the body without a line feed. The rest is then the header, `at`
        // moves to the end and the payload is empty. A blank line in place of a header is no JSON
        // object and gives 400.
        const qsizetype itemEnd = body.indexOf('\n', at);
        const Json item = parseJson(body.mid(at, itemEnd < 0 ? -1 : itemEnd - at), "item header");
        at = itemEnd < 0 ? body.size() : itemEnd + 1;
        qsizetype length = -1;
        if (item.contains("length")) {
            if (!item["length"].is_number_unsigned()) {
                throw HttpError(400, "An item length is not a number.");
            }
            const std::uint64_t given = item["length"].get<std::uint64_t>();
            // Compared as unsigned 64-bit before narrowing: a huge length could turn negative as a
            // qsizetype and slip past the test. With 10 bytes left, a length of 10 passes and 11
            // is refused.
            if (given > std::uint64_t(body.size() - at)) {
                throw HttpError(400, "An item is shorter than its length.");
            }
            length = qsizetype(given);
        } else {
            // Without a length the payload ends at the next line feed or the end of the body, so a
            // payload with line feeds of its own needs one.
            const qsizetype payloadEnd = body.indexOf('\n', at);
            length = (payloadEnd < 0 ? body.size() : payloadEnd) - at;
        }
        Item kept;
        kept.type = fromStd(item.value("type", std::string()));
        kept.payload = body.mid(at, length);
        at += length;
        // The line feed after a payload is not part of its length. If the payload starts at 30
        // with length 2, `at` is now 32, and skipping the line feed there puts the next item
        // header at 33.
        if (at < body.size() && body[at] == '\n') {
            ++at;
        }
        kept.json = readItem(kept.type, kept.payload);
        // The first event stands for the envelope; a further one stays among the items.
        if (kept.type == u"event" && !envelope.event) {
            envelope.event = kept.json;
        }
        envelope.items.append(std::move(kept));
    }
    const bool hasTransaction = envelope.item(QStringLiteral("transaction")) != nullptr;
    const bool hasReplayEvent = envelope.item(QStringLiteral("replay_event")) != nullptr;
    const bool hasRecording = envelope.item(QStringLiteral("replay_recording")) != nullptr;
    // The two replay items come as a pair; either one alone is refused.
    if (hasReplayEvent != hasRecording) {
        throw HttpError(400, "A replay needs both its replay_event and its replay_recording item.");
    }
    // Items of other types may accompany these but can't make up an envelope by themselves.
    if (!envelope.event && !hasTransaction && !hasReplayEvent) {
        throw HttpError(400, "The envelope holds no event, transaction or replay.");
    }
    // The event's id goes first, then the transaction's, then the replay's. In the last two cases
    // json is set, since readItem returns an object for these types or throws. An absent event_id
    // gives an empty id.
    std::string id;
    if (envelope.event) {
        id = envelope.event->value("event_id", std::string());
    } else if (hasTransaction) {
        id = envelope.item(QStringLiteral("transaction"))->json->value("event_id", std::string());
    } else {
        id = envelope.item(QStringLiteral("replay_event"))->json->value("replay_id", std::string());
    }
    // Comes last because the move empties the envelope that the id was read from.
    keep(std::move(envelope));
    return HttpResponse::json(Json{{"id", id}});
}

void CrashCollector::keep(Envelope envelope)
{
    // Only the raw body is counted towards the byte limit.
    _keptBytes += envelope.body.size();
    if (envelope.event) {
        _envelopes.append(envelope);
    }
    _received.append(std::move(envelope));
    // Drops from the front until both limits hold. A body that exceeds the byte limit by itself
    // pushes out everything before it and then itself.
    while (_received.size() > limits::kCrashEnvelopesKept || _keptBytes > limits::kCrashBytesKept) {
        const Envelope &oldest = _received.front();
        // Subtracted while `oldest` is still valid; removeFirst below ends the reference.
        _keptBytes -= oldest.body.size();
        // Both lists are in order of arrival, so the oldest envelope's event can only be at the
        // front. Both copies share one event object, which makes comparing the pointers enough to
        // recognise it.
        if (oldest.event && !_envelopes.isEmpty() && _envelopes.front().event == oldest.event) {
            _envelopes.removeFirst();
        }
        _received.removeFirst();
    }
}

AnalyticsCollector::AnalyticsCollector(DevCloudServer &server)
{
    server.addRoute("POST", QStringLiteral("/mp/collect"), [this](const HttpRequest &request) { return receive(request); });
    server.addRoute("GET", QStringLiteral("/_devcloud/analytics-events"), [this](const HttpRequest &) {
        Json events = Json::array();
        // `this->` is needed because the local array of the same name hides the method.
        for (const Json &event : this->events()) {
            events.push_back(event);
        }
        return HttpResponse::json(Json{{"events", std::move(events)}});
    });
}

AnalyticsCollector::~AnalyticsCollector() = default;

// Joins the events of the batches into one list, in order of arrival. Reading "events" without a
// test relies on receive having refused batches that lack it.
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
    // A letter and up to 39 further characters, so at most 40: "page_view" passes, "_view" and
    // "2nd_view" do not.
    static const QRegularExpression namePattern(QStringLiteral("^[A-Za-z][A-Za-z0-9_]{0,39}$"));
    static const QRegularExpression instancePattern(QStringLiteral("^[0-9a-f]{32}$"));
    const QString appId = request.query.queryItemValue(QStringLiteral("firebase_app_id"));
    if (appId.isEmpty()) {
        throw HttpError(400, "The request names no firebase_app_id.");
    }
    Json body = parseJson(request.body, "batch");
    // The type is tested before get, which would throw on a value that is not a string.
    if (!body.contains("app_instance_id") || !body["app_instance_id"].is_string() ||
        !instancePattern.match(fromStd(body["app_instance_id"].get<std::string>())).hasMatch()) {
        throw HttpError(400, "The batch has no app_instance_id.");
    }
    // An empty list is refused too; 25 events pass and 26 do not.
    if (!body.contains("events") || !body["events"].is_array() || body["events"].empty() || body["events"].size() > 25) {
        throw HttpError(400, "A batch holds 1 to 25 events.");
    }
    for (const Json &event : body["events"]) {
        if (!event.is_object() || !event.contains("name") || !event["name"].is_string() ||
            !namePattern.match(fromStd(event["name"].get<std::string>())).hasMatch()) {
            throw HttpError(400, "An event has no valid name.");
        }
        // Parameters may be left out, but a "params" of null counts as present and is refused.
        if (event.contains("params")) {
            if (!event["params"].is_object()) {
                throw HttpError(400, "Event parameters are not an object.");
            }
            for (const auto &[name, value] : event["params"].items()) {
                // Booleans, null, arrays and objects are refused as parameter values.
                if (!value.is_number() && !value.is_string()) {
                    throw HttpError(400, "The parameter " + name + " is neither a number nor a text.");
                }
            }
        }
    }
    // Stored only now, after the last event has passed, so one bad event keeps out the whole
    // batch.
    _batches.append(Batch{appId, std::make_shared<Json>(std::move(body))});
    return HttpResponse::bytes({}, "text/plain", 204);
}

} // namespace qv::devcloud

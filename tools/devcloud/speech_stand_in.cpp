/*
 * Plays a realtime speech service to a dictation client, in two steps that share one State. The
 * token route hands out a random single-use token and the socket address; the websocket route then
 * gives each connection a Session and a SpeechConnectionRecord. The first text frame must be a
 * configuration that passes checkConfiguration, which uses up the token. After that, audio byte
 * counts and finalize messages decide which SpeechActions are queued, and Session::run plays the
 * queue one step at a time, so a pause delays what stands behind it. Routes and sessions hold
 * State weakly and cope with its end.
 */
#include "tools/devcloud/speech_stand_in.h"

#include "deployments/deployment.h"
#include "runtime/core/json.h"
#include "tools/devcloud/server_limits.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QWebSocket>

#include <coroutine>
#include <deque>

namespace qv::devcloud {

namespace {

// Compared exactly and case-sensitively with the language hints: "de" passes, "DE" and "de-CH" are
// refused.
const QStringList kLanguageCodes = {QStringLiteral("de"), QStringLiteral("fr"), QStringLiteral("it"),
                                    QStringLiteral("en")};

QString issueTokenText()
{
    // 24 bytes make 24 / 3 * 4 = 32 base64 characters, so there is no padding to omit. The
    // URL-safe alphabet lets the token travel in JSON or an address without escaping.
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The keys in the order they came, because Json keeps insertion order. checkConfiguration relies
// on this to check order and completeness with one comparison.
std::vector<std::string> keysOf(const Json &object)
{
    std::vector<std::string> keys;
    for (const auto &item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// An empty array passes, so callers that need at least one entry test empty() themselves.
bool isStringArray(const Json &value)
{
    if (!value.is_array()) {
        return false;
    }
    for (const Json &item : value) {
        if (!item.is_string()) {
            return false;
        }
    }
    return true;
}

// Why a configuration is turned down. The code becomes the error_code of the frame sent back; the
// message goes into that frame and into the connection's record.
struct Refusal {
    int code;
    QString message;
};

} // namespace

SpeechAction SpeechAction::tokens(const QList<SpeechToken> &tokens)
{
    // Starts as an explicit array so that an empty token list is sent as [] and not as null. One
    // final token "Hi" gives {"tokens":[{"text":"Hi","is_final":true}]}.
    Json list = Json::array();
    for (const SpeechToken &token : tokens) {
        list.push_back(Json{{"text", toStd(token.text)}, {"is_final", token.isFinal}});
    }
    return text(QString::fromStdString(Json{{"tokens", std::move(list)}}.dump()));
}

SpeechAction SpeechAction::finalTokens(const QStringList &texts)
{
    QList<SpeechToken> list;
    for (const QString &piece : texts) {
        list.append({piece, true});
    }
    return tokens(list);
}

SpeechAction SpeechAction::interimTokens(const QStringList &texts)
{
    QList<SpeechToken> list;
    for (const QString &piece : texts) {
        list.append({piece, false});
    }
    return tokens(list);
}

SpeechAction SpeechAction::endMarker() { return finalTokens({QStringLiteral("<fin>")}); }

SpeechAction SpeechAction::error(const Json &code, std::optional<QString> message)
{
    Json object = Json::object();
    // The code is passed through as JSON, so a script can send a number or a string here.
    object["error_code"] = code;
    if (message) {
        object["error_message"] = toStd(*message);
    }
    return text(QString::fromStdString(object.dump()));
}

SpeechAction SpeechAction::text(QString frame)
{
    SpeechAction action(Kind::Send);
    action._frame = std::move(frame);
    return action;
}

SpeechAction SpeechAction::pause(std::chrono::milliseconds duration)
{
    SpeechAction action(Kind::Pause);
    action._duration = duration;
    return action;
}

SpeechAction SpeechAction::close() { return SpeechAction(Kind::Close); }

SpeechAction SpeechAction::drop() { return SpeechAction(Kind::Drop); }

struct RealtimeSpeechStandIn::State {
    // Belongs to the server, which has to outlive every use of it here.
    Clock *clock = nullptr;
    QString tokenRoute;
    std::function<void(const HttpRequest &)> check;
    // Issued and not yet used: when each one expires.
    QHash<QString, Clock::TimePoint> tokens;
    int issued = 0;
    // Taken from the front, one per connection, in the order queueScript added them.
    std::deque<SpeechScript> scripts;
    QString fixedTranscript = QStringLiteral("This is a dictation from devcloud.");
    // Shared with the sessions: a record dropped from this list is still written to by its
    // connection.
    QList<std::shared_ptr<SpeechConnectionRecord>> records;

    // `tokenAccepted` is set once the message's token was found valid.
    std::optional<Refusal> checkConfiguration(const Json &message, bool &tokenAccepted);
};

// One websocket connection. The socket's signal connections own it, and so does run while it is
// under way. That is why the methods that may start run take `self`, the owning pointer to this
// same object.
struct RealtimeSpeechStandIn::Session {
    std::weak_ptr<State> state;
    Clock *clock = nullptr;
    QPointer<QWebSocket> socket;
    SpeechScript script;
    QString fixedTranscript;
    std::shared_ptr<SpeechConnectionRecord> record;
    std::deque<SpeechAction> queue;
    // True while run is working through the queue or waits in a pause; enqueue reads it so that
    // two runs never take from one queue.
    bool running = false;
    // Audio since the last finalize, unlike record->audioBytes, which counts the whole connection.
    qint64 utteranceBytes = 0;
    // One flag per entry of script.atAudioBytes, at the same index.
    QList<bool> triggered;
    // A pause of the script under way. It also ends when the socket goes, so the script
    // never stays parked on a timer that may never fire (holding the session for good).
    Timer pauseTimer;
    std::coroutine_handle<> paused;

    // Named before co_await (rule 4 in runtime/core/lifetimes.h).
    struct Pause {
        Session &session;
        Clock::Duration duration;
        // Suspends even for a zero duration, so each pause goes through the server's clock.
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            // The handle is stored before the timer starts, so that endPause finds it whenever the
            // timer fires.
            session.paused = handle;
            session.pauseTimer = session.clock->oneShot(duration, [s = &session] { s->endPause(); });
        }
        void await_resume() const noexcept {}
    };

    // Called by the timer and by the socket's destruction, whichever comes first. Calling it with
    // no pause under way does nothing beyond cancelling the timer.
    void endPause()
    {
        pauseTimer.cancel();
        // The handle is cleared before resuming, for two reasons: a second call can't resume the
        // same suspension again, and the resumed run may reach its next pause at once and store a
        // new handle, which must not be wiped afterwards.
        if (auto handle = std::exchange(paused, {})) {
            handle.resume();
        }
    }

    void enqueue(const QList<SpeechAction> &actions, const std::shared_ptr<Session> &self);
    void refuse(int code, const QString &message, const std::shared_ptr<Session> &self);
    void onText(const QString &text, const std::shared_ptr<Session> &self);
    void onBinary(const QByteArray &data, const std::shared_ptr<Session> &self);
    static QCoro::Task<void> run(std::shared_ptr<Session> self);
};

// Checks in a fixed order: shape and keys, then the token, then the values. A message with wrong
// keys therefore leaves its token usable, while one with a good token and a wrong model has used
// it up. Returns nullopt when the configuration is accepted.
std::optional<Refusal> RealtimeSpeechStandIn::State::checkConfiguration(const Json &message, bool &tokenAccepted)
{
    auto refused = [](QString text) { return std::optional<Refusal>(Refusal{400, std::move(text)}); };
    if (!message.is_object()) {
        return refused(QStringLiteral("The configuration must be a JSON object."));
    }
    const std::vector<std::string> expectedKeys = {"api_key",      "model",          "audio_format", "sample_rate",
                                                   "num_channels", "language_hints", "context"};
    // Comparing whole lists refuses missing, extra and reordered keys at once. It also guarantees
    // that the lookups below find their keys, which operator[] on a const object requires.
    if (keysOf(message) != expectedKeys) {
        return refused(QStringLiteral("The configuration must hold api_key, model, audio_format, sample_rate, "
                                      "num_channels, language_hints and context, in this order."));
    }
    if (!message["api_key"].is_string()) {
        return Refusal{401, QStringLiteral("Invalid api key.")};
    }
    const QString key = fromStd(message["api_key"].get<std::string>());
    const auto issued = tokens.constFind(key);
    if (issued == tokens.constEnd()) {
        return Refusal{401, QStringLiteral("Invalid api key.")};
    }
    // Read before the erase, which invalidates the iterator. A token used exactly at its expiry
    // time still passes; one moment later it is expired.
    const bool expired = clock->now() > *issued;
    tokens.erase(issued); // single use
    if (expired) {
        return Refusal{401, QStringLiteral("Expired api key.")};
    }
    // Set before the values are checked, so onText records the configuration text even when one of
    // them is refused.
    tokenAccepted = true;
    if (message["model"] != "stt-rt-v5") {
        return refused(QStringLiteral("Unknown model."));
    }
    if (message["audio_format"] != "pcm_s16le") {
        return refused(QStringLiteral("Unsupported audio format."));
    }
    // Requires a JSON integer: 16000 passes, while 16000.0 and "16000" are refused.
    if (!message["sample_rate"].is_number_integer() || message["sample_rate"].get<qint64>() <= 0) {
        return refused(QStringLiteral("sample_rate must be a positive integer."));
    }
    if (!message["num_channels"].is_number_integer() || message["num_channels"].get<qint64>() != 1) {
        return refused(QStringLiteral("num_channels must be 1."));
    }
    const Json &hints = message["language_hints"];
    if (!isStringArray(hints) || hints.empty()) {
        return refused(QStringLiteral("language_hints must be a list of language codes."));
    }
    for (const Json &hint : hints) {
        if (!kLanguageCodes.contains(fromStd(hint.get<std::string>()))) {
            return refused(QStringLiteral("Unknown language hint."));
        }
    }
    const Json &context = message["context"];
    if (!context.is_object()) {
        return refused(QStringLiteral("context must be an object."));
    }
    const std::vector<std::string> contextKeys = keysOf(context);
    // Two shapes are allowed: text alone, or text followed by terms. Without terms the key has to
    // be left out, because an empty list is refused below.
    const bool withTerms = contextKeys == std::vector<std::string>{"text", "terms"};
    if (!withTerms && contextKeys != std::vector<std::string>{"text"}) {
        return refused(QStringLiteral("context must hold text, then terms when there are terms."));
    }
    if (!context["text"].is_string() || context["text"].get<std::string>().empty()) {
        return refused(QStringLiteral("context.text must be a non-empty string."));
    }
    if (withTerms && (!isStringArray(context["terms"]) || context["terms"].empty())) {
        return refused(QStringLiteral("context.terms must be a non-empty list of strings."));
    }
    return std::nullopt;
}

// Adds the actions behind those still waiting. If run is already under way it picks them up
// itself. Otherwise it is started here and plays up to its first pause before this call returns,
// since a QCoro task starts at once.
void RealtimeSpeechStandIn::Session::enqueue(const QList<SpeechAction> &actions, const std::shared_ptr<Session> &self)
{
    for (const SpeechAction &action : actions) {
        queue.push_back(action);
    }
    if (!running && !queue.empty()) {
        run(self); // runs on by itself
    }
}

void RealtimeSpeechStandIn::Session::refuse(int code, const QString &message, const std::shared_ptr<Session> &self)
{
    // The error and the close queue up like other actions, so anything waiting before them, pauses
    // included, is played first.
    enqueue({SpeechAction::error(code, message), SpeechAction::close()}, self);
}

void RealtimeSpeechStandIn::Session::onText(const QString &text, const std::shared_ptr<Session> &self)
{
    // Parsing without exceptions: bad JSON gives a discarded value, which the branches below test
    // for.
    const Json message = Json::parse(text.toStdString(), nullptr, false);
    // True until the first message has been judged. Accepting it sets configured, refusing it
    // fills refusal, and either one ends this phase for good.
    if (!record->configured && record->refusal.isEmpty()) {
        std::optional<Refusal> refusal;
        bool tokenAccepted = false;
        if (message.is_discarded()) {
            refusal = Refusal{400, QStringLiteral("The configuration is not JSON.")};
        } else if (const auto owner = state.lock()) {
            refusal = owner->checkConfiguration(message, tokenAccepted);
        } else {
            refusal = Refusal{503, QStringLiteral("The service is shutting down.")};
        }
        // Nothing a peer without a valid token sent is kept, and of the rest only
        // what a test may want to read.
        if (tokenAccepted) {
            record->configurationText = text.left(limits::kSpeechRecordTextSize);
        }
        if (refusal) {
            record->refusal = refusal->message;
            refuse(refusal->code, refusal->message, self);
            return;
        }
        record->configured = true;
        enqueue(script.afterConfiguration, self);
        return;
    }
    if (!record->configured) {
        return; // refused already; the close is on its way
    }
    // The object may hold nothing but its type; a further key makes it an unexpected message.
    if (message.is_object() && message.size() == 1 && message.value("type", "") == "finalize") {
        // The count before this message is the index of its answer. With two scripted answers the
        // first two finalizes take entries 0 and 1, and the third gets the default answer. A
        // scripted answer may be an empty list, and then nothing is sent.
        const int index = record->finalizes++;
        QList<SpeechAction> answer;
        if (index < script.finalizeAnswers.size()) {
            answer = script.finalizeAnswers[index];
        } else {
            // With audio received and the transcript "Good morning", one frame carries "Good" and
            // " morning" and a second one carries "<fin>". Without audio since the last finalize
            // only the marker goes out.
            if (utteranceBytes > 0 && !fixedTranscript.isEmpty()) {
                answer.append(SpeechAction::finalTokens(tokenTexts(fixedTranscript)));
            }
            answer.append(SpeechAction::endMarker());
        }
        utteranceBytes = 0;
        enqueue(answer, self);
        return;
    }
    // The record's refusal stays empty here, as it speaks of the configuration alone; the
    // offending text is what a test finds.
    record->unexpectedMessages.append(text.left(limits::kSpeechRecordTextSize));
    refuse(400, QStringLiteral("Unexpected message."), self);
}

void RealtimeSpeechStandIn::Session::onBinary(const QByteArray &data, const std::shared_ptr<Session> &self)
{
    // Audio ahead of the configuration refuses the connection. Filling refusal also stops a later
    // text frame from being taken as the configuration, and further audio is dropped without
    // another error.
    if (!record->configured) {
        if (record->refusal.isEmpty()) {
            record->refusal = QStringLiteral("The first message must be the configuration.");
            refuse(400, record->refusal, self);
        }
        return;
    }
    record->audioBytes += data.size();
    ++record->audioFrames;
    utteranceBytes += data.size();
    // Thresholds count from the start of the connection, and one frame can cross several. With
    // entries at 1000 and 3000 bytes, a first frame of 3200 bytes queues both, in script order;
    // their flags keep the next frame from queueing them again.
    for (qsizetype i = 0; i < script.atAudioBytes.size(); ++i) {
        if (!triggered[i] && record->audioBytes >= script.atAudioBytes[i].first) {
            triggered[i] = true;
            enqueue(script.atAudioBytes[i].second, self);
        }
    }
}

// Plays the queue until it is empty or the socket is gone. `self` is taken by value because the
// coroutine frame must keep the session alive across a pause, even after the socket's connections
// have let go of it.
QCoro::Task<void> RealtimeSpeechStandIn::Session::run(std::shared_ptr<Session> self)
{
    self->running = true;
    while (!self->queue.empty()) {
        // Copied, not referenced: the entry is popped next, and the queue may grow during a pause.
        const SpeechAction action = self->queue.front();
        self->queue.pop_front();
        // Fetched anew for each action, since the socket can be deleted during a pause. The
        // QPointer is then null and the remaining actions are discarded.
        QWebSocket *socket = self->socket;
        if (!socket) {
            self->queue.clear();
            break;
        }
        switch (action.kind()) {
        case SpeechAction::Kind::Send:
            socket->sendTextMessage(action.frame());
            break;
        case SpeechAction::Kind::Pause:
        {
            Pause pause{*self, action.duration()};
            co_await pause;
            break;
        }
        case SpeechAction::Kind::Close:
            socket->close();
            break;
        case SpeechAction::Kind::Drop:
            // What was sent before goes out first; only then the connection is cut.
            socket->flush();
            socket->abort();
            break;
        }
    }
    self->running = false;
}

RealtimeSpeechStandIn::RealtimeSpeechStandIn(DevCloudServer &server, const QString &restBasePath)
    : _state(std::make_shared<State>())
{
    _state->clock = &server.clock();
    // "/prd" and kTokenPath give "/prd/realtime/token"; an empty base path leaves kTokenPath
    // alone.
    _state->tokenRoute = restBasePath + QLatin1StringView(kTokenPath);
    const std::weak_ptr<State> weakState = _state;
    DevCloudServer *host = &server;

    server.addRoute("POST", _state->tokenRoute, [weakState, host](const HttpRequest &request) {
        const auto state = weakState.lock();
        if (!state) {
            throw HttpError(503, "The speech service is shutting down.");
        }
        // The check and the body test come before the token is made, so a refused request neither
        // stores a token nor raises the count.
        if (state->check) {
            state->check(request);
        }
        if (!request.body.isEmpty()) {
            throw HttpError(HttpResponse::json(Json{{"message", "The token request takes no body."}}, 400));
        }
        const QString token = issueTokenText();
        state->tokens.insert(token, state->clock->now() + kTokenLifetime);
        ++state->issued;
        const QString address = host->webSocketUrl(QString::fromLatin1(kSpeechPath)).toString();
        return HttpResponse::json(Json{{"token", toStd(token)}, {"ws_url", toStd(address)}});
    });

    DevCloudServer::WebSocketRoute route;
    route.handler = [weakState](QWebSocket *socket, const HttpRequest &) {
        const auto state = weakState.lock();
        if (!state) {
            socket->close();
            return;
        }
        auto session = std::make_shared<Session>();
        session->state = state;
        session->clock = state->clock;
        session->socket = socket;
        // A script is used up when the socket opens, before its configuration is seen, so a
        // connection that is refused later has consumed one too. With none queued the script stays
        // empty and the default answers apply.
        if (!state->scripts.empty()) {
            session->script = std::move(state->scripts.front());
            state->scripts.pop_front();
        }
        // Sized after the script is in place, because onBinary indexes it by the script's entries.
        session->triggered = QList<bool>(session->script.atAudioBytes.size(), false);
        session->fixedTranscript = state->fixedTranscript;
        session->record = std::make_shared<SpeechConnectionRecord>();
        state->records.append(session->record);
        // One record is added per connection, so removing one is enough to hold the limit.
        if (state->records.size() > limits::kSpeechRecords) {
            state->records.removeFirst();
        }

        // The socket's connections hold the session; both go when the server deletes the socket.
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                         [session](const QString &text) { session->onText(text, session); });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                         [session](const QByteArray &data) { session->onBinary(data, session); });
        // Captures just the record, which is all that is needed to mark the connection as closed.
        QObject::connect(socket, &QWebSocket::disconnected, socket,
                         [record = session->record] { record->open = false; });
        // Qt clears QPointers before it emits destroyed, so a run resumed here finds no socket,
        // empties its queue and gives up its hold on the session.
        QObject::connect(socket, &QObject::destroyed, [session] { session->endPause(); });
    };
    server.addWebSocketRoute(QString::fromLatin1(kSpeechPath), std::move(route));
}

// Releases State. Afterwards token requests get 503, new sockets are closed and a first
// configuration is refused with 503, while sessions already configured carry on with their own
// copies.
RealtimeSpeechStandIn::~RealtimeSpeechStandIn() = default;

const QString &RealtimeSpeechStandIn::tokenRoute() const { return _state->tokenRoute; }

void RealtimeSpeechStandIn::setRequestCheck(std::function<void(const HttpRequest &)> check)
{
    // An empty function switches the check off.
    _state->check = std::move(check);
}

void RealtimeSpeechStandIn::queueScript(SpeechScript script) { _state->scripts.push_back(std::move(script)); }

// Each session copies the text when it opens, so a change reaches later connections only. With an
// empty text, unscripted utterances get just the end marker.
void RealtimeSpeechStandIn::setFixedTranscript(QString text) { _state->fixedTranscript = std::move(text); }

const QString &RealtimeSpeechStandIn::fixedTranscript() const { return _state->fixedTranscript; }

int RealtimeSpeechStandIn::tokensIssued() const { return _state->issued; }

// The list is a copy but the records are shared, so their fields go on changing while a connection
// lives.
QList<std::shared_ptr<const SpeechConnectionRecord>> RealtimeSpeechStandIn::connections() const
{
    QList<std::shared_ptr<const SpeechConnectionRecord>> records;
    for (const auto &record : _state->records) {
        records.append(record);
    }
    return records;
}

int RealtimeSpeechStandIn::openConnections() const
{
    // Counts among the kept records.
    int open = 0;
    for (const auto &record : _state->records) {
        open += record->open ? 1 : 0;
    }
    return open;
}

QString deploymentRestBasePath()
{
    const QString document = deployment::cloudConfigurationDocument();
    const Json configuration = Json::parse(toStd(document), nullptr, false);
    const Json::json_pointer apis("/api/plugins/awsAPIPlugin");
    // Invalid JSON, a missing level of the path or a value that is not an object all lead to the
    // empty base path.
    if (configuration.is_discarded() || !configuration.contains(apis) || !configuration.at(apis).is_object()) {
        return {};
    }
    for (const auto &item : configuration.at(apis).items()) {
        const Json &api = item.value();
        // The first REST entry with a text endpoint decides; entries of another type are passed
        // over.
        if (api.is_object() && api.value("endpointType", "") == "REST" && api.contains("endpoint") &&
            api["endpoint"].is_string()) {
            QString path = QUrl(fromStd(api["endpoint"].get<std::string>())).path();
            // Route paths are appended with their own leading slash, so "/prd/" has to become
            // "/prd". A bare "/" becomes empty.
            while (path.endsWith(u'/')) {
                path.chop(1);
            }
            return path;
        }
    }
    return {};
}

QStringList RealtimeSpeechStandIn::tokenTexts(const QString &text)
{
    QStringList pieces;
    // Runs of spaces count as one: "Good  morning" with two spaces gives "Good" and " morning". An
    // empty text gives no pieces.
    const QStringList words = text.split(u' ', Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < words.size(); ++i) {
        pieces.append(i == 0 ? words[i] : u' ' + words[i]);
    }
    return pieces;
}

} // namespace qv::devcloud

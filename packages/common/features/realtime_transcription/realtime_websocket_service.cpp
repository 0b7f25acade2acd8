#include "packages/common/features/realtime_transcription/realtime_websocket_service.h"

#include "packages/cloud_client/auth/session_renewal.h"

#include "packages/common/services_api/realtime_token_api_service.h"
#include "packages/common/utils/completer.h"
#include "packages/common/net/network_limits.h"
#include "packages/common/utils/json_syntax_error.h"
#include "packages/common/utils/time_limit.h"
#include "runtime/async/spawn.h"
#include "runtime/async/state_error.h"
#include "runtime/core/json.h"

#include <QHostAddress>
#include <QPointer>
#include <QWebSocket>

namespace qv {

namespace {

constexpr const char *kModel = "stt-rt-v5";
constexpr const char *kAudioFormat = "pcm_s16le";
constexpr const char *kEndMarker = "<fin>";
constexpr const char *kFinalizeMessage = R"({"type":"finalize"})";
const QString kSocketOrigin = QStringLiteral("RealtimeWebSocketService");

StateError superseded() { return StateError("Realtime connection was superseded"); }

// Sockets are deleted on a later turn: the last word about one often comes from
// inside one of its own signals.
struct DeleteLater {
    void operator()(QWebSocket *socket) const
    {
        if (socket) {
            socket->deleteLater();
        }
    }
};

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1StringView("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

struct RealtimeWebSocketService::Connection {
    std::uint64_t generation = 0;
    std::unique_ptr<QWebSocket, DeleteLater> socket;
    // Settled by the end of the handshake: opened, failed, or given up by retire().
    Completer<void> opened;
    // The configuration message went out: from now on a failure is a lost connection.
    bool configured = false;
    bool ended = false;
};

struct RealtimeWebSocketService::Closing {
    std::unique_ptr<QWebSocket, DeleteLater> socket;
    Timer limit;
};

RealtimeWebSocketService::RealtimeWebSocketService(std::shared_ptr<const RealtimeTokenApiService> tokens,
                                                   std::shared_ptr<Clock> clock, std::weak_ptr<ErrorReporter> errors,
                                                   std::shared_ptr<cloud::SessionRenewal> renewal)
    : _tokens(std::move(tokens)),
      _clock(std::move(clock)),
      _errors(errors),
      _renewal(std::move(renewal)),
      _events(StreamController<TranscriptionEvent>::single(Delivery::Async, errors)),
      _context(std::make_unique<QObject>())
{
}

RealtimeWebSocketService::~RealtimeWebSocketService()
{
    // No handler of ours runs from here on; then the sockets go without ceremony.
    _context.reset();
    if (_channel) {
        // A connect() waiting for the handshake ends (it finds the service gone).
        if (!_channel->opened.isCompleted()) {
            _channel->opened.completeError(std::make_exception_ptr(superseded()));
        }
        if (_channel->socket) {
            _channel->socket->abort();
        }
    }
    for (auto &closing : _closing) {
        closing.limit.cancel();
        closing.socket->abort();
    }
}

Stream<TranscriptionEvent> RealtimeWebSocketService::events() { return _events.stream(); }

bool RealtimeWebSocketService::isAllowedSpeechAddress(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    return scheme == u"wss" || (scheme == u"ws" && isLoopbackHost(url.host()));
}

Json RealtimeWebSocketService::buildConfiguration(const RealtimeTranscriptionSessionConfig &configuration,
                                                  const QString &token)
{
    Json hints = Json::array();
    hints.push_back(toStd(configuration.languageCode()));
    for (const QString &code : configuration.secondaryLanguages()) {
        hints.push_back(toStd(code));
    }
    Json context = Json::object();
    context["text"] = toStd(medicalContextText(configuration.languageCode()));
    if (!configuration.terms().isEmpty()) {
        Json terms = Json::array();
        for (const QString &term : configuration.terms()) {
            terms.push_back(toStd(term));
        }
        context["terms"] = std::move(terms);
    }

    Json message = Json::object();
    message["api_key"] = toStd(token);
    message["model"] = kModel;
    message["audio_format"] = kAudioFormat;
    message["sample_rate"] = configuration.sampleRate();
    message["num_channels"] = 1;
    message["language_hints"] = std::move(hints);
    message["context"] = std::move(context);
    return message;
}

bool RealtimeWebSocketService::isConfiguredFor(const RealtimeTranscriptionSessionConfig &configuration) const
{
    return _connected && _channel && _configuration && *_configuration == configuration;
}

QCoro::Task<void> RealtimeWebSocketService::connect(RealtimeTranscriptionSessionConfig configuration)
{
    // Rule of the house: after every suspension, check that the service still exists.
    const QPointer<QObject> alive = _context.get();
    if (isConfiguredFor(configuration)) {
        co_return;
    }
    if (_channel) {
        co_await close();
        if (!alive) {
            throw superseded();
        }
    }

    const std::uint64_t noted = _generation;
    const std::shared_ptr<const RealtimeTokenApiService> tokens = _tokens;
    const EphemeralToken token = co_await tokens->fetchEphemeralToken();
    if (!alive || _generation != noted) {
        throw superseded();
    }

    const QUrl address(token.wsUrl, QUrl::StrictMode);
    if (!isAllowedSpeechAddress(address)) {
        // Neither the token nor the audio goes out in the clear.
        throw RealtimeSocketError("The speech service address is not a secure websocket address.");
    }

    const std::uint64_t generation = ++_generation;
    const std::shared_ptr<Connection> connection = openSocket(address, generation);
    _channel = connection;
    _configuration = configuration;

    std::exception_ptr handshakeFailure;
    try {
        const std::shared_ptr<Clock> clock = _clock;
        co_await withTimeLimit(connection->opened.future(), *clock, kHandshakeTimeLimit);
    } catch (const TimeLimitExceeded &) {
        handshakeFailure = std::make_exception_ptr(RealtimeSocketError(
            "The speech service did not complete the websocket handshake within " +
            std::to_string(kHandshakeTimeLimit.count()) + " s."));
        if (connection->socket) {
            connection->socket->abort();
        }
    } catch (...) {
        handshakeFailure = std::current_exception();
    }
    if (!alive || _generation != generation) {
        // A close() or another connect() took this socket over and closes it.
        throw superseded();
    }
    if (handshakeFailure) {
        // The socket stays the current one, unconfigured, until the next close() or connect().
        std::rethrow_exception(handshakeFailure);
    }
    if (connection->ended || !connection->socket ||
        connection->socket->state() != QAbstractSocket::ConnectedState) {
        throw RealtimeSocketError("The speech socket closed before it was configured.");
    }

    const std::string message = buildConfiguration(configuration, token.token).dump();
    connection->socket->sendTextMessage(QString::fromStdString(message));
    connection->configured = true;
    _connected = true;
}

std::shared_ptr<RealtimeWebSocketService::Connection> RealtimeWebSocketService::openSocket(const QUrl &url,
                                                                                         std::uint64_t generation)
{
    auto connection = std::make_shared<Connection>();
    connection->generation = generation;
    connection->socket.reset(new QWebSocket());
    QWebSocket *socket = connection->socket.get();
    // Larger messages or frames close the socket (1009) instead of filling memory.
    socket->setMaxAllowedIncomingMessageSize(quint64(net::kMaxSpeechMessageBytes));
    socket->setMaxAllowedIncomingFrameSize(quint64(net::kMaxSpeechFrameBytes));
    QObject *context = _context.get();
    const std::weak_ptr<Connection> weak = connection;

    QObject::connect(socket, &QWebSocket::connected, context, [weak] {
        const auto live = weak.lock();
        if (live && !live->opened.isCompleted()) {
            live->opened.complete();
        }
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, context,
                     [this, generation](const QString &text) { handleServerMessage(text, generation); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), context,
                     [this, weak, socket](QAbstractSocket::SocketError) {
                         const auto live = weak.lock();
                         if (!live) {
                             return;
                         }
                         const auto failure = std::make_exception_ptr(RealtimeSocketError(
                             "The speech socket failed: " + socket->errorString().toStdString()));
                         if (!live->configured) {
                             failedBeforeConfigured(*live, failure);
                             return;
                         }
                         connectionEnded(live, failure);
                     });
    QObject::connect(socket, &QWebSocket::disconnected, context, [this, weak, socket] {
        const auto live = weak.lock();
        if (!live) {
            return;
        }
        if (!live->configured) {
            failedBeforeConfigured(*live, std::make_exception_ptr(RealtimeSocketError(
                                              "The speech socket closed during the websocket handshake.")));
            return;
        }
        std::exception_ptr cause;
        if (socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData) {
            cause = std::make_exception_ptr(
                RealtimeSocketError("The speech service sent a message larger than the app accepts."));
        }
        connectionEnded(live, cause);
    });

    socket->open(url);
    return connection;
}

void RealtimeWebSocketService::handleServerMessage(const QString &text, std::uint64_t generation)
{
    if (generation != _generation) {
        return;
    }
    Json message;
    try {
        message = Json::parse(text.toStdString());
    } catch (const Json::parse_error &failure) {
        reportHandledError(_errors,
                           std::make_exception_ptr(RealtimeMessageFormatError(
                               "A message of the speech service is not JSON: " +
                               jsonSyntaxErrorText(failure).toStdString())),
                           kSocketOrigin);
        return;
    }
    if (!message.is_object()) {
        return;
    }

    const auto code = message.find("error_code");
    if (code != message.end() && !code->is_null()) {
        // A message of another type than text counts as absent.
        const auto serviceMessage = message.find("error_message");
        TranscriptionError error;
        error.errorMessage = serviceMessage != message.end() && serviceMessage->is_string()
                                 ? fromStd(serviceMessage->get<std::string>())
                                 : QString::fromLatin1(transcription_errors::kServiceError);
        error.fatal = true;
        // A refused authorisation: the session's credentials are renewed for the next
        // connection, whose token they fetch (a refused renewal ends the session).
        if (_renewal && code->is_number_integer() && cloud::isRefusalStatus(code->get<int>())) {
            spawn(cloud::renewForLaterCalls(_renewal), _errors, kSocketOrigin);
        }
        emitEvent(std::move(error));
        return;
    }

    const auto tokens = message.find("tokens");
    if (tokens == message.end() || !tokens->is_array()) {
        return;
    }
    for (const Json &token : *tokens) {
        if (!token.is_object()) {
            continue;
        }
        const auto isFinal = token.find("is_final");
        if (isFinal == token.end() || !isFinal->is_boolean() || !isFinal->get<bool>()) {
            continue; // interim results are not used
        }
        const auto textField = token.find("text");
        const QString piece = textField != token.end() && textField->is_string()
                                  ? fromStd(textField->get<std::string>())
                                  : QString();
        if (piece == QLatin1StringView(kEndMarker)) {
            const QString committed = _buffer.trimmed();
            _buffer.clear();
            emitEvent(TranscriptionCommittedText{committed});
        } else if (_buffer.size() + piece.size() > net::kMaxPendingTranscriptChars) {
            // Text that never ends in an end marker: the session ends here, with the
            // text already held (takePendingText()) and everything committed kept.
            if (const std::shared_ptr<Connection> connection = _channel) {
                connectionEnded(connection, std::make_exception_ptr(RealtimeSocketError(
                                                "The speech service sent more text without an end marker "
                                                "than one utterance may hold.")));
                retire(connection);
            }
            return;
        } else {
            _buffer += piece;
        }
    }
}

void RealtimeWebSocketService::connectionEnded(const std::shared_ptr<Connection> &connection,
                                               std::exception_ptr cause)
{
    if (connection->ended || connection->generation != _generation) {
        return;
    }
    connection->ended = true;
    _connected = false;
    _configuration.reset();
    if (_channel == connection) {
        // The socket is finished; it goes once its signals are done.
        _channel.reset();
    }
    // The buffer stays: the engine collects what it holds with takePendingText().
    emitEvent(TranscriptionError::connectionLost(cause));
}

void RealtimeWebSocketService::failedBeforeConfigured(Connection &connection, std::exception_ptr failure)
{
    // A socket that never got its configuration fails its connect() and reports nothing
    // else: a second report would end whichever dictation comes next.
    connection.ended = true;
    if (!connection.opened.isCompleted()) {
        connection.opened.completeError(std::move(failure));
    }
}

void RealtimeWebSocketService::sendAudioChunk(const QByteArray &bytes) { send(bytes, true); }

void RealtimeWebSocketService::finalizeSegment() { send(QByteArray(kFinalizeMessage), false); }

void RealtimeWebSocketService::send(const QByteArray &data, bool binary)
{
    if (!_channel || !_channel->socket || !_channel->configured) {
        return;
    }
    QWebSocket *socket = _channel->socket.get();
    const qint64 sent =
        binary ? socket->sendBinaryMessage(data) : socket->sendTextMessage(QString::fromUtf8(data));
    if (sent < data.size()) {
        // Whatever follows would fail the same way: the connection counts as lost, once.
        connectionEnded(_channel, std::make_exception_ptr(RealtimeSocketError(
                                      "The speech socket did not take a message: " +
                                      socket->errorString().toStdString())));
    }
}

QString RealtimeWebSocketService::takePendingText()
{
    const QString text = _buffer.trimmed();
    _buffer.clear();
    return text;
}

QCoro::Task<void> RealtimeWebSocketService::close()
{
    ++_generation;
    _connected = false;
    _buffer.clear();
    _configuration.reset();
    if (auto connection = std::exchange(_channel, nullptr)) {
        retire(std::move(connection));
    }
    co_return;
}

void RealtimeWebSocketService::retire(std::shared_ptr<Connection> connection)
{
    connection->ended = true;
    std::unique_ptr<QWebSocket, DeleteLater> socket = std::move(connection->socket);
    if (!connection->opened.isCompleted()) {
        // A connect() waiting for this handshake learns at once that it lost.
        connection->opened.completeError(std::make_exception_ptr(superseded()));
    }
    if (!socket) {
        return;
    }
    // Nothing of this socket reaches us any more: messages after close() are ignored.
    QObject::disconnect(socket.get(), nullptr, _context.get(), nullptr);
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        return;
    }
    QWebSocket *raw = socket.get();
    QObject::connect(raw, &QWebSocket::disconnected, _context.get(), [this, raw] { forgetClosing(raw); });
    raw->close();
    if (raw->state() == QAbstractSocket::UnconnectedState) {
        return;
    }
    Closing closing;
    closing.socket = std::move(socket);
    closing.limit = _clock->oneShot(kClosingHandshakeLimit, [this, raw] {
        // A peer that never finishes the closing handshake does not keep the socket.
        raw->abort();
        forgetClosing(raw);
    });
    _closing.push_back(std::move(closing));
}

void RealtimeWebSocketService::forgetClosing(const void *socket)
{
    _closing.remove_if([socket](const Closing &closing) { return closing.socket.get() == socket; });
}

QCoro::Task<void> RealtimeWebSocketService::dispose()
{
    const QPointer<QObject> alive = _context.get();
    co_await close();
    if (alive && !_events.isClosed()) {
        _events.close();
    }
}

void RealtimeWebSocketService::emitEvent(TranscriptionEvent event)
{
    if (!_events.isClosed()) {
        _events.add(std::move(event));
    }
}

} // namespace qv

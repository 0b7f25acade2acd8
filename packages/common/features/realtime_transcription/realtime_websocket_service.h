#pragma once

#include "packages/common/features/realtime_transcription/realtime_transcription_service.h"
#include "runtime/async/clock.h"
#include "runtime/core/error.h"
#include "runtime/core/error_reporter.h"

#include <nlohmann/json_fwd.hpp>

#include <QObject>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>

namespace qv {

using Json = nlohmann::ordered_json;

class RealtimeTokenApiService;
namespace cloud {
class SessionRenewal;
}

// The speech socket could not be opened (refused address, failed or timed-out
// handshake) or failed afterwards. Messages never hold the token.
class RealtimeSocketError : public Error {
public:
    using Error::Error;
};

// A message of the speech service that is not JSON; says where its syntax broke
// without repeating it (it may hold dictated text).
class RealtimeMessageFormatError : public Error {
public:
    using Error::Error;
};

// The client of the streaming speech service. Each connection gets a fresh token;
// its first message configures the service, binary PCM frames follow, and a finalize
// message asks for the rest of the utterance, which ends with the marker "<fin>". The
// final tokens in between are collected and committed as one text per marker.
//
// A generation counter guards every asynchronous step: close() and each new
// connection advance it, and whatever belongs to an older connection does nothing
// (or fails with "Realtime connection was superseded").
class RealtimeWebSocketService final : public RealtimeTranscriptionService {
public:
    // The websocket handshake; a hung one would hold up every later dictation.
    static constexpr std::chrono::seconds kHandshakeTimeLimit{10};
    // How long a socket we closed may take to finish its closing handshake before it is cut.
    static constexpr std::chrono::seconds kClosingHandshakeLimit{5};

    // The clock is shared with the engine that owns the service and may outlive its window.
    // `renewal` is told when the service refuses the connection's authorisation.
    RealtimeWebSocketService(std::shared_ptr<const RealtimeTokenApiService> tokens, std::shared_ptr<Clock> clock,
                             std::weak_ptr<ErrorReporter> errors,
                             std::shared_ptr<cloud::SessionRenewal> renewal = nullptr);
    ~RealtimeWebSocketService() override;

    Stream<TranscriptionEvent> events() override;
    // Returns at once when connected with an equal configuration. Otherwise closes any
    // connection, fetches a token, opens the socket at the token's address (only
    // "wss://", or "ws://" to this machine) within kHandshakeTimeLimit, and sends the
    // configuration message. Fails with the token service's failures,
    // RealtimeSocketError, or StateError "Realtime connection was superseded" when a
    // close() or another connect() ran meanwhile.
    QCoro::Task<void> connect(RealtimeTranscriptionSessionConfig configuration) override;
    bool isConfiguredFor(const RealtimeTranscriptionSessionConfig &configuration) const override;
    // Without an open socket nothing is sent and nothing is reported.
    void sendAudioChunk(const QByteArray &bytes) override;
    void finalizeSegment() override;
    QString takePendingText() override;
    QCoro::Task<void> close() override;
    QCoro::Task<void> dispose() override;

    // Whether the configuration message went out on the current socket.
    bool isConnected() const { return _connected; }

    // The configuration message: token, model, audio format, rate, channel count,
    // language hints and context ("terms" only when there are terms).
    static Json buildConfiguration(const RealtimeTranscriptionSessionConfig &configuration, const QString &token);

    // Only "wss" addresses carry the token and the audio, and "ws" to a loopback host
    // (the local stand-in), which never leaves the machine.
    static bool isAllowedSpeechAddress(const QUrl &url);

private:
    struct Connection;
    struct Closing;

    std::shared_ptr<Connection> openSocket(const QUrl &url, std::uint64_t generation);
    void handleServerMessage(const QString &text, std::uint64_t generation);
    void failedBeforeConfigured(Connection &connection, std::exception_ptr failure);
    // The configured socket failed (with `cause`) or ended: reported once.
    void connectionEnded(const std::shared_ptr<Connection> &connection, std::exception_ptr cause);
    void send(const QByteArray &data, bool binary);
    // Detaches a connection we no longer want and closes its socket in the background.
    void retire(std::shared_ptr<Connection> connection);
    void forgetClosing(const void *socket);
    void emitEvent(TranscriptionEvent event);

    std::shared_ptr<const RealtimeTokenApiService> _tokens;
    std::shared_ptr<Clock> _clock;
    std::weak_ptr<ErrorReporter> _errors;
    std::shared_ptr<cloud::SessionRenewal> _renewal;
    StreamController<TranscriptionEvent> _events;
    std::uint64_t _generation = 0;
    bool _connected = false;
    std::shared_ptr<Connection> _channel;
    std::optional<RealtimeTranscriptionSessionConfig> _configuration;
    QString _buffer;
    std::list<Closing> _closing;
    // Receiver of every socket signal and the liveness guard of suspended coroutines;
    // declared last so it goes first, taking the signal connections with it.
    std::unique_ptr<QObject> _context;
};

} // namespace qv

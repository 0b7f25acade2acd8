#pragma once

#include "tools/devcloud/dev_cloud_server.h"
#include "tools/devcloud/transcripts_api.h"

#include <nlohmann/json_fwd.hpp>

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qv::devcloud {

// One token of the speech service's results.
struct SpeechToken {
    QString text;
    bool isFinal = true;
};

// One step of the stand-in speech service on a connection. Steps of a connection run
// one after the other; a pause waits on the server's clock.
class SpeechAction {
public:
    enum class Kind { Send, Pause, Close, Drop };

    // {"tokens": [{"text": ..., "is_final": ...}, ...]}
    static SpeechAction tokens(const QList<SpeechToken> &tokens);
    static SpeechAction finalTokens(const QStringList &texts);
    static SpeechAction interimTokens(const QStringList &texts);
    // The final token "<fin>" that ends an utterance.
    static SpeechAction endMarker();
    // {"error_code": code, "error_message": message}; without a message the key is left out.
    static SpeechAction error(const nlohmann::ordered_json &code, std::optional<QString> message);
    // Any text frame, as it is.
    static SpeechAction text(QString frame);
    static SpeechAction pause(std::chrono::milliseconds duration);
    // The server's closing handshake.
    static SpeechAction close();
    // The connection cut without a closing handshake.
    static SpeechAction drop();

    Kind kind() const { return _kind; }
    const QString &frame() const { return _frame; }
    std::chrono::milliseconds duration() const { return _duration; }

private:
    explicit SpeechAction(Kind kind) : _kind(kind) {}

    Kind _kind;
    QString _frame;
    std::chrono::milliseconds _duration{0};
};

// How the stand-in behaves on one connection.
struct SpeechScript {
    // Once the configuration message was accepted.
    QList<SpeechAction> afterConfiguration{};
    // Once, when the audio received on the connection first reaches the byte count.
    QList<QPair<qint64, QList<SpeechAction>>> atAudioBytes{};
    // The answers to the finalize messages, in order. A finalize beyond the list is
    // answered with the fixed transcript (when audio came since the last one) and the
    // end marker.
    QList<QList<SpeechAction>> finalizeAnswers{};
};

// What the stand-in saw on one connection.
struct SpeechConnectionRecord {
    // The first text frame, as it came (it holds the token); kept only when its
    // token was valid, and only its start when it is long.
    QString configurationText;
    bool configured = false;
    // Why the configuration was refused; empty when it was not.
    QString refusal;
    qint64 audioBytes = 0;
    int audioFrames = 0;
    int finalizes = 0;
    // Text frames after the configuration that were neither finalize messages nor expected.
    QStringList unexpectedMessages;
    bool open = true;
};

// devcloud as the realtime speech service and the token issuer in front of it:
//   POST <stage>/realtime/token
//                          {"token", "ws_url"}: a single-use token for one connection
//                          at ws://127.0.0.1:<port>/realtime/speech
//   websocket /realtime/speech
//                          first frame: the configuration message (keys, order and values
//                          checked, the token among them); then binary PCM frames
//                          (counted) and {"type":"finalize"}, answered with final tokens
//                          and the end marker "<fin>". A refused configuration or an
//                          unexpected message gets an error object, then a close.
// Tests script each connection (queueScript): interim tokens, error objects, a dropped
// socket, a server close, a late or missing end marker. Without a script every
// utterance is answered with a fixed transcript, for the local run.
class RealtimeSpeechStandIn {
public:
    static constexpr const char *kTokenPath = "/realtime/token";
    static constexpr const char *kSpeechPath = "/realtime/speech";
    static constexpr std::chrono::minutes kTokenLifetime{10};

    // The token route lies below `restBasePath`, the REST API's stage ("/prd").
    RealtimeSpeechStandIn(DevCloudServer &server, const QString &restBasePath);
    ~RealtimeSpeechStandIn();

    // Where the token request goes: the stage and kTokenPath.
    const QString &tokenRoute() const;

    // Runs before a token is issued; throwing HttpError refuses the request (the
    // request signature check goes here).
    void setRequestCheck(std::function<void(const HttpRequest &)> check);

    // The next connection without a script takes this one.
    void queueScript(SpeechScript script);
    // The text every unscripted utterance is recognised as.
    void setFixedTranscript(QString text);
    const QString &fixedTranscript() const;

    int tokensIssued() const;
    // The latest connections (at most limits::kSpeechRecords of them).
    QList<std::shared_ptr<const SpeechConnectionRecord>> connections() const;
    // Connections whose socket is still open.
    int openConnections() const;

    // `text` as the service would cut it: words, each after the first with its leading space.
    static QStringList tokenTexts(const QString &text);

private:
    struct State;
    struct Session;

    std::shared_ptr<State> _state;
};

// The path of the deployment's REST API address: its stage ("/prd"), or "" without one.
QString deploymentRestBasePath();

// The dictation engine's back end on one server: the token issuer, the speech service
// and the transcripts API. The program's one line of set-up.
struct DictationStandIns {
    // Below the stage of the deployment's REST API address.
    explicit DictationStandIns(DevCloudServer &server) : DictationStandIns(server, deploymentRestBasePath()) {}
    DictationStandIns(DevCloudServer &server, const QString &restBasePath)
        : speech(server, restBasePath), transcripts(server, restBasePath)
    {
    }

    // The check in front of both REST routes (the request signature).
    void setRequestCheck(const std::function<void(const HttpRequest &)> &check)
    {
        speech.setRequestCheck(check);
        transcripts.setRequestCheck(check);
    }

    RealtimeSpeechStandIn speech;
    TranscriptsApiStandIn transcripts;
};

} // namespace qv::devcloud

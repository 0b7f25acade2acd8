#pragma once

#include "tools/devcloud/dev_cloud_server.h"

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qv::devcloud {

// How the stand-in answers one correction request.
class CorrectionAnswer {
public:
    enum class Kind { Identity, Rewrite, Raw };

    // The raw text between the markers, unchanged.
    static CorrectionAnswer identity();
    // {"corrected_text": text}, whatever was asked.
    static CorrectionAnswer rewrite(QString text);
    // `status` with API Gateway's {"message": ...} body.
    static CorrectionAnswer status(int status);
    // Any body, status and content type.
    static CorrectionAnswer raw(QByteArray body, int status = 200, QByteArray contentType = "application/json");

    // The same answer, sent only after `stall` on the server's clock.
    CorrectionAnswer after(std::chrono::milliseconds stall) const;

    Kind kind() const { return _kind; }
    const QString &text() const { return _text; }
    const QByteArray &body() const { return _body; }
    int statusCode() const { return _status; }
    const QByteArray &contentType() const { return _contentType; }
    std::chrono::milliseconds stall() const { return _stall; }

private:
    explicit CorrectionAnswer(Kind kind) : _kind(kind) {}

    Kind _kind;
    QString _text;
    QByteArray _body;
    int _status = 200;
    QByteArray _contentType = "application/json";
    std::chrono::milliseconds _stall{0};
};

// One correction request as the stand-in took it.
struct CorrectionRecord {
    HttpHeaders headers;
    QByteArray body;
    // The body parsed; null when it is not JSON.
    std::shared_ptr<const nlohmann::ordered_json> json;
    // Why it was refused with 400 or 415; empty when it was answered as scripted.
    QString refusal;
};

// devcloud as the transcripts API:
//   POST <stage>/transcripts/correct
//                               content type "application/json; charset=utf-8"; a JSON
//                               object with "mode", "raw_text_with_context" (one start
//                               and one end marker, in this order), "language_code",
//                               "secondary_languages", "keyterms" and, in edit mode only,
//                               "instructions", in this order. Answers
//                               {"corrected_text": ...}: in dictation mode the raw text
//                               unchanged, in edit mode the scripted edit of the selection
//                               (scriptedEdit), unless a test queued other answers (a
//                               rewrite, a status, any body, a stall).
class TranscriptsApiStandIn {
public:
    static constexpr const char *kCorrectPath = "/transcripts/correct";
    static constexpr const char *kContentType = "application/json; charset=utf-8";

    // The route lies below `restBasePath`, the REST API's stage ("/prd").
    TranscriptsApiStandIn(DevCloudServer &server, const QString &restBasePath);
    ~TranscriptsApiStandIn();

    // Where correction requests go: the stage and kCorrectPath.
    const QString &correctRoute() const;

    // Runs first; throwing HttpError refuses the request (the request signature check goes here).
    void setRequestCheck(std::function<void(const HttpRequest &)> check);

    // Well-formed requests take the queued answers in order; then the default again.
    void queueAnswer(CorrectionAnswer answer);

    QList<CorrectionRecord> requests() const;

    // The raw text between the markers of a "raw_text_with_context"; nothing when the
    // markers are missing, repeated or out of order.
    static std::optional<QString> rawTextOf(const QString &rawTextWithContext);

    // The stand-in does not understand instructions; it edits every selection so that
    // the edit shows: into capitals, or into small letters when it is in capitals
    // already, or, without letters, into the spoken instruction.
    static QString scriptedEdit(const QString &selection, const QString &instructions);

private:
    struct State;

    std::shared_ptr<State> _state;
};

} // namespace qv::devcloud

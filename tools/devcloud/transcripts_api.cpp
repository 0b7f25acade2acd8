#include "tools/devcloud/transcripts_api.h"

#include "runtime/core/json.h"

#include <deque>

namespace qv::devcloud {

namespace {

const QString kStart = QStringLiteral("<<<RAW_TEXT_START>>>");
const QString kEnd = QStringLiteral("<<<RAW_TEXT_END>>>");
const QStringList kTranscriptLanguages = {QStringLiteral("de"), QStringLiteral("fr"), QStringLiteral("it"),
                                    QStringLiteral("en")};

HttpResponse gatewayError(int status, const QString &message)
{
    return HttpResponse::json(Json{{"message", toStd(message)}}, status);
}

bool isTextArray(const Json &value)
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

// Why the body is not a correction request; empty when it is one.
QString transcriptRefusal(const Json &body)
{
    if (!body.is_object()) {
        return QStringLiteral("The body must be a JSON object.");
    }
    std::vector<std::string> keys;
    for (const auto &item : body.items()) {
        keys.push_back(item.key());
    }
    std::vector<std::string> expected = {"mode", "raw_text_with_context", "language_code", "secondary_languages",
                                         "keyterms"};
    const bool edit = body.contains("mode") && body["mode"] == "edit";
    if (edit) {
        expected.push_back("instructions");
    }
    if (keys != expected) {
        return QStringLiteral("The body must hold mode, raw_text_with_context, language_code, secondary_languages, "
                              "keyterms and, in edit mode only, instructions, in this order.");
    }
    if (body["mode"] != "dictation" && body["mode"] != "edit") {
        return QStringLiteral("mode must be dictation or edit.");
    }
    if (!body["raw_text_with_context"].is_string() ||
        !TranscriptsApiStandIn::rawTextOf(fromStd(body["raw_text_with_context"].get<std::string>()))) {
        return QStringLiteral("raw_text_with_context must hold one start and one end marker, in this order.");
    }
    if (!body["language_code"].is_string() ||
        !kTranscriptLanguages.contains(fromStd(body["language_code"].get<std::string>()))) {
        return QStringLiteral("Unknown language_code.");
    }
    if (!isTextArray(body["secondary_languages"])) {
        return QStringLiteral("secondary_languages must be a list of language codes.");
    }
    QStringList others = kTranscriptLanguages;
    others.removeAll(fromStd(body["language_code"].get<std::string>()));
    QStringList secondary;
    for (const Json &code : body["secondary_languages"]) {
        secondary.append(fromStd(code.get<std::string>()));
    }
    if (secondary != others) {
        return QStringLiteral("secondary_languages must be the other three codes, in the order de, fr, it, en.");
    }
    if (!isTextArray(body["keyterms"])) {
        return QStringLiteral("keyterms must be a list of strings.");
    }
    if (edit && !body["instructions"].is_string()) {
        return QStringLiteral("instructions must be a string.");
    }
    return {};
}

} // namespace

CorrectionAnswer CorrectionAnswer::identity() { return CorrectionAnswer(Kind::Identity); }

CorrectionAnswer CorrectionAnswer::rewrite(QString text)
{
    CorrectionAnswer answer(Kind::Rewrite);
    answer._text = std::move(text);
    return answer;
}

CorrectionAnswer CorrectionAnswer::status(int status)
{
    return raw(QByteArray::fromStdString(
                   Json{{"message", status >= 500 ? "Internal server error" : "Request refused"}}.dump()),
               status);
}

CorrectionAnswer CorrectionAnswer::raw(QByteArray body, int status, QByteArray contentType)
{
    CorrectionAnswer answer(Kind::Raw);
    answer._body = std::move(body);
    answer._status = status;
    answer._contentType = std::move(contentType);
    return answer;
}

CorrectionAnswer CorrectionAnswer::after(std::chrono::milliseconds stall) const
{
    CorrectionAnswer answer = *this;
    answer._stall = stall;
    return answer;
}

struct TranscriptsApiStandIn::State {
    DevCloudServer *server = nullptr; // asked only while it dispatches a request
    QString route;
    std::function<void(const HttpRequest &)> check;
    std::deque<CorrectionAnswer> answers;
    QList<CorrectionRecord> requests;
};

namespace {

HttpResponse responseOf(const CorrectionAnswer &answer, const QString &rawText)
{
    switch (answer.kind()) {
    case CorrectionAnswer::Kind::Identity:
        return HttpResponse::json(Json{{"corrected_text", toStd(rawText)}});
    case CorrectionAnswer::Kind::Rewrite:
        return HttpResponse::json(Json{{"corrected_text", toStd(answer.text())}});
    case CorrectionAnswer::Kind::Raw:
        break;
    }
    return HttpResponse::bytes(answer.body(), answer.contentType(), answer.statusCode());
}

QCoro::Task<HttpResponse> answerLater(QCoro::Task<void> stall, CorrectionAnswer answer, QString rawText)
{
    co_await std::move(stall);
    const HttpResponse response = responseOf(answer, rawText);
    co_return response;
}

QCoro::Task<HttpResponse> answered(HttpResponse response) { co_return response; }

} // namespace

TranscriptsApiStandIn::TranscriptsApiStandIn(DevCloudServer &server, const QString &restBasePath)
    : _state(std::make_shared<State>())
{
    _state->server = &server;
    _state->route = restBasePath + QLatin1StringView(kCorrectPath);
    const std::weak_ptr<State> weakState = _state;
    DevCloudServer::AsyncHttpHandler handler = [weakState](const HttpRequest &request) -> QCoro::Task<HttpResponse> {
        const auto state = weakState.lock();
        if (!state) {
            return answered(gatewayError(503, QStringLiteral("The transcripts API is shutting down.")));
        }
        if (state->check) {
            state->check(request);
        }
        CorrectionRecord record;
        record.headers = request.headers;
        record.body = request.body;
        const Json body = Json::parse(request.body.cbegin(), request.body.cend(), nullptr, false);
        if (!body.is_discarded()) {
            record.json = std::make_shared<const Json>(body);
        }
        if (request.header("Content-Type") != kContentType) {
            record.refusal = QStringLiteral("Unsupported Media Type");
            state->requests.append(record);
            return answered(gatewayError(415, record.refusal));
        }
        record.refusal = body.is_discarded() ? QStringLiteral("The body is not JSON.") : transcriptRefusal(body);
        state->requests.append(record);
        if (!record.refusal.isEmpty()) {
            return answered(gatewayError(400, record.refusal));
        }

        const QString rawText = *rawTextOf(fromStd(body["raw_text_with_context"].get<std::string>()));
        CorrectionAnswer answer = body["mode"] == "edit"
            ? CorrectionAnswer::rewrite(scriptedEdit(rawText, fromStd(body["instructions"].get<std::string>())))
            : CorrectionAnswer::identity();
        if (!state->answers.empty()) {
            answer = state->answers.front();
            state->answers.pop_front();
        }
        if (answer.stall() <= std::chrono::milliseconds::zero()) {
            return answered(responseOf(answer, rawText));
        }
        return answerLater(state->server->pause(answer.stall()), answer, rawText);
    };
    server.addRoute("POST", _state->route, std::move(handler));
}

TranscriptsApiStandIn::~TranscriptsApiStandIn() = default;

QString TranscriptsApiStandIn::scriptedEdit(const QString &selection, const QString &instructions)
{
    if (const QString upper = selection.toUpper(); upper != selection) {
        return upper;
    }
    if (const QString lower = selection.toLower(); lower != selection) {
        return lower;
    }
    return instructions;
}

const QString &TranscriptsApiStandIn::correctRoute() const { return _state->route; }

void TranscriptsApiStandIn::setRequestCheck(std::function<void(const HttpRequest &)> check)
{
    _state->check = std::move(check);
}

void TranscriptsApiStandIn::queueAnswer(CorrectionAnswer answer) { _state->answers.push_back(std::move(answer)); }

QList<CorrectionRecord> TranscriptsApiStandIn::requests() const { return _state->requests; }

std::optional<QString> TranscriptsApiStandIn::rawTextOf(const QString &rawTextWithContext)
{
    const qsizetype start = rawTextWithContext.indexOf(kStart);
    const qsizetype end = rawTextWithContext.indexOf(kEnd);
    if (start < 0 || end < 0 || end < start + kStart.size() || rawTextWithContext.count(kStart) != 1 ||
        rawTextWithContext.count(kEnd) != 1) {
        return std::nullopt;
    }
    return rawTextWithContext.mid(start + kStart.size(), end - start - kStart.size());
}

} // namespace qv::devcloud

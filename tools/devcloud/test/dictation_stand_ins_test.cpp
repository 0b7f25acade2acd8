#include "tools/devcloud/speech_stand_in.h"
#include "tools/devcloud/test/server_fixture.h"

#include "runtime/core/json.h"

#include <QWebSocket>

namespace qv::devcloud {
namespace {

using namespace std::chrono_literals;

class DictationStandInsTest : public test::ServerTest {
protected:
    QString issueToken()
    {
        const auto reply = call("POST", standIns.speech.tokenRoute());
        EXPECT_EQ(reply.status, 200);
        return fromStd(reply.json()["token"].get<std::string>());
    }

    // Builds the first message of a session. With the default key the order is api_key, model,
    // audio_format and so on. With "model" as the first key, the token put there is overwritten by
    // the model name and api_key is added last, so the content is complete and just the order is
    // wrong. This rests on Json keeping the order of insertion.
    static QString configuration(const QString &token, const char *firstKey = "api_key")
    {
        Json message = Json::object();
        message[firstKey] = toStd(token);
        message["model"] = "stt-rt-v5";
        message["audio_format"] = "pcm_s16le";
        message["sample_rate"] = 16000;
        message["num_channels"] = 1;
        message["language_hints"] = {"de", "fr", "it", "en"};
        message["context"] = {{"text", "Medizinisches Diktat."}};
        if (std::string(firstKey) != "api_key") {
            message["api_key"] = toStd(token);
        }
        return QString::fromStdString(message.dump());
    }

    // Opens a socket to the speech endpoint, sends `frames` (text, or binary when
    // prefixed with "bin:"), and collects what comes back until the server closes.
    QStringList exchange(const QStringList &frames)
    {
        // The frames must end in something that makes the server close, for the wait below ends on
        // nothing else. A session that is merely valid would run into the failure of that wait.
        QWebSocket socket;
        QStringList received;
        bool closed = false;
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString &text) { received << text; });
        QObject::connect(&socket, &QWebSocket::disconnected, [&] { closed = true; });
        socket.open(server.webSocketUrl(RealtimeSpeechStandIn::kSpeechPath));
        EXPECT_TRUE(qv::test::pumpUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        for (const QString &frame : frames) {
            // The prefix is cut off before sending: "bin:xx" goes out as a binary message of the
            // two bytes "xx".
            if (frame.startsWith(u"bin:")) {
                socket.sendBinaryMessage(frame.mid(4).toUtf8());
            } else {
                socket.sendTextMessage(frame);
            }
        }
        EXPECT_TRUE(qv::test::pumpUntil([&] { return closed; }));
        return received;
    }

    // Built on the server of the base class, which exists before this member and outlives it.
    DictationStandIns standIns{server};
};

TEST_F(DictationStandInsTest, TheSpeechServiceRefusesWhatTheServiceWouldNot)
{
    // This token is used in the first row and again after the loop. A configuration refused for
    // its key order does not use it up, whereas the last row gets a token of its own because its
    // configuration is accepted.
    const QString token = issueToken();
    const struct {
        const char *name;
        QStringList frames;
        const char *answer;
    } cases[] = {
        {"keys out of order", {configuration(token, "model")},
         R"({"error_code":400,"error_message":"The configuration must hold api_key, model, audio_format, )"
         R"(sample_rate, num_channels, language_hints and context, in this order."})"},
        {"a token never issued", {configuration("made-up")},
         R"({"error_code":401,"error_message":"Invalid api key."})"},
        {"audio first", {"bin:xx"},
         R"({"error_code":400,"error_message":"The first message must be the configuration."})"},
        {"a message after the configuration that is no finalize", {configuration(issueToken()), R"({"type":"stop"})"},
         R"({"error_code":400,"error_message":"Unexpected message."})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison takes the whole list, so exactly one message may arrive before the server
        // closes.
        EXPECT_EQ(exchange(c.frames), QStringList{QString::fromLatin1(c.answer)});
    }

    // A token serves one connection only, and only for its lifetime.
    EXPECT_EQ(exchange({configuration(token), R"({"type":"finalize"})", "{}"}),
              (QStringList{R"({"tokens":[{"text":"<fin>","is_final":true}]})",
                           R"({"error_code":400,"error_message":"Unexpected message."})"}));
    // The second use of a token is answered like one that was never issued, while the one past its
    // lifetime below gets an answer of its own.
    EXPECT_EQ(exchange({configuration(token)}),
              QStringList{R"({"error_code":401,"error_message":"Invalid api key."})"});
    const QString stale = issueToken();
    // One second past the lifetime, on the clock of the fixture.
    clock.advance(RealtimeSpeechStandIn::kTokenLifetime + 1s);
    EXPECT_EQ(exchange({configuration(stale)}),
              QStringList{R"({"error_code":401,"error_message":"Expired api key."})"});
}

TEST_F(DictationStandInsTest, TheRequestCheckGuardsBothRestRoutes)
{
    // Both lie below the stage of the deployment's REST API address.
    EXPECT_EQ(standIns.speech.tokenRoute(), deploymentRestBasePath() + "/realtime/token");
    EXPECT_EQ(standIns.transcripts.correctRoute(), deploymentRestBasePath() + "/transcripts/correct");
    // With an empty base path the two comparisons above would hold without showing any stage in
    // front of the routes.
    EXPECT_FALSE(deploymentRestBasePath().isEmpty());
    // The check refuses by throwing the response to send. It looks just for a header that is not
    // empty, so "x" passes further down.
    standIns.setRequestCheck([](const HttpRequest &request) {
        if (request.header("Authorization").isEmpty()) {
            throw HttpError(HttpResponse::json(Json{{"message", "Missing Authentication Token"}}, 403));
        }
    });
    EXPECT_EQ(call("POST", standIns.speech.tokenRoute()).status, 403);
    // The body "{}" is no valid request either. Status 403 shows that the check comes before the
    // body is looked at.
    EXPECT_EQ(call("POST", standIns.transcripts.correctRoute(), "{}").status, 403);
    EXPECT_EQ(call("POST", standIns.speech.tokenRoute(), {}, {{"Authorization", "AWS4-HMAC-SHA256 ..."}}).status,
              200);
    // Of the two token requests so far one was refused with 403, and it issued nothing.
    EXPECT_EQ(standIns.speech.tokensIssued(), 1);
    EXPECT_EQ(call("POST", standIns.speech.tokenRoute(), "{}", {{"Authorization", "x"}}).status, 400)
        << "the token request takes no body";
}

TEST_F(DictationStandInsTest, TheTranscriptsApiRefusesMalformedRequests)
{
    const HttpHeaders json = {{"Content-Type", TranscriptsApiStandIn::kContentType}};
    // Surrounding text "a" and "c" with the selection "b" between the markers. The last check of
    // this test expects "b" alone to come back.
    const QByteArray good =
        R"({"mode":"dictation","raw_text_with_context":"a<<<RAW_TEXT_START>>>b<<<RAW_TEXT_END>>>c",)"
        R"("language_code":"de","secondary_languages":["fr","it","en"],"keyterms":[]})";
    // Each refused row breaks one rule and keeps to the others, so its status can be put down to
    // that rule. The well-formed row shows that the same headers and keys are otherwise accepted.
    const struct {
        const char *name;
        QByteArray body;
        HttpHeaders headers;
        int status;
    } cases[] = {
        {"plain JSON content type", good, {{"Content-Type", "application/json"}}, 415},
        {"keys out of order",
         R"({"raw_text_with_context":"<<<RAW_TEXT_START>>>b<<<RAW_TEXT_END>>>","mode":"dictation",)"
         R"("language_code":"de","secondary_languages":["fr","it","en"],"keyterms":[]})",
         json, 400},
        {"instructions in dictation mode",
         R"({"mode":"dictation","raw_text_with_context":"<<<RAW_TEXT_START>>>b<<<RAW_TEXT_END>>>",)"
         R"("language_code":"de","secondary_languages":["fr","it","en"],"keyterms":[],"instructions":"x"})",
         json, 400},
        {"edit mode without instructions",
         R"({"mode":"edit","raw_text_with_context":"<<<RAW_TEXT_START>>>b<<<RAW_TEXT_END>>>",)"
         R"("language_code":"de","secondary_languages":["fr","it","en"],"keyterms":[]})",
         json, 400},
        {"a second end marker",
         R"({"mode":"dictation","raw_text_with_context":"<<<RAW_TEXT_START>>>b<<<RAW_TEXT_END>>><<<RAW_TEXT_END>>>",)"
         R"("language_code":"de","secondary_languages":["fr","it","en"],"keyterms":[]})",
         json, 400},
        {"secondary languages out of order",
         R"({"mode":"dictation","raw_text_with_context":"<<<RAW_TEXT_START>>>b<<<RAW_TEXT_END>>>",)"
         R"("language_code":"de","secondary_languages":["it","fr","en"],"keyterms":[]})",
         json, 400},
        {"well formed", good, json, 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = call("POST", standIns.transcripts.correctRoute(), c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
    }
    EXPECT_EQ(call("POST", standIns.transcripts.correctRoute(), good, json).json()["corrected_text"], "b");
}

// Without a scripted answer a dictation comes back as it was said, and an edit changes
// the selection visibly, so that whoever edits by voice sees an edit.
TEST_F(DictationStandInsTest, TheDefaultEditChangesTheSelection)
{
    const HttpHeaders json = {{"Content-Type", TranscriptsApiStandIn::kContentType}};
    // Puts the selection between the markers and sends the keys in the order the API demands, with
    // instructions last. The secondary languages are de, fr, it and en without the primary one:
    // for "en" that leaves de, fr, it, and for "de" in the test above fr, it, en.
    const auto edit = [&](const std::string &selection) {
        const Json body{{"mode", "edit"},
                        {"raw_text_with_context", "before <<<RAW_TEXT_START>>>" + selection + "<<<RAW_TEXT_END>>> after"},
                        {"language_code", "en"},
                        {"secondary_languages", {"de", "fr", "it"}},
                        {"keyterms", Json::array()},
                        {"instructions", "Make the text more direct"}};
        const auto reply = call("POST", standIns.transcripts.correctRoute(), QByteArray::fromStdString(body.dump()), json);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        return reply.json()["corrected_text"].get<std::string>();
    };
    // The default edit turns text into capitals. "NOTE" would stay the same that way, so it
    // becomes small letters, and "10:30" has no letters to change, so the instruction itself comes
    // back.
    const std::pair<std::string, std::string> cases[] = {
        {"The appointment is on Monday.", "THE APPOINTMENT IS ON MONDAY."},
        {"Der Termin ist am Montag, bitte Unterlagen mitbringen.", "DER TERMIN IST AM MONTAG, BITTE UNTERLAGEN MITBRINGEN."},
        {"NOTE", "note"},
        {"10:30", "Make the text more direct"},
    };
    for (const auto &[selection, edited] : cases) {
        EXPECT_EQ(edit(selection), edited) << selection;
    }
    // A test's scripted answer still comes first.
    standIns.transcripts.queueAnswer(CorrectionAnswer::identity());
    EXPECT_EQ(edit("kept"), "kept");
}

} // namespace
} // namespace qv::devcloud

#include "packages/cloud_client/api/api_exception.h"
#include "packages/common/features/realtime_transcription/realtime_websocket_service.h"

#include "packages/cloud_client/auth/session_renewal.h"
#include "packages/common/net/network_limits.h"
#include "packages/common/services_api/realtime_token_api_service.h"
#include "packages/common/services_api/test/loopback_rest_caller.h"
#include "runtime/async/fake_clock.h"
#include "runtime/async/state_error.h"
#include "runtime/core/json.h"
#include "testkit/testkit.h"
#include "tools/devcloud/speech_stand_in.h"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

namespace qv {
namespace {

using namespace std::chrono_literals;
using devcloud::DevCloudServer;
using devcloud::HttpResponse;
using devcloud::SpeechAction;
using devcloud::SpeechScript;

RealtimeTranscriptionSessionConfig configOf(LanguageEntity language, QStringList terms = {})
{
    return RealtimeTranscriptionSessionConfig::fromPreferences({.language = language, .terms = std::move(terms)},
                                                               std::nullopt);
}

// An event as a short text, for comparing sequences: "text:<text>" or
// "error:<message>[ fatal][ cause]".
QString describeEvent(const TranscriptionEvent &event)
{
    if (const auto *text = std::get_if<TranscriptionCommittedText>(&event)) {
        return QStringLiteral("text:") + text->text;
    }
    const auto &error = std::get<TranscriptionError>(event);
    return QStringLiteral("error:") + error.errorMessage + (error.fatal ? QStringLiteral(" fatal") : QString()) +
           (error.cause ? QStringLiteral(" cause") : QString());
}

class RealtimeWebSocketServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
        subscription = service->events().listen(
            [this](const TranscriptionEvent &event) { events.append(describeEvent(event)); }, {},
            [this] { eventsDone = true; });
    }

    void TearDown() override
    {
        subscription.cancel();
        service.reset();
        test::pumpPending();
    }

    void connect(const RealtimeTranscriptionSessionConfig &configuration)
    {
        test::runTask(service->connect(configuration));
    }

    // Connects with German and finalizes one utterance of `audio` bytes.
    void connectAndFinalize(qsizetype audio = 3840)
    {
        connect(german);
        service->sendAudioChunk(QByteArray(audio, '\x01'));
        service->finalizeSegment();
    }

    bool waitForEvents(qsizetype count)
    {
        return test::pumpUntil([&] { return events.size() >= count; });
    }

    // Runs what is queued already (events, received frames), to see that nothing more comes of it.
    void settle() { test::pumpPending(20); }

    std::shared_ptr<const devcloud::SpeechConnectionRecord> lastConnection() const
    {
        const auto connections = standIns.speech.connections();
        return connections.isEmpty() ? nullptr : connections.last();
    }

    // Shared: the speech engine's work holds the clock while it runs.
    std::shared_ptr<FakeClock> sharedClock = std::make_shared<FakeClock>();
    FakeClock &clock = *sharedClock;
    DevCloudServer server{clock};
    devcloud::DictationStandIns standIns{server};
    std::shared_ptr<test::LoopbackRestCaller> caller = 
        std::make_shared<test::LoopbackRestCaller>(
            [this] { return server.url(devcloud::deploymentRestBasePath()); });
    std::shared_ptr<RealtimeTokenApiService> tokens = std::make_shared<RealtimeTokenApiService>(caller, sharedClock);
    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    std::unique_ptr<RealtimeWebSocketService> service =
        std::make_unique<RealtimeWebSocketService>(tokens, sharedClock, reporter);
    StreamSubscription subscription;
    QStringList events;
    bool eventsDone = false;
    const RealtimeTranscriptionSessionConfig german = configOf(LanguageEntity::de_CH, {"Metoprolol"});
};

TEST(RealtimeWebSocketServiceConfiguration, MessageCarriesTokenFormatRateHintsAndContext)
{
    const Json german = RealtimeWebSocketService::buildConfiguration(configOf(LanguageEntity::de_CH), "tok");
    EXPECT_EQ(german.dump(),
              Json({{"api_key", "tok"},
                    {"model", "stt-rt-v5"},
                    {"audio_format", "pcm_s16le"},
                    {"sample_rate", 16000},
                    {"num_channels", 1},
                    {"language_hints", {"de", "fr", "it", "en"}},
                    {"context",
                     {{"text", toStd(medicalContextText(u"de"))},
                      {"terms",
                       {"neue Zeile", "neuer Absatz", "Aufzählungspunkt", "Punkt", "Komma", "Doppelpunkt",
                        "Fragezeichen", "Ausrufezeichen", "Klammer auf", "Klammer zu"}}}}})
                  .dump());

    const Json french =
        RealtimeWebSocketService::buildConfiguration(configOf(LanguageEntity::fr_CH).copyWith(48000), "tok");
    EXPECT_EQ(french["language_hints"], Json({"fr", "de", "it", "en"}));
    EXPECT_EQ(french["sample_rate"], 48000);
    EXPECT_EQ(french["context"]["text"], toStd(medicalContextText(u"fr")));
}

TEST(RealtimeWebSocketServiceAddress, OnlySecureSocketsOrThisMachine)
{
    const struct {
        const char *url;
        bool allowed;
    } cases[] = {
        {"wss://speech.example.com/v1/realtime", true},
        {"WSS://speech.example.com/", true},
        {"ws://127.0.0.1:47800/realtime/speech", true},
        {"ws://127.8.9.10/x", true},
        {"ws://localhost:1234/x", true},
        {"ws://[::1]:1234/x", true},
        {"ws://speech.example.com/v1/realtime", false},
        {"ws://10.0.0.1/x", false},
        {"ws://127.0.0.1.example.com/x", false},
        {"https://speech.example.com/", false},
        {"http://127.0.0.1/", false},
        {"wss:///no-host", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(RealtimeWebSocketService::isAllowedSpeechAddress(QUrl(QString::fromLatin1(c.url), QUrl::StrictMode)),
                  c.allowed);
    }
}

TEST_F(RealtimeWebSocketServiceTest, EqualConfigurationsShareOneTokenHandshakeAndConfigurationMessage)
{
    connect(german);
    connect(configOf(LanguageEntity::de_CH, {"Metoprolol"}));
    service->sendAudioChunk(QByteArray(3840, '\x02'));
    service->sendAudioChunk(QByteArray(1000, '\x03'));
    ASSERT_TRUE(test::pumpUntil([&] { return lastConnection() && lastConnection()->audioBytes == 4840; }));

    EXPECT_TRUE(service->isConnected());
    EXPECT_EQ(standIns.speech.tokensIssued(), 1);
    ASSERT_EQ(standIns.speech.connections().size(), 1);
    const auto connection = lastConnection();
    EXPECT_TRUE(connection->configured) << connection->refusal.toStdString();
    EXPECT_EQ(connection->audioFrames, 2);
    EXPECT_TRUE(connection->unexpectedMessages.isEmpty());
    // The one configuration message is exactly the built one, with this connection's token.
    const Json sent = Json::parse(connection->configurationText.toStdString());
    EXPECT_EQ(sent.dump(),
              RealtimeWebSocketService::buildConfiguration(german, fromStd(sent["api_key"].get<std::string>())).dump());
}

TEST_F(RealtimeWebSocketServiceTest, ASampleRateChangeOpensANewConnectionWithANewToken)
{
    connect(german);
    connect(german.copyWith(48000));
    ASSERT_TRUE(test::pumpUntil([&] {
        const auto connections = standIns.speech.connections();
        return connections.size() == 2 && !connections[0]->open && !connections[1]->configurationText.isEmpty();
    }));

    EXPECT_EQ(standIns.speech.tokensIssued(), 2);
    const auto connections = standIns.speech.connections();
    ASSERT_EQ(connections.size(), 2);
    EXPECT_FALSE(connections[0]->open);
    EXPECT_TRUE(connections[1]->configured) << connections[1]->refusal.toStdString();
    const Json first = Json::parse(connections[0]->configurationText.toStdString());
    const Json second = Json::parse(connections[1]->configurationText.toStdString());
    EXPECT_EQ(first["sample_rate"], 16000);
    EXPECT_EQ(second["sample_rate"], 48000);
    EXPECT_NE(first["api_key"], second["api_key"]);
    settle();
    EXPECT_TRUE(events.isEmpty()) << events.join(u'\n').toStdString();
}

TEST_F(RealtimeWebSocketServiceTest, ServerMessagesBecomeCommittedTextsAndErrors)
{
    const QString fin = QStringLiteral("<fin>");
    const struct {
        const char *name;
        QList<SpeechAction> answer;
        QStringList expected;
        QString pendingAfterwards;
    } cases[] = {
        {"tokens carry their own spaces",
         {SpeechAction::finalTokens({"Blutdruck", " normal"}), SpeechAction::endMarker()},
         {"text:Blutdruck normal"}, {}},
        {"outer white space trimmed, inner kept",
         {SpeechAction::finalTokens({"  Puls  regelmässig ", "\n"}), SpeechAction::endMarker()},
         {"text:Puls  regelmässig"}, {}},
        {"end marker with an empty buffer", {SpeechAction::endMarker()}, {"text:"}, {}},
        {"interim tokens never reach the buffer",
         {SpeechAction::interimTokens({"vielleicht"}), SpeechAction::finalTokens({"sicher"}),
          SpeechAction::text(R"({"tokens":[{"text":"nie","is_final":"true"},{"text":"nie"},"nie",)"
                             R"({"text":null,"is_final":true},{"is_final":true}]})"),
          SpeechAction::endMarker()},
         {"text:sicher"}, {}},
        {"several end markers in one message",
         {SpeechAction::finalTokens({"eins", fin, " zwei", fin})}, {"text:eins", "text:zwei"}, {}},
        {"error with its message",
         {SpeechAction::finalTokens({"halb"}), SpeechAction::error(503, QStringLiteral("Service overloaded"))},
         {"error:Service overloaded fatal"}, "halb"},
        {"error without message", {SpeechAction::error("E42", std::nullopt)},
         {"error:Realtime transcription error fatal"}, {}},
        {"error with a null message", {SpeechAction::text(R"({"error_code":7,"error_message":null})")},
         {"error:Realtime transcription error fatal"}, {}},
        {"error and tokens together: only the error",
         {SpeechAction::text(R"({"error_code":500,"error_message":"boom","tokens":)"
                             R"([{"text":"x","is_final":true},{"text":"<fin>","is_final":true}]})")},
         {"error:boom fatal"}, {}},
        {"null error code with tokens: the tokens count",
         {SpeechAction::text(R"({"error_code":null,"tokens":[{"text":"ok","is_final":true},)"
                             R"({"text":"<fin>","is_final":true}]})")},
         {"text:ok"}, {}},
        {"other messages are skipped",
         {SpeechAction::text("[1,2]"), SpeechAction::text(R"({"tokens":"none"})"), SpeechAction::text("{}"),
          SpeechAction::finalTokens({"danach"}), SpeechAction::endMarker()},
         {"text:danach"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        standIns.speech.queueScript(SpeechScript{.finalizeAnswers = {c.answer}});
        test::runTask(service->close());
        connectAndFinalize();
        ASSERT_TRUE(waitForEvents(c.expected.size())) << events.join(u'\n').toStdString();
        settle();
        EXPECT_EQ(events, c.expected);
        EXPECT_EQ(service->takePendingText(), c.pendingAfterwards);
        EXPECT_EQ(service->takePendingText(), QString()) << "taking empties the buffer";
    }
    EXPECT_TRUE(reporter->reports.isEmpty()) << reporter->reports.join(u'\n').toStdString();
}

// The service refusing the connection's authorisation renews the session's credentials
// for the next connection; its other errors do not.
TEST_F(RealtimeWebSocketServiceTest, ARefusedAuthorisationRenewsTheSessionForTheNextConnection)
{
    class CountingRenewal final : public cloud::SessionRenewal {
    public:
        QCoro::Task<void> renewRefusedCredentials() override
        {
            ++renewals;
            co_return;
        }
        QCoro::Task<void> endRefusedSession() override { co_return; }
        int renewals = 0;
    };
    const auto renewal = std::make_shared<CountingRenewal>();
    subscription.cancel();
    service = std::make_unique<RealtimeWebSocketService>(tokens, sharedClock, reporter, renewal);
    subscription = service->events().listen([this](const TranscriptionEvent &event) {
        if (const auto *error = std::get_if<TranscriptionError>(&event)) {
            events << QStringLiteral("error:") + error->errorMessage;
        }
    });
    const struct {
        SpeechAction answer;
        int renewals;
    } cases[] = {
        {SpeechAction::error(401, QStringLiteral("Invalid api key.")), 1},
        {SpeechAction::error(403, QStringLiteral("Forbidden.")), 2},
        {SpeechAction::error(503, QStringLiteral("Service overloaded")), 2},
        {SpeechAction::error("401", QStringLiteral("A code that is text")), 2},
    };
    for (const auto &c : cases) {
        events.clear();
        standIns.speech.queueScript(SpeechScript{.finalizeAnswers = {{c.answer}}});
        test::runTask(service->close());
        connectAndFinalize();
        ASSERT_TRUE(waitForEvents(1));
        settle();
        EXPECT_EQ(renewal->renewals, c.renewals) << events.join(u'\n').toStdString();
    }
}

TEST_F(RealtimeWebSocketServiceTest, AMessageThatIsNotJsonIsReportedWithoutItsTextAndSkipped)
{
    standIns.speech.queueScript(SpeechScript{
        .finalizeAnswers = {{SpeechAction::text(R"({"tokens":[{"text":"Diagnose Angina pectoris)"),
                             SpeechAction::finalTokens({"weiter"}), SpeechAction::endMarker()}}});
    connectAndFinalize();
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(events, QStringList{"text:weiter"});
    ASSERT_EQ(reporter->origins, QStringList{"RealtimeWebSocketService"});
    EXPECT_TRUE(reporter->reports[0].contains(QStringLiteral("not JSON"))) << reporter->reports[0].toStdString();
    EXPECT_FALSE(reporter->reports[0].contains(QStringLiteral("Angina"))) << reporter->reports[0].toStdString();
}

TEST_F(RealtimeWebSocketServiceTest, ALateEndMarkerCommitsLateAndAMissingOneLeavesTheTextBuffered)
{
    standIns.speech.queueScript(SpeechScript{.finalizeAnswers = {
                                                 {SpeechAction::finalTokens({"spät"}), SpeechAction::pause(3s),
                                                  SpeechAction::endMarker()},
                                                 // The frame that is not JSON gets reported: the
                                                 // sign that everything before it has arrived.
                                                 {SpeechAction::finalTokens({" ohne", " Ende"}),
                                                  SpeechAction::text("not json")},
                                             }});
    connectAndFinalize();
    settle();
    EXPECT_TRUE(events.isEmpty());
    clock.advance(3s);
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(events, QStringList{"text:spät"});

    service->finalizeSegment();
    ASSERT_TRUE(test::pumpUntil([&] { return !reporter->reports.isEmpty(); }));
    settle();
    EXPECT_EQ(events.size(), 1);
    EXPECT_EQ(service->takePendingText(), QStringLiteral("ohne Ende"));
}

TEST_F(RealtimeWebSocketServiceTest, UnscriptedUtterancesGetTheFixedTranscript)
{
    connectAndFinalize();
    ASSERT_TRUE(waitForEvents(1));
    service->finalizeSegment(); // no audio since: nothing recognised
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events, (QStringList{"text:" + standIns.speech.fixedTranscript(), "text:"}));
}

TEST_F(RealtimeWebSocketServiceTest, AServerCloseIsOneLossWithoutCauseAndTheBufferStays)
{
    standIns.speech.queueScript(SpeechScript{
        .afterConfiguration = {SpeechAction::finalTokens({"Halb", " fertig"}), SpeechAction::close()}});
    connect(german);
    ASSERT_TRUE(waitForEvents(1));
    settle();
    EXPECT_EQ(events, QStringList{"error:Realtime connection lost"});
    EXPECT_FALSE(service->isConnected());
    EXPECT_EQ(service->takePendingText(), QStringLiteral("Halb fertig"));

    // Nothing is sent any more, nothing more is reported; the next connect starts afresh.
    service->sendAudioChunk(QByteArray(10, '\x01'));
    service->finalizeSegment();
    connect(german);
    EXPECT_EQ(standIns.speech.tokensIssued(), 2);
    settle();
    EXPECT_EQ(events.size(), 1);
    EXPECT_EQ(standIns.speech.connections()[0]->audioBytes, 0);
}

TEST_F(RealtimeWebSocketServiceTest, AnOversizedAnswerEndsTheSessionKeepsWhatWasCommittedAndTheNextOneIsServed)
{
    // The app's own limits, as the product runs.
    const QString overLong(net::kMaxSpeechMessageBytes, u'a');
    QList<SpeechAction> endless;
    for (qsizetype sent = 0; sent <= net::kMaxPendingTranscriptChars; sent += 64 * 1024) {
        endless.append(SpeechAction::finalTokens({QString(64 * 1024, u'b')}));
    }
    struct Case {
        const char *name;
        QList<SpeechAction> afterCommit;
        qsizetype pendingAtMost;
    };
    const QList<Case> cases = {
        {"one message larger than allowed", {SpeechAction::finalTokens({overLong})}, 0},
        {"text that never reaches an end marker", endless, net::kMaxPendingTranscriptChars},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        QList<SpeechAction> script = {SpeechAction::finalTokens({"Blutdruck", " normal"}), SpeechAction::endMarker()};
        script.append(c.afterCommit);
        standIns.speech.queueScript(SpeechScript{.afterConfiguration = script});
        connect(german);
        ASSERT_TRUE(waitForEvents(2));
        settle();
        EXPECT_EQ(events, (QStringList{"text:Blutdruck normal", "error:Realtime connection lost cause"}));
        EXPECT_FALSE(service->isConnected());
        const QString pending = service->takePendingText();
        EXPECT_LE(pending.size(), c.pendingAtMost);

        // The next session is served as usual.
        events.clear();
        connectAndFinalize();
        ASSERT_TRUE(waitForEvents(1));
        EXPECT_EQ(events, QStringList{"text:" + standIns.speech.fixedTranscript()});
        test::runTask(service->close());
    }
}

TEST_F(RealtimeWebSocketServiceTest, ADroppedSocketIsOneLossWithItsCause)
{
    standIns.speech.queueScript(SpeechScript{.atAudioBytes = {{1, {SpeechAction::drop()}}}});
    connect(german);
    service->sendAudioChunk(QByteArray(3840, '\x01'));
    ASSERT_TRUE(waitForEvents(1));
    settle();
    EXPECT_EQ(events, QStringList{"error:Realtime connection lost cause"});
    EXPECT_FALSE(service->isConnected());
}

TEST_F(RealtimeWebSocketServiceTest, NothingOfAConnectionArrivesAfterOurOwnClose)
{
    standIns.speech.queueScript(SpeechScript{.afterConfiguration = {SpeechAction::pause(1s),
                                                                    SpeechAction::finalTokens({"zu spät"}),
                                                                    SpeechAction::endMarker(), SpeechAction::close()}});
    connect(german);
    // The stand-in's late answer is on its way (its pause began) before we close.
    ASSERT_TRUE(test::pumpUntil([&] { return lastConnection() && lastConnection()->configured; }));
    test::runTask(service->close());
    EXPECT_FALSE(service->isConnected());
    clock.advance(1s);
    ASSERT_TRUE(test::pumpUntil([&] { return standIns.speech.openConnections() == 0; }));
    settle();
    EXPECT_TRUE(events.isEmpty()) << events.join(u'\n').toStdString();
    EXPECT_EQ(service->takePendingText(), QString());
}

TEST_F(RealtimeWebSocketServiceTest, AudioWithoutAConnectionGoesNowhere)
{
    service->sendAudioChunk(QByteArray(3840, '\x01'));
    service->finalizeSegment();
    settle();
    EXPECT_TRUE(events.isEmpty());
    EXPECT_TRUE(server.journal().isEmpty());
}

// Runs connect() without waiting; `failure` is set when it failed, `done` when it ended.
struct PendingConnect {
    std::exception_ptr failure;
    bool done = false;

    QCoro::Task<void> run(RealtimeWebSocketService &service, RealtimeTranscriptionSessionConfig configuration)
    {
        try {
            co_await service.connect(std::move(configuration));
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    }

    std::string message() const
    {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            return error.what();
        }
    }
};

TEST_F(RealtimeWebSocketServiceTest, ACloseDuringTheTokenFetchSupersedesTheConnectWithoutASocket)
{
    server.injectFault("POST", standIns.speech.tokenRoute(), {.delay = 5s});
    PendingConnect pending;
    auto running = pending.run(*service, german);
    ASSERT_TRUE(test::pumpUntil([&] { return !server.journal().isEmpty(); }));

    test::runTask(service->close());
    clock.advance(5s);
    ASSERT_TRUE(test::pumpUntil([&] { return pending.done; }));
    ASSERT_TRUE(pending.failure);
    EXPECT_THROW(std::rethrow_exception(pending.failure), StateError);
    EXPECT_EQ(pending.message(), "Realtime connection was superseded");
    EXPECT_TRUE(standIns.speech.connections().isEmpty());
    EXPECT_FALSE(service->isConnected());
    settle();
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(RealtimeWebSocketServiceTest, ALaterConnectSupersedesOneStillFetchingItsToken)
{
    server.injectFault("POST", standIns.speech.tokenRoute(), {.delay = 1s});
    PendingConnect first;
    auto running = first.run(*service, german);
    ASSERT_TRUE(test::pumpUntil([&] { return !server.journal().isEmpty(); }));

    const auto english = configOf(LanguageEntity::en_US);
    connect(english);
    clock.advance(1s);
    ASSERT_TRUE(test::pumpUntil([&] { return first.done; }));
    EXPECT_EQ(first.message(), "Realtime connection was superseded");
    EXPECT_TRUE(service->isConnected());
    // Connected on our side; the server reads the configuration on a later turn.
    ASSERT_TRUE(test::pumpUntil([&] { return lastConnection() && lastConnection()->configured; }));
    ASSERT_EQ(standIns.speech.connections().size(), 1);
    EXPECT_EQ(Json::parse(lastConnection()->configurationText.toStdString())["language_hints"][0], "en");
}

TEST_F(RealtimeWebSocketServiceTest, AHungHandshakeFailsAfterTenSecondsAndReportsNothingElse)
{
    server.injectFault("GET", QString::fromLatin1(devcloud::RealtimeSpeechStandIn::kSpeechPath), {.delay = 60s});
    PendingConnect pending;
    auto running = pending.run(*service, german);
    ASSERT_TRUE(test::pumpUntil([&] { return server.journal().size() == 2; }));

    clock.advance(RealtimeWebSocketService::kHandshakeTimeLimit - 1ms);
    test::pumpPending();
    EXPECT_FALSE(pending.done);
    clock.advance(1ms);
    ASSERT_TRUE(test::pumpUntil([&] { return pending.done; }));
    EXPECT_THROW(std::rethrow_exception(pending.failure), RealtimeSocketError);
    EXPECT_EQ(pending.message(), "The speech service did not complete the websocket handshake within 10 s.");
    EXPECT_FALSE(service->isConnected());

    // The next dictation is not held up: a new token, a new socket.
    connect(german);
    EXPECT_TRUE(service->isConnected());
    EXPECT_EQ(standIns.speech.tokensIssued(), 2);
    settle();
    EXPECT_TRUE(events.isEmpty()) << events.join(u'\n').toStdString();
}

TEST_F(RealtimeWebSocketServiceTest, ConnectFailuresLeaveNoConnection)
{
    const QString port = QString::number(server.port());
    const struct {
        const char *name;
        HttpResponse tokenAnswer;
        std::function<bool(std::exception_ptr)> expected;
    } cases[] = {
        {"token refused", HttpResponse::json(Json{{"message", "Forbidden"}}, 403),
         [](std::exception_ptr e) {
             try {
                 std::rethrow_exception(e);
             } catch (const cloud::ApiOperationException &operation) {
                 return std::string(operation.what()) == "Realtime token request failed with status 403";
             } catch (...) {
                 return false;
             }
         }},
        {"plain websocket to another machine",
         HttpResponse::json(Json{{"token", "t"}, {"ws_url", "ws://speech.example.com/realtime"}}),
         [](std::exception_ptr e) {
             try {
                 std::rethrow_exception(e);
             } catch (const RealtimeSocketError &refused) {
                 return std::string(refused.what()) == "The speech service address is not a secure websocket address.";
             } catch (...) {
                 return false;
             }
         }},
        {"no speech endpoint at the address",
         HttpResponse::json(Json{{"token", "t"}, {"ws_url", toStd("ws://127.0.0.1:" + port + "/nowhere")}}),
         [](std::exception_ptr e) {
             try {
                 std::rethrow_exception(e);
             } catch (const RealtimeSocketError &) {
                 return true;
             } catch (...) {
                 return false;
             }
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.injectFault("POST", standIns.speech.tokenRoute(), {.response = c.tokenAnswer});
        PendingConnect pending;
        auto running = pending.run(*service, german);
        ASSERT_TRUE(test::pumpUntil([&] { return pending.done; }));
        ASSERT_TRUE(pending.failure);
        EXPECT_TRUE(c.expected(pending.failure)) << pending.message();
        EXPECT_FALSE(service->isConnected());
        settle();
        EXPECT_TRUE(events.isEmpty()) << events.join(u'\n').toStdString();
    }
    EXPECT_TRUE(standIns.speech.connections().isEmpty());

    // The next connect works.
    connect(german);
    EXPECT_TRUE(service->isConnected());
}

TEST_F(RealtimeWebSocketServiceTest, NoTokenOrDictatedTextInAnyLogLine)
{
    const QString dictated = QStringLiteral("Verdacht auf Lungenembolie");
    standIns.speech.queueScript(SpeechScript{
        .afterConfiguration = {SpeechAction::text(R"({"tokens":[{"text":"Lungenembolie ausgeschlossen)")},
        .finalizeAnswers = {{SpeechAction::finalTokens(devcloud::RealtimeSpeechStandIn::tokenTexts(dictated)),
                             SpeechAction::endMarker()},
                            {SpeechAction::finalTokens({"Lungenembolie"}),
                             SpeechAction::error(500, QStringLiteral("Internal error")), SpeechAction::drop()}}});
    test::LogCapture log;
    connectAndFinalize();
    ASSERT_TRUE(waitForEvents(1));
    service->finalizeSegment();
    ASSERT_TRUE(waitForEvents(3)) << events.join(u'\n').toStdString();
    settle();
    EXPECT_EQ(events, (QStringList{"text:" + dictated, "error:Internal error fatal",
                                   "error:Realtime connection lost cause"}));
    EXPECT_EQ(reporter->reports.size(), 1);

    const QString token =
        fromStd(Json::parse(lastConnection()->configurationText.toStdString())["api_key"].get<std::string>());
    ASSERT_FALSE(token.isEmpty());
    ASSERT_FALSE(log.lines().isEmpty());
    for (const QString &line : log.lines() + reporter->reports) {
        EXPECT_FALSE(line.contains(token)) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("Lungenembolie"))) << line.toStdString();
    }
}

TEST_F(RealtimeWebSocketServiceTest, DisposeClosesTheConnectionAndEndsTheEvents)
{
    connect(german);
    test::runTask(service->dispose());
    ASSERT_TRUE(test::pumpUntil([&] { return eventsDone && standIns.speech.openConnections() == 0; }));
    EXPECT_FALSE(service->isConnected());
    EXPECT_TRUE(events.isEmpty());
}

} // namespace
} // namespace qv

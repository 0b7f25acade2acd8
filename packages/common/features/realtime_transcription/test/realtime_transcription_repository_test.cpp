#include "packages/common/features/appversion/app_environment.h"
#include "packages/common/features/realtime_transcription/realtime_transcription_repository.h"
#include "packages/common/features/realtime_transcription/realtime_websocket_service.h"
#include "packages/common/features/realtime_transcription/test/simulated_capture.h"
#include "packages/common/services/analytics/analytics_service.h"
#include "packages/common/services_api/realtime_token_api_service.h"
#include "packages/common/services_api/test/loopback_rest_caller.h"
#include "packages/common/services_api/transcript_correction_api_service.h"
#include "runtime/async/fake_clock.h"
#include "runtime/core/json.h"
#include "testkit/testkit.h"
#include "tools/devcloud/speech_stand_in.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

// GoogleTest finds PrintTo by argument-dependent lookup, and QString lives in the global
// namespace, so this overload has to stay outside qv. With it a failed comparison prints the
// quoted text.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace qv {
namespace {

using namespace std::chrono_literals;
using devcloud::CorrectionAnswer;
using devcloud::DevCloudServer;
using devcloud::SpeechAction;
using devcloud::SpeechScript;
using test::pumpPending;
using test::pumpUntil;
using test::runTask;
using Repository = RealtimeTranscriptionRepository;

// `bytes` of 16-bit PCM, every sample `value`.
QByteArray pcm(qsizetype bytes, qint16 value = 1000)
{
    // The condition i + 1 < bytes writes whole samples only; with an odd size the last byte stays
    // zero. Samples are stored little-endian whatever the host's byte order.
    QByteArray data(bytes, '\0');
    for (qsizetype i = 0; i + 1 < bytes; i += 2) {
        qToLittleEndian<qint16>(value, data.data() + i);
    }
    return data;
}

// Turns an event into one line, so that a test can compare a session's whole output with a
// QStringList. A failure reads like "error:Microphone audio stream failed <- No working
// microphone", with " (fatal)" before the arrow when the error is fatal. A new alternative in
// TranscriptionEvent needs its own branch here, because std::get throws for anything but
// TranscriptionError.
QString describe(const TranscriptionEvent &event)
{
    if (const auto *text = std::get_if<TranscriptionCommittedText>(&event)) {
        return QStringLiteral("text:") + text->text;
    }
    const auto &error = std::get<TranscriptionError>(event);
    QString line = QStringLiteral("error:") + error.errorMessage;
    if (error.fatal) {
        line += QStringLiteral(" (fatal)");
    }
    if (error.cause) {
        line += QStringLiteral(" <- ") + describeError(error.cause);
    }
    return line;
}

// Analytics events as "<name> <key>=<value>...".
class RecordingAnalytics final : public AnalyticsService {
public:
    QStringList events;
    QCoro::Task<void> logEvent(QString name, std::optional<AnalyticsParameters> parameters) override
    {
        // Missing parameters count as an empty set, so the line is then just the name. A value
        // that is not a QString leaves its key with nothing after the equals sign.
        QString line = name;
        for (const auto &[key, value] : parameters.value_or(AnalyticsParameters{})) {
            line += QLatin1Char(' ') + key + QLatin1Char('=');
            if (const auto *text = std::get_if<QString>(&value)) {
                line += *text;
            }
        }
        events << line;
        co_return;
    }
};

// One dictation as the orchestrator follows it.
struct Dictation {
    // The listeners set up by start() write into this object through a raw pointer, so it must not
    // move while they are attached; that is why it is handed around in a unique_ptr. The two feeds
    // come last and are therefore destroyed before the lists they fill.
    std::shared_ptr<RealtimeDictationSession> session;
    QStringList events;
    QList<double> levels;
    bool ended = false;
    StreamSubscription eventFeed;
    StreamSubscription levelFeed;
};

// A task started now and run by the event loop; the test looks at it later.
struct Pending {
    // Must be declared before runner: members are initialised in declaration order, and runner's
    // initialiser already passes run on. The state is shared with the running task, which is how
    // done() sees the end.
    std::shared_ptr<test::detail::Run<void>> run = std::make_shared<test::detail::Run<void>>();
    QCoro::Task<void> runner;

    explicit Pending(QCoro::Task<void> task) : runner(test::detail::capture(std::move(task), run)) {}
    bool done() const { return run->done; }
};

// The engine over the capture plugin on the simulated audio system, the speech
// client, and devcloud as the token issuer, speech service and correction API, all on
// one fake clock.
class RealtimeTranscriptionRepositoryTest : public ::testing::Test {
protected:
    // The body runs after all members are built, so the server starts listening only here. That is
    // early enough, because the REST caller asks for the server's URL through a lambda at the time
    // of a request. EXPECT is used since GoogleTest's fatal assertions cannot be used in a
    // constructor.
    RealtimeTranscriptionRepositoryTest()
    {
        EXPECT_TRUE(server.listen(0));
        Repository::Dependencies dependencies;
        dependencies.transport = std::make_unique<RealtimeWebSocketService>(tokens, sharedClock, reporter);
        dependencies.recordPlatform = capture.platform;
        dependencies.correction = correction;
        dependencies.clock = sharedClock;
        dependencies.errors = reporter;
        dependencies.analytics = analytics;
        repository = std::make_unique<Repository>(std::move(dependencies));
    }

    ~RealtimeTranscriptionRepositoryTest() override
    {
        // Dispose comes first, while the server, the clock and the capture are all still alive;
        // the members are destroyed only after this body has ended.
        runTask(repository->dispose());
        // Requests still on their way (a token, a correction) end by their time limits
        // while the clock they measure time with is still there.
        pumpPending(20);
        clock.advance(TranscriptCorrectionApiService::kTimeLimit + 1s);
        pumpPending(20);
    }

    static RealtimeTranscriptionSessionConfig config(LanguageEntity language = LanguageEntity::de_CH,
                                                     std::optional<RealtimeAudioDevice> device = std::nullopt)
    {
        return RealtimeTranscriptionSessionConfig::fromPreferences({.language = language}, device);
    }

    static RealtimeAudioDevice usbMic() { return {QStringLiteral("mic-usb"), QStringLiteral("USB Mic")}; }

    // Starts a dictation and subscribes to its events and levels. Without `selected` the session
    // is a plain dictation; with a value it is an edit of that text. The call returns once
    // startDictation has finished, which does not mean that the speech connection is open; tests
    // that need it wait for connection()->configured.
    std::unique_ptr<Dictation> start(RealtimeTranscriptionSessionConfig configuration = config(),
                                     std::optional<QString> selected = std::nullopt,
                                     std::optional<TranscriptContext> context = std::nullopt)
    {
        auto dictation = std::make_unique<Dictation>();
        // Both providers capture by value, because the session may ask for the selection or the
        // context after start() has returned and its parameters are gone.
        Repository::SelectedText selectedText = [selected]() -> QCoro::Task<std::optional<QString>> {
            std::optional<QString> answer = selected;
            co_return answer;
        };
        Repository::ContextProvider contextProvider = [context]() -> QCoro::Task<std::optional<TranscriptContext>> {
            std::optional<TranscriptContext> answer = context;
            co_return answer;
        };
        dictation->session = runTask(repository->startDictation(configuration, contextProvider, selectedText));
        // The callbacks keep this raw pointer. It stays valid when the unique_ptr is returned,
        // since moving the owner does not move the object.
        Dictation *d = dictation.get();
        d->eventFeed = d->session->events().listen([d](const TranscriptionEvent &e) { d->events << describe(e); }, {},
                                                   [d] { d->ended = true; });
        d->levelFeed = d->session->audioLevel().listen([d](double level) { d->levels << level; });
        return dictation;
    }

    // The microphone hears `chunk`; waits until the session has taken it.
    void speak(Dictation &dictation, const QByteArray &chunk)
    {
        // The count is taken before the chunk goes out, so a level that arrives at once is not
        // missed. Each chunk must yield at least one level for the wait to end. A failed ASSERT
        // leaves only this helper; the calling test carries on.
        const qsizetype before = dictation.levels.size();
        ASSERT_TRUE(capture.deliver(chunk)) << "no microphone records";
        ASSERT_TRUE(pumpUntil([&] { return dictation.levels.size() > before; }));
    }

    // The key release, up to the drain: the engine has asked whether the recorder
    // records and now waits for the next chunk or the drain's limit.
    std::unique_ptr<Pending> stopUntilDrain(Dictation &dictation)
    {
        // The counter is read before stop() starts, because the question may be answered as soon
        // as the task runs. The caller has to keep the returned Pending, which owns the running
        // stop.
        const int asked = capture.platform->isRecordingAnswered;
        auto stopping = std::make_unique<Pending>(dictation.session->stop());
        EXPECT_TRUE(pumpUntil([&] { return capture.platform->isRecordingAnswered > asked; }));
        // Gives the engine time to get from the answer to its wait, so that a following
        // clock.advance() is measured from the start of the drain.
        pumpPending(20);
        return stopping;
    }

    // The key release: the stop runs through the drain's limit.
    std::unique_ptr<Pending> release(Dictation &dictation)
    {
        // No chunk is delivered during the drain, so it takes its full limit, and the pause that
        // follows shows that the microphone was let go. The pause is compared with pausesSoFar
        // because a test may release several dictations and the call list keeps the earlier ones.
        // The stop itself may still be running on return.
        auto stopping = stopUntilDrain(dictation);
        clock.advance(Repository::kDrain);
        EXPECT_TRUE(pumpUntil([&] { return capture.platform->calls.count(QStringLiteral("pause")) > pausesSoFar; }));
        pausesSoFar = capture.platform->calls.count(QStringLiteral("pause"));
        return stopping;
    }

    void waitUntilEnded(Dictation &dictation) { ASSERT_TRUE(pumpUntil([&] { return dictation.ended; })); }

    // Speaks `bytes`, releases and waits for the session to end.
    void dictate(Dictation &dictation, qsizetype bytes = 3840 * 2)
    {
        // By default two full frames at 16 kHz. The session's end and the end of the stop task are
        // awaited separately, since the events can be complete while stop() still has work to do.
        speak(dictation, pcm(bytes));
        auto stopping = release(dictation);
        waitUntilEnded(dictation);
        ASSERT_TRUE(pumpUntil([&] { return stopping->done(); }));
    }

    // A negative index means the latest connection. An index that does not exist yet gives null,
    // because QList::value returns a default-constructed pointer, so callers can poll for a
    // connection that is still to come.
    std::shared_ptr<const devcloud::SpeechConnectionRecord> connection(qsizetype index = -1) const
    {
        const auto all = standIns.speech.connections();
        if (all.isEmpty()) {
            return nullptr;
        }
        return index < 0 ? all.last() : all.value(index);
    }

    int finalizes() const
    {
        // Looks at the latest connection only, so after a reconnect the count starts again from
        // that connection's own messages.
        const auto record = connection();
        return record ? record->finalizes : 0;
    }

    bool serverReceived(qint64 bytes, qsizetype index = -1)
    {
        // The record is looked up afresh on each pass, as the connection may appear only while
        // waiting. `bytes` is a total for the connection, not for one dictation: on a shared
        // connection the audio of earlier sessions counts too.
        return pumpUntil([&] {
            auto record = connection(index);
            return record && record->audioBytes >= bytes;
        });
    }

    // Counts exact method names in the capture platform's call list, over the whole test.
    qsizetype calls(const char *method) const { return capture.platform->calls.count(QString::fromLatin1(method)); }

    // Shared: the speech engine's work holds the clock while it runs.
    std::shared_ptr<FakeClock> sharedClock = std::make_shared<FakeClock>();
    FakeClock &clock = *sharedClock;
    DevCloudServer server{clock};
    devcloud::DictationStandIns standIns{server};
    std::shared_ptr<test::LoopbackRestCaller> caller = std::make_shared<test::LoopbackRestCaller>(
        [this] { return server.url(devcloud::deploymentRestBasePath()); });
    std::shared_ptr<RealtimeTokenApiService> tokens = std::make_shared<RealtimeTokenApiService>(caller, sharedClock);
    AppEnvironmentResolver environment{[]() -> QCoro::Task<PackageInfo> { co_return PackageInfo{"1.4.0", "52"}; }, {}};
    std::shared_ptr<TranscriptCorrectionApiService> correction =
        std::make_shared<TranscriptCorrectionApiService>(caller, environment, sharedClock);
    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    test::SimulatedCapture capture{clock};
    std::unique_ptr<Repository> repository;
    // Only release() moves this forward. A test that stops through stopUntilDrain() counts its
    // pauses itself.
    qsizetype pausesSoFar = 0;
};

TEST(ComputeRmsTest, ReadsEveryFourthSample)
{
    // Samples are scaled by 32768, so 16384 gives 0.5 and -32768 gives exactly 1. In the case with
    // eight samples only 16384 and -16384 are read: each squares to 0.25, the mean is 0.25 and its
    // root 0.5. The large values in between would raise the result if they were counted.
    const struct {
        const char *name;
        QList<qint16> samples;
        double expected;
    } cases[] = {
        {"empty", {}, 0.0},
        {"one full-scale negative sample", {-32768}, 1.0},
        {"only the first of four samples is read", {16384, 0, 0, 0}, 0.5},
        {"samples 0 and 4 of eight", {16384, 32767, 32767, 32767, -16384, 1, 1, 1}, 0.5},
        {"silence", {0, 0, 0, 0, 0}, 0.0},
    };
    for (const auto &c : cases) {
        QByteArray bytes;
        for (qint16 sample : c.samples) {
            char le[2];
            qToLittleEndian<qint16>(sample, le);
            bytes.append(le, 2);
        }
        EXPECT_DOUBLE_EQ(computeRms(bytes), c.expected) << c.name;
    }
    // With no whole sample there is nothing to average, and the result has to be 0 rather than a
    // division by zero.
    EXPECT_DOUBLE_EQ(computeRms(QByteArray("\x01", 1)), 0.0) << "half a sample is none";
}

TEST_F(RealtimeTranscriptionRepositoryTest, OneDictationStreams120MillisecondFramesAndDeliversTheCorrectedText)
{
    // Each inner list answers one finalize message. Tokens are joined as they are, so the space in
    // " normal" separates the words. The full stop is added by the correction answer only, which
    // lets the test tell corrected text from recognised text.
    standIns.speech.queueScript({.finalizeAnswers = {{SpeechAction::finalTokens({"Blutdruck", " normal"}),
                                                      SpeechAction::endMarker()}}});
    standIns.transcripts.queueAnswer(CorrectionAnswer::rewrite(QStringLiteral("Blutdruck normal.")));
    QList<bool> capturing;
    auto capturingFeed = repository->capturing().changes().listen([&](bool now) { capturing << now; });

    auto dictation = start();
    EXPECT_EQ(capturing, QList<bool>{true});
    EXPECT_EQ(capture.platform->lastConfig->encoder, AudioEncoder::pcm16bits);
    EXPECT_EQ(capture.platform->lastConfig->sampleRate, 16000);
    EXPECT_EQ(capture.platform->lastConfig->numChannels, 1);
    EXPECT_EQ(capture.platform->lastConfig->device, std::nullopt) << "the system default";
    EXPECT_TRUE(capture.platform->lastConfig->noiseSuppress);
    EXPECT_FALSE(capture.platform->lastConfig->autoGain);
    ASSERT_TRUE(pumpUntil([&] { return connection() && connection()->configured; }));

    // 120 ms at 16 kHz are 1920 samples of two bytes, so a frame has 3840 bytes. These 8680 bytes
    // make two frames and leave 1000 bytes, which stay in the session until the stop sends them.
    speak(*dictation, pcm(3840 * 2 + 1000, 16384));
    EXPECT_DOUBLE_EQ(dictation->levels.last(), 0.5);
    ASSERT_TRUE(serverReceived(3840 * 2));
    EXPECT_EQ(connection()->audioFrames, 2) << "whole frames go out at once; the rest waits";

    auto stopping = release(*dictation);
    waitUntilEnded(*dictation);
    EXPECT_EQ(dictation->events, QStringList{QStringLiteral("text:Blutdruck normal.")});
    EXPECT_EQ(connection()->audioFrames, 3) << "the last, shorter frame before the finalize message";
    EXPECT_EQ(connection()->audioBytes, 3840 * 2 + 1000);
    EXPECT_EQ(connection()->finalizes, 1);
    EXPECT_EQ(capturing, (QList<bool>{true, false}));
    ASSERT_TRUE(pumpUntil([&] { return stopping->done(); }));

    const auto requests = standIns.transcripts.requests();
    // The request must carry the text without its full stop, as it was recognised; the delivered
    // one came from the correction.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ((*requests[0].json)["mode"], "dictation");
    EXPECT_EQ(devcloud::TranscriptsApiStandIn::rawTextOf(fromStd((*requests[0].json)["raw_text_with_context"].get<std::string>())),
              QStringLiteral("Blutdruck normal"));
    EXPECT_TRUE(reporter->reports.isEmpty()) << reporter->reports.join(u'\n').toStdString();
}

TEST_F(RealtimeTranscriptionRepositoryTest, ARecorderAt48kHzCutsFramesOf11520BytesAndConnectsWithThatRate)
{
    auto dictation = start();
    // The rate is reported before any chunk, so no audio has been cut to the 16 kHz frame size
    // yet. At 48 kHz, 120 ms are 5760 samples or 11520 bytes; the 23140 bytes spoken below make
    // two frames and a last one of 100 bytes.
    capture.reportSampleRate(48000);
    pumpPending();
    speak(*dictation, pcm(11520 * 2 + 100));
    auto stopping = release(*dictation);
    waitUntilEnded(*dictation);
    // The rate came while the connection for 16 kHz opened: that one gave way to one at
    // 48 kHz before any audio went out.
    const auto record = connection();
    ASSERT_TRUE(record);
    // Covers each connection but the last. The list may be empty, since the test does not fix
    // whether the 16 kHz connection got as far as the server.
    for (const auto &earlier : standIns.speech.connections().mid(0, standIns.speech.connections().size() - 1)) {
        EXPECT_EQ(earlier->audioBytes, 0);
    }
    EXPECT_EQ(Json::parse(record->configurationText.toStdString())["sample_rate"], 48000);
    EXPECT_EQ(record->audioFrames, 3);
    EXPECT_EQ(record->audioBytes, 11520 * 2 + 100);
    EXPECT_EQ(dictation->events, QStringList{QStringLiteral("text:This is a dictation from devcloud.")});
}

TEST_F(RealtimeTranscriptionRepositoryTest, ASecondDictationQueuesBehindTheFirstAndSharesItsConnection)
{
    // The first utterance's text takes a second to come back.
    standIns.speech.queueScript({.finalizeAnswers = {
                                     {SpeechAction::pause(1s), SpeechAction::finalTokens({"erste"}), SpeechAction::endMarker()},
                                     {SpeechAction::finalTokens({"zweite"}), SpeechAction::endMarker()},
                                 }});
    auto first = start();
    speak(*first, pcm(3840));
    auto stoppingFirst = release(*first);
    // The pause in the script starts with the finalize message, so that message must have arrived
    // before the clock moves on by a second.
    ASSERT_TRUE(pumpUntil([&] { return finalizes() == 1; }));

    // The microphone is resumed, not opened again, and the audio waits in the buffer.
    auto second = start();
    EXPECT_EQ(calls("startStream"), 1);
    EXPECT_EQ(calls("resume"), 1);
    speak(*second, pcm(3840 * 3));
    pumpPending(20);
    EXPECT_EQ(connection()->audioBytes, 3840) << "behind the first session";

    clock.advance(1s);
    waitUntilEnded(*first);
    EXPECT_EQ(first->events, QStringList{QStringLiteral("text:erste")});
    // Totals for the shared connection: 3840 bytes of the first session plus three buffered frames
    // make 15360, and the next frame makes 19200.
    ASSERT_TRUE(serverReceived(3840 * 4)) << "the buffered frames follow the first commit";
    speak(*second, pcm(3840));
    ASSERT_TRUE(serverReceived(3840 * 5)) << "then frames go out directly";

    auto stoppingSecond = release(*second);
    waitUntilEnded(*second);
    EXPECT_EQ(second->events, QStringList{QStringLiteral("text:zweite")});
    EXPECT_EQ(standIns.speech.tokensIssued(), 1);
    EXPECT_EQ(standIns.speech.connections().size(), 1);
}

TEST_F(RealtimeTranscriptionRepositoryTest, AnotherLanguageClosesTheConnectionAfterTheCommitAndReconnects)
{
    auto german = start(config(LanguageEntity::de_CH));
    dictate(*german);
    auto french = start(config(LanguageEntity::fr_CH));
    dictate(*french);
    ASSERT_EQ(standIns.speech.connections().size(), 2);
    EXPECT_EQ(standIns.speech.tokensIssued(), 2);
    // The language travels in the configuration message sent when a connection opens, so a change
    // of language needs a new connection and, as counted above, a second token.
    EXPECT_EQ(Json::parse(connection(1)->configurationText.toStdString())["language_hints"][0], "fr");
    EXPECT_FALSE(connection(0)->open);
}

TEST_F(RealtimeTranscriptionRepositoryTest, AudioWaitsUpTo8MiBWhileTheConnectionOpens)
{
    // The token never comes.
    server.injectFault("POST", standIns.speech.tokenRoute(), {.delay = 1h});
    auto dictation = start();
    constexpr qsizetype frame = 3840;
    // 8388608 / 3840 rounds down to 2184 frames, or 8386560 bytes, which leaves 2048 bytes free.
    // One more frame would bring the buffer to 8390400 bytes, over the limit.
    constexpr qsizetype fitting = Repository::kAudioBufferLimit / frame; // 2184 frames
    // Speaking 104 frames at a time takes 21 rounds for the 2184 frames. std::min trims the last
    // round if the limit or the frame size changes, so the loop never overshoots `fitting`.
    for (qsizetype sent = 0; sent < fitting; sent += 104) {
        speak(*dictation, pcm(frame * std::min<qsizetype>(104, fitting - sent)));
    }
    pumpPending();
    EXPECT_TRUE(dictation->events.isEmpty()) << "8 MiB less a part of a frame fit";
    speak(*dictation, pcm(frame));
    ASSERT_TRUE(pumpUntil([&] { return dictation->ended; }));
    EXPECT_EQ(dictation->events, QStringList{QStringLiteral("error:Realtime audio buffer limit exceeded")});
    EXPECT_TRUE(standIns.speech.connections().isEmpty());
}

TEST_F(RealtimeTranscriptionRepositoryTest, AStopWaitsForTheNextChunkOrTheDrainLimitBeforePausing)
{
    auto dictation = start();
    speak(*dictation, pcm(3840));
    ASSERT_TRUE(serverReceived(3840));

    // The next chunk ends the drain at once, and it is still sent.
    auto stopping = stopUntilDrain(*dictation);
    clock.advance(100ms);
    pumpPending(20);
    EXPECT_EQ(calls("pause"), 0);
    // 640 bytes are 20 ms, less than a frame. They still reach the server because the stop sends
    // what is left over once the drain has ended.
    speak(*dictation, pcm(640));
    ASSERT_TRUE(pumpUntil([&] { return calls("pause") == 1; }));
    ASSERT_TRUE(serverReceived(3840 + 640));
    waitUntilEnded(*dictation);

    // Without another chunk the pause comes after the drain limit.
    auto next = start();
    speak(*next, pcm(3840));
    auto stoppingNext = stopUntilDrain(*next);
    // Stopping one millisecond short and then adding it pins the limit from both sides: no pause
    // before kDrain, a pause at kDrain.
    clock.advance(Repository::kDrain - 1ms);
    pumpPending(20);
    EXPECT_EQ(calls("pause"), 1);
    clock.advance(1ms);
    ASSERT_TRUE(pumpUntil([&] { return calls("pause") == 2; }));
    waitUntilEnded(*next);
}

TEST_F(RealtimeTranscriptionRepositoryTest, ASilentMicrophoneIsReopenedTwiceThenTheSessionFails)
{
    // Created before the dictation, so that it is listening when the first recovery is logged.
    test::LogCapture log;
    auto dictation = start(config(LanguageEntity::de_CH, usbMic()));
    EXPECT_EQ(capture.recordingDevice(), QStringLiteral("mic-usb"));
    // The connection is up before time moves on (its token has a time limit of its own).
    ASSERT_TRUE(pumpUntil([&] { return connection() && connection()->configured; }));

    // A fresh microphone may stay quiet for 6 s; the first tick after that reopens it.
    clock.advance(6s);
    pumpPending(20);
    EXPECT_EQ(calls("startStream"), 1);
    clock.advance(Repository::kWatchdogTick);
    // Waits for capturing() as well as for the call, so that the reopened microphone is running
    // before the clock moves on and its own 6 s count in full.
    ASSERT_TRUE(pumpUntil([&] { return calls("startStream") == 2 && repository->capturing().value(); }));
    EXPECT_EQ(capture.recordingDevice(), QStringLiteral("mic-usb")) << "the chosen one again";

    clock.advance(6s + Repository::kWatchdogTick);
    ASSERT_TRUE(pumpUntil([&] { return calls("startStream") == 3 && repository->capturing().value(); }));
    EXPECT_EQ(capture.recordingDevice(), QStringLiteral("mic-built-in")) << "then the default one";

    clock.advance(6s + Repository::kWatchdogTick);
    waitUntilEnded(*dictation);
    EXPECT_EQ(dictation->events,
              QStringList{QStringLiteral("error:Microphone audio stream failed <- No working microphone")});
    // Three silences are logged but only two lead to a reopening; the third finds no attempt left
    // and ends the session.
    EXPECT_EQ(log.linesContaining(QStringLiteral("No audio from the microphone, recovery")).size(), 3);
    EXPECT_FALSE(repository->capturing().value());
    EXPECT_FALSE(capture.isRecording());
}

TEST_F(RealtimeTranscriptionRepositoryTest, AResumedMicrophoneHasTwoSecondsAndAudioKeepsItAlive)
{
    auto first = start();
    dictate(*first);
    auto second = start();
    ASSERT_EQ(calls("resume"), 1);
    // Counted from the resume, the audio comes at 1.5 s and the next check at 3.5 s. Without a
    // restart of the limit the microphone would have been reopened by then; with it, the silence
    // is exactly 2 s and still allowed.
    clock.advance(1500ms);
    speak(*second, pcm(3840)); // heard: the 2 s start again
    clock.advance(2s);
    pumpPending(20);
    EXPECT_EQ(calls("startStream"), 1);
    clock.advance(Repository::kWatchdogTick);
    ASSERT_TRUE(pumpUntil([&] { return calls("startStream") == 2 && repository->capturing().value(); }))
        << "2.5 s of silence after a resume";
    // The session outlives the reopening: audio from the new stream belongs to the same dictation
    // and it ends with its text, not with an error.
    speak(*second, pcm(3840));
    auto stopping = release(*second);
    waitUntilEnded(*second);
    EXPECT_EQ(second->events, QStringList{QStringLiteral("text:This is a dictation from devcloud.")});
}

TEST_F(RealtimeTranscriptionRepositoryTest, WithoutAnEndMarkerTheSessionEndsAfterFiveSeconds)
{
    const struct {
        const char *name;
        QList<SpeechAction> answer;
        QString expected;
    } cases[] = {
        {"text received so far is still delivered", {SpeechAction::finalTokens({"bis", " hier"})},
         QStringLiteral("text:bis hier")},
        {"nothing received", {}, QStringLiteral("error:Realtime finalize timed out")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Queued before start(), so that it applies to the connection this case opens. The answer
        // has no end marker, which leaves only the time limit to end the session.
        standIns.speech.queueScript({.finalizeAnswers = {c.answer}});
        // The number of connections so far is the index of the next one. Each case gets its own,
        // because the connection is closed after a timeout, as the last check of the loop shows.
        const qsizetype index = standIns.speech.connections().size();
        auto dictation = start();
        speak(*dictation, pcm(3840));
        auto stopping = release(*dictation);
        ASSERT_TRUE(pumpUntil([&] { return connection(index) && connection(index)->finalizes == 1; }));
        pumpPending(20);
        clock.advance(Repository::kFinalizeLimit - 1ms);
        pumpPending(20);
        EXPECT_FALSE(dictation->ended);
        clock.advance(1ms);
        waitUntilEnded(*dictation);
        EXPECT_EQ(dictation->events, QStringList{c.expected});
        ASSERT_TRUE(pumpUntil([&] { return !connection(index)->open; })) << "the connection is closed";
    }
}

TEST_F(RealtimeTranscriptionRepositoryTest, ACorrectionSlowerThanTheFinalizeLimitStillDeliversTheText)
{
    standIns.transcripts.queueAnswer(CorrectionAnswer::rewrite(QStringLiteral("Langsam.")).after(20s));
    auto dictation = start();
    speak(*dictation, pcm(3840));
    auto stopping = release(*dictation);
    // The correction's 20 s begin with its request. They exceed kFinalizeLimit, which must
    // therefore cover only the wait for the speech service's end marker and not the correction
    // after it.
    ASSERT_TRUE(pumpUntil([&] { return standIns.transcripts.requests().size() == 1; }));
    clock.advance(20s);
    waitUntilEnded(*dictation);
    EXPECT_EQ(dictation->events, QStringList{QStringLiteral("text:Langsam.")});
}

TEST_F(RealtimeTranscriptionRepositoryTest, CorrectionFailuresFallBackInDictationAndFailInEditMode)
{
    // `wait` is how far the clock moves once the request is out: 31 s takes it past the 30 s limit
    // of the correction. An empty `logged` stands for a correction that succeeds and so logs no
    // event.
    const struct {
        const char *name;
        std::optional<QString> selected;
        std::optional<CorrectionAnswer> answer;
        std::chrono::seconds wait;
        QString expected;
        QString logged;
    } cases[] = {
        {"dictation, status 500: the text as recognised", std::nullopt, CorrectionAnswer::status(500), 0s,
         QStringLiteral("text:This is a dictation from devcloud."),
         QStringLiteral("dictation_correction_failed category=http")},
        {"dictation, no answer in 30 s: the text as recognised", std::nullopt,
         CorrectionAnswer::rewrite(QStringLiteral("late")).after(31s), 31s,
         QStringLiteral("text:This is a dictation from devcloud."),
         QStringLiteral("dictation_correction_failed category=timeout")},
        {"edit, status 500: nothing is inserted", QStringLiteral("selected words"), CorrectionAnswer::status(500), 0s,
         QStringLiteral("error:Transcript correction failed <- ") +
             QString::fromUtf8(TranscriptCorrectionException::http(500).what()),
         QStringLiteral("dictation_correction_failed category=http")},
        {"edit: the instruction applied to the selection", QStringLiteral("selected words"),
         CorrectionAnswer::rewrite(QStringLiteral("Selected words.")), 0s, QStringLiteral("text:Selected words."),
         QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one repository and its recorders, so what an earlier case logged or
        // reported must go before the next one is checked.
        analytics->events.clear();
        reporter->reports.clear();
        if (c.answer) {
            standIns.transcripts.queueAnswer(*c.answer);
        }
        const qsizetype requests = standIns.transcripts.requests().size();
        auto dictation = start(config(), c.selected, TranscriptContext{QStringLiteral("Befund: "), QString()});
        speak(*dictation, pcm(3840));
        auto stopping = release(*dictation);
        ASSERT_TRUE(pumpUntil([&] { return standIns.transcripts.requests().size() > requests; }));
        if (c.wait > 0s) {
            clock.advance(c.wait);
        }
        waitUntilEnded(*dictation);
        EXPECT_EQ(dictation->events, QStringList{c.expected});
        // Analytics and reports may be written after the session's last event, so the loop gets a
        // chance to finish them before they are compared.
        pumpPending();
        EXPECT_EQ(analytics->events, c.logged.isEmpty() ? QStringList{} : QStringList{c.logged});
        const Json body = *standIns.transcripts.requests().last().json;
        EXPECT_EQ(body["mode"], c.selected ? "edit" : "dictation");
        // In an edit the roles change: the spoken words become the instructions, and the selection
        // takes the marked place inside the surrounding text. In a dictation the spoken words are
        // the raw text themselves.
        if (c.selected) {
            EXPECT_EQ(body["instructions"], "This is a dictation from devcloud.");
            EXPECT_EQ(body["raw_text_with_context"], "Befund: <<<RAW_TEXT_START>>>selected words<<<RAW_TEXT_END>>>");
        }
        // Only a failure that is handled by delivering the raw text reaches crash reporting.
        EXPECT_EQ(reporter->reports.size(), !c.selected && !c.logged.isEmpty() ? 1 : 0);
    }
}

TEST_F(RealtimeTranscriptionRepositoryTest, NothingSaidEndsADictationQuietlyAndFailsAnEdit)
{
    auto dictation = start();
    // No chunk was spoken, so the drain runs to its limit and the utterance ends without text. For
    // a dictation that is a normal end with no event; an edit needs its instructions and has to
    // tell the user why nothing changed.
    auto stopping = release(*dictation);
    waitUntilEnded(*dictation);
    EXPECT_TRUE(dictation->events.isEmpty());

    auto edit = start(config(), QString());
    auto stoppingEdit = release(*edit);
    waitUntilEnded(*edit);
    EXPECT_EQ(edit->events, QStringList{QStringLiteral("error:No edit instructions were transcribed")});
    // Without recognised words there is nothing to correct, so neither session may send a request.
    EXPECT_TRUE(standIns.transcripts.requests().isEmpty());
}

TEST_F(RealtimeTranscriptionRepositoryTest, TheMicrophoneIsReleasedAfter10SecondsAndTheConnectionAfter15)
{
    auto dictation = start();
    dictate(*dictation);
    ASSERT_TRUE(connection()->open);
    clock.advance(Repository::kCaptureRelease - 1ms);
    pumpPending(20);
    EXPECT_EQ(calls("stop"), 0);
    clock.advance(1ms);
    ASSERT_TRUE(pumpUntil([&] { return calls("stop") == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return !repository->capturing().value() && !capture.isRecording(); }));
    EXPECT_TRUE(connection()->open);
    // The clock already stands at kCaptureRelease after the dictation, so only the difference is
    // added. The connection outlasts the microphone by these 5 s.
    clock.advance(Repository::kConnectionRelease - Repository::kCaptureRelease);
    ASSERT_TRUE(pumpUntil([&] { return !connection()->open; }));

    // The next dictation opens the microphone afresh.
    auto next = start();
    // A paused microphone would have been resumed. This one was stopped, so a second startStream
    // and no resume show that its release was complete.
    EXPECT_EQ(calls("startStream"), 2);
    EXPECT_EQ(calls("resume"), 0);
    dictate(*next);
    EXPECT_EQ(standIns.speech.connections().size(), 2);
}

TEST_F(RealtimeTranscriptionRepositoryTest, ReleasingThePausedMicrophoneLeavesACapturingOneAlone)
{
    auto dictation = start();
    // Called while the dictation records, this must do nothing. After dictate() the same call
    // finds the microphone only paused and stops it, without waiting for the release time.
    runTask(repository->releasePausedCapture());
    EXPECT_EQ(calls("stop"), 0);
    EXPECT_TRUE(repository->capturing().value());
    dictate(*dictation);
    runTask(repository->releasePausedCapture());
    EXPECT_EQ(calls("stop"), 1);
    EXPECT_FALSE(repository->capturing().value());
}

TEST_F(RealtimeTranscriptionRepositoryTest, AFatalServiceErrorDeliversTheFirstSessionsTextAndFailsTheRest)
{
    // The words arrive at once and the error a second later, with no end marker between them. The
    // head session therefore holds text when the connection fails and delivers it; the session
    // queued behind it has none and gets the error.
    standIns.speech.queueScript({.finalizeAnswers = {{SpeechAction::finalTokens({"schon", " erkannt"}),
                                                      SpeechAction::pause(1s),
                                                      SpeechAction::error(503, QStringLiteral("Service overloaded"))}}});
    auto first = start();
    speak(*first, pcm(3840));
    auto stopping = release(*first);
    ASSERT_TRUE(pumpUntil([&] { return finalizes() == 1; }));
    auto second = start();
    speak(*second, pcm(3840));
    clock.advance(1s);
    // Either session may end first, so the order of these two waits carries no meaning.
    waitUntilEnded(*second);
    waitUntilEnded(*first);
    EXPECT_EQ(first->events, QStringList{QStringLiteral("text:schon erkannt")});
    EXPECT_EQ(second->events, QStringList{QStringLiteral("error:Service overloaded (fatal)")});
    EXPECT_FALSE(repository->capturing().value()) << "the microphone is stopped, not paused";
    EXPECT_EQ(calls("stop"), 1);
}

TEST_F(RealtimeTranscriptionRepositoryTest, ACancelledHeadDropsItsTextAndTheNextSessionReconnects)
{
    standIns.speech.queueScript({.finalizeAnswers = {{SpeechAction::finalTokens({"verworfen"}), SpeechAction::pause(1s),
                                                      SpeechAction::endMarker()}}});
    auto first = start();
    speak(*first, pcm(3840));
    auto stopping = release(*first);
    ASSERT_TRUE(pumpUntil([&] { return finalizes() == 1; }));
    auto second = start();
    speak(*second, pcm(3840));
    // The cancelled session's end marker is still a second away, and the clock is not advanced.
    // The second session must not wait for it on the old connection, so it moves to a new one and
    // takes its buffered audio along.
    runTask(first->session->cancel());
    EXPECT_TRUE(first->ended);
    EXPECT_TRUE(first->events.isEmpty());
    ASSERT_TRUE(pumpUntil([&] { return standIns.speech.connections().size() == 2; }));
    auto stoppingSecond = release(*second);
    waitUntilEnded(*second);
    EXPECT_EQ(second->events, QStringList{QStringLiteral("text:This is a dictation from devcloud.")});
    EXPECT_EQ(connection()->audioBytes, 3840) << "the second session's buffered audio on the new connection";
}

TEST_F(RealtimeTranscriptionRepositoryTest, ATokenFailureFailsOnlyTheHeadSession)
{
    // The fault hits one token request only: the second dictation below gets its token without any
    // reset.
    server.injectFault("POST", standIns.speech.tokenRoute(), {.status = 403});
    auto first = start();
    waitUntilEnded(*first);
    // No audio was spoken, so opening the connection alone is enough to fail the session. Only the
    // start of the message is compared, as more of the cause may follow it.
    ASSERT_EQ(first->events.size(), 1);
    EXPECT_TRUE(first->events[0].startsWith(QStringLiteral("error:Realtime connection failed <- Realtime token request failed with status 403")))
        << first->events[0].toStdString();
    // The failed session's capture was stopped; the next one tries again.
    auto second = start();
    dictate(*second);
    EXPECT_EQ(second->events, QStringList{QStringLiteral("text:This is a dictation from devcloud.")});
}

// A text the service commits on its own, before the session asked for its end, is the
// session's: it comes with the rest of the utterance instead of being lost.
TEST_F(RealtimeTranscriptionRepositoryTest, TextCommittedBeforeTheFinalizeIsDeliveredWithTheRest)
{
    // The first answer is triggered by the amount of audio: once 3840 bytes have arrived, the
    // service commits a sentence on its own. The second one answers the finalize message. The
    // space at the start of " Zweiter" is all that separates the two sentences in the result.
    standIns.speech.queueScript(
        {.atAudioBytes = {{3840, {SpeechAction::finalTokens({"Erster", " Satz."}), SpeechAction::endMarker()}}},
         .finalizeAnswers = {{SpeechAction::finalTokens({" Zweiter", " Satz."}), SpeechAction::endMarker()}}});
    auto dictation = start();
    speak(*dictation, pcm(3840));
    ASSERT_TRUE(serverReceived(3840));
    // Lets the early commit travel back to the session before the second chunk is spoken, so that
    // the text really arrives ahead of the finalize message.
    pumpPending(20);
    speak(*dictation, pcm(3840));
    auto stopping = release(*dictation);
    waitUntilEnded(*dictation);
    EXPECT_EQ(dictation->events, QStringList{QStringLiteral("text:Erster Satz. Zweiter Satz.")});
    EXPECT_TRUE(reporter->reports.isEmpty());
}

// With no session to take it, such a text is at least reported (by its length only).
TEST_F(RealtimeTranscriptionRepositoryTest, ACommittedTextWithNoSessionIsReported)
{
    // The first end marker closes the session without text; the word follows a second later with a
    // marker of its own, when no session is left.
    standIns.speech.queueScript({.finalizeAnswers = {{SpeechAction::endMarker(), SpeechAction::pause(1s),
                                                      SpeechAction::finalTokens({"verspätet"}), SpeechAction::endMarker()}}});
    auto dictation = start();
    auto stopping = release(*dictation);
    waitUntilEnded(*dictation);
    EXPECT_TRUE(dictation->events.isEmpty());
    clock.advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return !reporter->reports.isEmpty(); }));
    // "verspätet" has 9 characters but 10 bytes in UTF-8, so the umlaut shows that the report
    // counts characters. The text itself must not appear in it.
    EXPECT_EQ(reporter->reports, QStringList{QStringLiteral(
                                     "RealtimeTranscriptionRepository: A committed text of 9 characters arrived with "
                                     "no session to take it")});
}

TEST_F(RealtimeTranscriptionRepositoryTest, DisposeEndsQueuedSessionsWithoutEventsAndReleasesEverything)
{
    auto dictation = start();
    speak(*dictation, pcm(3840));
    // The audio has no finalize message yet, and dispose must end the session without waiting for
    // one. The fixture's destructor disposes the repository again, so a second call has to be
    // harmless too.
    runTask(repository->dispose());
    EXPECT_TRUE(dictation->ended);
    EXPECT_TRUE(dictation->events.isEmpty());
    EXPECT_EQ(capture.platform->calls.last(), QStringLiteral("dispose"));
    EXPECT_FALSE(capture.isRecording());
    // Dispose may come before the connection was opened at all, so having no connection is as good
    // as a closed one.
    ASSERT_TRUE(pumpUntil([&] { return !connection() || !connection()->open; }));
    // A key release can still arrive after the dispose; stop() on an ended session has to finish
    // rather than hang.
    runTask(dictation->session->stop());
}

} // namespace
} // namespace qv

#include "packages/capturio_macos/record_config.h"
#include "packages/capturio_macos/recorder.h"
#include "packages/capturio_macos/stream_handlers.h"
#include "packages/capturio_macos/test/capture_test_support.h"

#include <QRandomGenerator>

#include <cmath>
#include <limits>

namespace qv::capturio_macos::test {
namespace {

const QString kStreamRecorder = QStringLiteral("r1");

QList<QCborValue> cborInts(std::initializer_list<int> values)
{
    QList<QCborValue> list;
    for (int value : values) {
        list.append(QCborValue(value));
    }
    return list;
}

QByteArray noise(qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (char &byte : bytes) {
        byte = char(QRandomGenerator::global()->bounded(256));
    }
    return bytes;
}

class RecorderStreamTest : public CapturePluginTest {
protected:
    // Creates the recorder, starts its stream with `arguments` and listens to its data.
    std::shared_ptr<platform::SimCaptureControl> startListening(Received &data, StreamSubscription &subscription,
                                                                QCborValue arguments = {})
    {
        call(QStringLiteral("create"), idArgs(kStreamRecorder));
        call(QStringLiteral("startStream"), arguments.isUndefined() ? streamArgs(kStreamRecorder) : arguments);
        subscription = listen(kRecordEventsPrefix, kStreamRecorder, data);
        EXPECT_TRUE(pumpUntil([&] { return plugin->hasDataListener(kStreamRecorder); }));
        return audio.latestSession();
    }
};

TEST_F(RecorderStreamTest, ScriptedBuffersArriveByteIdenticalAndInOrder)
{
    struct Case {
        int rate;
        int channels;
    };
    for (const Case c : {Case{16000, 1}, Case{48000, 2}}) {
        Received data;
        StreamSubscription subscription;
        auto session = startListening(data, subscription, streamArgs(kStreamRecorder, c.rate, c.channels));
        ASSERT_TRUE(session);
        EXPECT_EQ(session->deviceUid(), QStringLiteral("mic-usb"));
        EXPECT_EQ(session->format(), (platform::PcmFormat{c.rate, c.channels}));

        // Whatever size the session delivers is one chunk, untouched.
        const QList<QByteArray> buffers = {noise(4), noise(3200 * c.channels), noise(2), noise(4096)};
        for (const QByteArray &buffer : buffers) {
            EXPECT_TRUE(session->deliver(buffer));
        }
        ASSERT_TRUE(pumpUntil([&] { return data.values.size() == buffers.size(); }));
        for (qsizetype i = 0; i < buffers.size(); ++i) {
            EXPECT_TRUE(data.values[i].isByteArray());
            EXPECT_EQ(data.values[i].toByteArray(), buffers[i]) << c.rate << " chunk " << i;
        }
        subscription.cancel();
        call(QStringLiteral("dispose"), idArgs(kStreamRecorder));
    }
}

TEST_F(RecorderStreamTest, PauseAndResumeSendTheirStatesAndNoChunksBetween)
{
    Received states;
    call(QStringLiteral("create"), idArgs(kStreamRecorder));
    auto stateSubscription = listen(kStateEventsPrefix, kStreamRecorder, states);
    Received data;
    StreamSubscription dataSubscription;
    call(QStringLiteral("startStream"), streamArgs(kStreamRecorder));
    dataSubscription = listen(kRecordEventsPrefix, kStreamRecorder, data);
    ASSERT_TRUE(pumpUntil([&] { return plugin->hasDataListener(kStreamRecorder); }));
    auto session = audio.latestSession();

    session->deliver("before");
    call(QStringLiteral("pause"), idArgs(kStreamRecorder));
    call(QStringLiteral("pause"), idArgs(kStreamRecorder));
    EXPECT_FALSE(session->deliver("while paused"));
    call(QStringLiteral("resume"), idArgs(kStreamRecorder));
    call(QStringLiteral("resume"), idArgs(kStreamRecorder));
    session->deliver("after");
    call(QStringLiteral("stop"), idArgs(kStreamRecorder));
    EXPECT_FALSE(session->deliver("stopped"));

    ASSERT_TRUE(pumpUntil([&] { return states.values.size() == 4 && data.values.size() == 2; }));
    qv::test::pumpPending();
    EXPECT_EQ(states.values, cborInts({1, 0, 1, 2}));
    EXPECT_EQ(data.values, (QList<QCborValue>{QCborValue(QByteArray("before")), QCborValue(QByteArray("after"))}));
}

TEST_F(RecorderStreamTest, LevelsStayWithinRangeAndAreSilentAfterStop)
{
    EXPECT_EQ(outcome(QStringLiteral("create"), idArgs(kStreamRecorder)), "= null");
    auto amplitude = [&] { return outcome(QStringLiteral("getAmplitude"), idArgs(kStreamRecorder)); };
    EXPECT_EQ(amplitude(), "= {\"current\": -160.0, \"max\": -160.0}") << "before any start";

    call(QStringLiteral("startStream"), streamArgs(kStreamRecorder));
    auto session = audio.latestSession();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *what;
        std::optional<float> level;
        const char *expected;
    };
    const Case cases[] = {
        {"a level", -20.0f, "= {\"current\": -20.0, \"max\": -20.0}"},
        {"a quieter one keeps the loudest", -35.5f, "= {\"current\": -35.5, \"max\": -20.0}"},
        {"no measurement is silence, not full scale", nan, "= {\"current\": -160.0, \"max\": -20.0}"},
        {"below the floor", -400.0f, "= {\"current\": -160.0, \"max\": -20.0}"},
        {"above full scale", 3.0f, "= {\"current\": 0.0, \"max\": 0.0}"},
        {"no channel to measure", std::nullopt, "= {\"current\": -160.0, \"max\": 0.0}"},
    };
    for (const Case &c : cases) {
        session->setLevel(c.level);
        EXPECT_EQ(amplitude(), c.expected) << c.what;
    }
    session->setLevel(-10.0f);
    call(QStringLiteral("stop"), idArgs(kStreamRecorder));
    EXPECT_EQ(amplitude(), "= {\"current\": -160.0, \"max\": -160.0}") << "after stop";
}

TEST_F(RecorderStreamTest, StartingAgainWhileRecordingStopsFirst)
{
    Received states;
    call(QStringLiteral("create"), idArgs(kStreamRecorder));
    auto subscription = listen(kStateEventsPrefix, kStreamRecorder, states);
    qv::test::pumpPending();
    call(QStringLiteral("startStream"), streamArgs(kStreamRecorder));
    call(QStringLiteral("startStream"), streamArgs(kStreamRecorder, 44100));
    EXPECT_EQ(outcome(QStringLiteral("startStream"), cbor(R"({"recorderId": "r1", "encoder": "wav"})")),
              "! Failed to start recording | wav not supported in streaming mode.");
    audio.refuseCaptureInput(QStringLiteral("mic-usb"), QStringLiteral("Microphone access is denied."));
    EXPECT_EQ(outcome(QStringLiteral("startStream"), streamArgs(kStreamRecorder)), "! Microphone access is denied.");
    ASSERT_TRUE(pumpUntil([&] { return states.values.size() == 4; }));
    qv::test::pumpPending();
    // Two runs, each stopped by the next request; failed starts send nothing.
    EXPECT_EQ(states.values, cborInts({1, 2, 1, 2}));
    ASSERT_EQ(audio.sessions().size(), 2u);
    EXPECT_FALSE(audio.sessions()[0]->isRunning());
    EXPECT_FALSE(audio.sessions()[1]->isRunning());
}

TEST_F(RecorderStreamTest, BackEndFollowsTheDeviceAndTheEncoder)
{
    call(QStringLiteral("create"), idArgs(kStreamRecorder));
    EXPECT_EQ(outcome(QStringLiteral("startStream"), streamArgs(kStreamRecorder)), "= null");
    ASSERT_EQ(audio.sessions().size(), 1u) << "16-bit PCM from a chosen device: a capture session";
    EXPECT_TRUE(audio.engines().empty());

    EXPECT_EQ(outcome(QStringLiteral("startStream"), streamArgs(kStreamRecorder, 16000, 1, nullptr)), "= null");
    ASSERT_EQ(audio.engines().size(), 1u) << "the default input: an audio engine";
    EXPECT_EQ(audio.latestEngine()->deviceUid(), QStringLiteral("mic-built-in"));

    EXPECT_EQ(outcome(QStringLiteral("startStream"), cbor(R"({"recorderId": "r1", "encoder": "aacLc", "sampleRate": 16000,
        "numChannels": 1, "device": {"id": "mic-usb", "label": "USB Mic"}})")),
              "= null");
    ASSERT_EQ(audio.engines().size(), 2u) << "AAC with a device: an audio engine too";
    EXPECT_EQ(audio.latestEngine()->deviceUid(), QStringLiteral("mic-usb"));
    EXPECT_EQ(audio.sessions().size(), 1u);

    EXPECT_EQ(outcome(QStringLiteral("start"), cbor(R"({"recorderId": "r1", "encoder": "amrNb", "path": "/tmp/x"})")),
              "! Failed to start recording | amrNb not supported.");
}

TEST_F(RecorderStreamTest, CreateAgainWhileStreamingStopsTheStreamAndTheAppHearsIt)
{
    Received states;
    call(QStringLiteral("create"), idArgs(kStreamRecorder));
    auto subscription = listen(kStateEventsPrefix, kStreamRecorder, states);
    qv::test::pumpPending();
    call(QStringLiteral("startStream"), streamArgs(kStreamRecorder));
    EXPECT_EQ(outcome(QStringLiteral("create"), idArgs(kStreamRecorder)), "= null");
    ASSERT_TRUE(pumpUntil([&] { return states.values.size() == 2; }));
    EXPECT_EQ(states.values, cborInts({1, 2}));
    EXPECT_FALSE(audio.latestSession()->isRunning());
    EXPECT_EQ(outcome(QStringLiteral("isRecording"), idArgs(kStreamRecorder)), "= false");
    EXPECT_TRUE(host.hasMessageHandler(kStateEventsPrefix + kStreamRecorder)) << "the new recorder's channels";
}

// Every recorder registers two event channels on the messenger; when recorders come
// and go (each dictation and each microphone test makes one) they must not pile up.
TEST_F(RecorderStreamTest, RecorderChannelsGoAwayWithTheirRecorder)
{
    QStringList ids;
    for (int i = 0; i < 5; ++i) {
        ids << QStringLiteral("rec-%1").arg(i);
        call(QStringLiteral("create"), idArgs(ids.last()));
    }
    call(QStringLiteral("create"), idArgs(ids.first()));
    for (const QString &id : ids) {
        EXPECT_TRUE(host.hasMessageHandler(kStateEventsPrefix + id)) << id.toStdString();
        EXPECT_TRUE(host.hasMessageHandler(kRecordEventsPrefix + id)) << id.toStdString();
    }
    for (const QString &id : ids) {
        call(QStringLiteral("dispose"), idArgs(id));
    }
    ASSERT_TRUE(pumpUntil([&] {
        return std::none_of(ids.begin(), ids.end(), [&](const QString &id) {
            return host.hasMessageHandler(kStateEventsPrefix + id) || host.hasMessageHandler(kRecordEventsPrefix + id);
        });
    }));
}

// A stand-in for a back-end that records at another rate than asked for.
class RateAdjustingStream final : public AudioRecordingStreamDelegate {
public:
    explicit RateAdjustingStream(RecorderCallbacks callbacks) : _callbacks(std::move(callbacks)) {}
    void start(std::shared_ptr<RecordConfig> config, std::shared_ptr<RecordStreamHandler>) override
    {
        config->sampleRate = 48000;
        _config = std::move(config);
        _callbacks.onRecord();
    }
    std::optional<QString> stop() override
    {
        _callbacks.onStop();
        return std::nullopt;
    }
    void cancel() override { stop(); }
    float getAmplitude() override { return Recorder::minAmplitudeDB; }
    void pause() override { _callbacks.onPause(); }
    void resume() override { _callbacks.onRecord(); }
    void dispose() override { stop(); }
    std::shared_ptr<RecordConfig> config() const override { return _config; }

private:
    RecorderCallbacks _callbacks;
    std::shared_ptr<RecordConfig> _config;
};

TEST_F(RecorderStreamTest, AdjustedNumbersAreReportedWithEverythingElseAsSent)
{
    RecorderBackends backends = defaultRecorderBackends(audio);
    backends.engineStream = [](SerialQueue &, RecorderCallbacks callbacks) {
        return std::make_unique<RateAdjustingStream>(std::move(callbacks));
    };
    plugin.reset();
    startPlugin(backends);

    QStringList reports;
    MethodChannel configChanged(kConfigChangedPrefix + kStreamRecorder, app);
    configChanged.setMethodCallHandler([&reports](MethodCall call) -> QCoro::Task<QCborValue> {
        reports << call.method + QLatin1Char(' ') + call.arguments.toDiagnosticNotation();
        co_return QCborValue(nullptr);
    });
    call(QStringLiteral("create"), idArgs(kStreamRecorder));
    call(QStringLiteral("startStream"), streamArgs(kStreamRecorder));
    qv::test::pumpPending(20);
    EXPECT_TRUE(reports.isEmpty()) << "the capture session records as asked";

    call(QStringLiteral("startStream"), cbor(R"({"recorderId": "r1", "encoder": "pcm16bits", "bitRate": 128000,
        "sampleRate": 16000, "numChannels": 1, "device": null, "audioInterruption": 1, "extra": [1, 2]})"));
    ASSERT_TRUE(pumpUntil([&] { return reports.size() == 1; }));
    EXPECT_EQ(reports.first().toStdString(),
              "onConfigChanged {\"recorderId\": \"r1\", \"encoder\": \"pcm16bits\", \"bitRate\": 128000, \"sampleRate\": 48000, "
              "\"numChannels\": 1, \"device\": null, \"audioInterruption\": 1, \"extra\": [1, 2]}");
}

} // namespace
} // namespace qv::capturio_macos::test

#include "packages/capturio_macos/recorder.h"
#include "packages/capturio_macos/test/audio_test_support.h"
#include "packages/capturio_macos/test/capture_test_support.h"

#include <QFile>
#include <QTemporaryDir>

#include <thread>

namespace qv::capturio_macos::test {
namespace {

using platform::AudioFormat;
using platform::PcmBuffer;
using platform::PcmFormat;
using platform::SampleFormat;

const QString r1 = QStringLiteral("r1");

QList<QCborValue> ints(std::initializer_list<int> values)
{
    QList<QCborValue> list;
    for (int value : values) {
        list.append(QCborValue(value));
    }
    return list;
}

QByteArray joined(const Received &received)
{
    QByteArray all;
    for (const QCborValue &chunk : received.values) {
        all.append(chunk.toByteArray());
    }
    return all;
}

// The default input is a 48 kHz stereo microphone; streams without a device, and AAC
// streams, go through an audio engine on it.
class EngineStreamTest : public CapturePluginTest {
protected:
    EngineStreamTest()
    {
        audio.addDevice({.objectId = 12, .uniqueId = QStringLiteral("mic-stereo"), .name = QStringLiteral("Stereo Mic"),
                         .nominalRate = 48000.0, .inputChannels = QList<int>{2}});
        audio.addDevice({.objectId = 13, .uniqueId = QStringLiteral("mic-16k"), .name = QStringLiteral("Plain Mic"),
                         .nominalRate = 16000.0, .inputChannels = QList<int>{1}});
        audio.setDefaultInput(QStringLiteral("mic-stereo"));
    }

    // "startStream" arguments from a JSON object, with r1 as the recorder.
    static QCborValue args(const char *json)
    {
        QCborMap map = cbor(json).toMap();
        map.insert(QLatin1StringView("recorderId"), r1);
        return map;
    }

    // Creates r1, listens to its states, starts the stream and listens to its data.
    std::shared_ptr<platform::SimEngineControl> startListening(const QCborValue &arguments)
    {
        call(QStringLiteral("create"), idArgs(r1));
        stateSubscription = listen(kStateEventsPrefix, r1, states);
        EXPECT_EQ(outcome(QStringLiteral("startStream"), arguments), "= null");
        dataSubscription = listen(kRecordEventsPrefix, r1, data);
        EXPECT_TRUE(pumpUntil([&] { return plugin->hasDataListener(r1); }));
        return audio.latestEngine();
    }

    Received states;
    Received data;
    StreamSubscription stateSubscription;
    StreamSubscription dataSubscription;
};

TEST_F(EngineStreamTest, StereoAt48kHzBecomesMonoAt16kHzWithTheToneKept)
{
    auto engine = startListening(args(R"({"encoder": "pcm16bits", "sampleRate": 16000, "numChannels": 1})"));
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->deviceUid(), QStringLiteral("mic-stereo"));
    EXPECT_EQ(engine->tapBufferSize(), 1024u) << "no streamBufferSize";
    EXPECT_EQ(engine->tapFormat(), (AudioFormat{SampleFormat::float32, 48000, 2}));
    EXPECT_EQ(engine->voiceProcessingLog(), (QStringList{"echo off", "agc off"})) << "switched off explicitly";
    EXPECT_TRUE(audio.sessions().empty()) << "no capture session";

    const QList<PcmBuffer> buffers = toneBuffers(1000, 0.5, {48000, 2}, 94, 1024);
    for (const PcmBuffer &buffer : buffers) {
        ASSERT_TRUE(engine->deliver(buffer));
    }
    ASSERT_TRUE(pumpUntil([&] { return data.values.size() == buffers.size(); }));
    // A third of 1024 frames, mono, 2 bytes each; the first is short by what the
    // resampler's filter holds back.
    EXPECT_NEAR(data.values.first().toByteArray().size(), 682 - 64, 2);
    for (const QCborValue &chunk : data.values.mid(1)) {
        EXPECT_TRUE(chunk.isByteArray());
        EXPECT_NEAR(chunk.toByteArray().size(), 682, 2);
    }
    const QByteArray pcm = joined(data);
    EXPECT_NEAR(toneFrequency(pcm, 16000), 1000.0, 2.0);
    // The level is the peak of the converted mono buffer: the half-scale tone.
    EXPECT_EQ(outcome(QStringLiteral("getAmplitude"), idArgs(r1)).substr(0, 15), "= {\"current\": -");
    const QCborMap amplitude = call(QStringLiteral("getAmplitude"), idArgs(r1)).toMap();
    EXPECT_NEAR(amplitude.value(QLatin1StringView("current")).toDouble(), -6.02, 0.1);

    EXPECT_EQ(outcome(QStringLiteral("stop"), idArgs(r1)), "= null");
    ASSERT_TRUE(pumpUntil([&] { return states.values == ints({1, 2}); }));
    qv::test::pumpPending();
    // What the resampler held back arrived before the stop: every frame of the 94 buffers.
    EXPECT_NEAR(joined(data).size() / 2, 94 * 1024 / 3, 2);
    EXPECT_EQ(engine->voiceProcessingLog(), (QStringList{"echo off", "agc off", "echo off", "agc off"})) << "stop switches it off";
    EXPECT_FALSE(engine->isRunning());
    EXPECT_FALSE(engine->tapBufferSize()) << "tap removed";
}

TEST_F(EngineStreamTest, LevelsOfTheLastConvertedBuffer)
{
    audio.setDefaultInput(QStringLiteral("mic-16k"));
    auto engine = startListening(args(R"({"encoder": "pcm16bits", "sampleRate": 16000, "numChannels": 1, "streamBufferSize": 160})"));
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->tapBufferSize(), 160u);
    struct Case {
        const char *what;
        QByteArray samples;
        double level;
    };
    const Case cases[] = {
        {"full scale", QByteArray("\xff\x7f\x00\x00", 4), 0.0},
        {"silence", QByteArray(320, '\0'), -160.0},
        {"half scale", QByteArray("\x00\x40\x00\x00", 4), -6.02},
        {"no frames", QByteArray(), -160.0},
        {"the most negative sample is still full scale", QByteArray("\x00\x80", 2), 0.0},
    };
    for (const Case &c : cases) {
        engine->deliver(*PcmBuffer::fromInterleaved(c.samples, {16000, 1}, SampleFormat::float32));
        const QCborMap amplitude = call(QStringLiteral("getAmplitude"), idArgs(r1)).toMap();
        EXPECT_NEAR(amplitude.value(QLatin1StringView("current")).toDouble(), c.level, 0.01) << c.what;
    }
}

// A microphone whose format changes under the engine delivers buffers the converter
// cannot take: the recording stops itself, once, however many tap calls fail.
TEST_F(EngineStreamTest, TwoFailingTapsStopTheRecordingOnce)
{
    auto engine = startListening(args(R"({"encoder": "pcm16bits", "sampleRate": 16000, "numChannels": 1})"));
    ASSERT_TRUE(engine);
    const PcmBuffer changed = toneBuffers(440, 0.5, {44100, 2}, 1, 1024).first();
    std::thread first([&] { engine->deliver(changed); });
    std::thread second([&] { engine->deliver(changed); });
    first.join();
    second.join();
    ASSERT_TRUE(pumpUntil([&] { return states.values.size() == 2; }));
    qv::test::pumpPending(20);
    EXPECT_EQ(states.values, ints({1, 2}));
    EXPECT_FALSE(data.done) << "the app's stream sees no error, only the state";
    EXPECT_EQ(outcome(QStringLiteral("isRecording"), idArgs(r1)), "= false");
    EXPECT_FALSE(engine->isRunning());
    EXPECT_TRUE(data.values.isEmpty());
}

TEST_F(EngineStreamTest, PauseDropsBuffersAndResumeSendsAgain)
{
    audio.setDefaultInput(QStringLiteral("mic-16k"));
    auto engine = startListening(args(R"({"encoder": "pcm16bits", "sampleRate": 16000, "numChannels": 1})"));
    ASSERT_TRUE(engine);
    const QByteArray first("\x01\x00\x02\x00", 4);
    const QByteArray second("\x03\x00\x04\x00", 4);
    auto buffer = [](const QByteArray &samples) { return *PcmBuffer::fromInterleaved(samples, {16000, 1}, SampleFormat::float32); };
    engine->deliver(buffer(first));
    call(QStringLiteral("pause"), idArgs(r1));
    EXPECT_TRUE(engine->isPaused());
    EXPECT_FALSE(engine->deliver(buffer(QByteArray("\x09\x00", 2))));
    call(QStringLiteral("resume"), idArgs(r1));
    engine->deliver(buffer(second));

    audio.failNextEngineStart(QStringLiteral("The device is busy."));
    call(QStringLiteral("pause"), idArgs(r1));
    EXPECT_EQ(outcome(QStringLiteral("resume"), idArgs(r1)), "! The device is busy.");
    EXPECT_EQ(outcome(QStringLiteral("isPaused"), idArgs(r1)), "= true") << "stays paused";
    ASSERT_TRUE(pumpUntil([&] { return states.values.size() == 4 && data.values.size() == 2; }));
    qv::test::pumpPending();
    EXPECT_EQ(states.values, ints({1, 0, 1, 0}));
    EXPECT_EQ(data.values, (QList<QCborValue>{QCborValue(first), QCborValue(second)})) << "equal rates pass samples unchanged";
}

TEST_F(EngineStreamTest, RoutingVoiceProcessingAndRefusals)
{
    call(QStringLiteral("create"), idArgs(r1));
    auto start = [&](const char *json) { return outcome(QStringLiteral("startStream"), args(json)); };

    EXPECT_EQ(start(R"({"encoder": "aacLc", "sampleRate": 16000, "numChannels": 1, "echoCancel": true, "autoGain": true,
                        "device": {"id": "mic-usb", "label": "USB Mic"}})"),
              "= null");
    auto engine = audio.latestEngine();
    EXPECT_EQ(engine->deviceUid(), QStringLiteral("mic-usb")) << "AAC with a device goes through the engine";
    EXPECT_EQ(engine->voiceProcessingLog(), (QStringList{"echo on", "agc on"}));
    EXPECT_TRUE(audio.sessions().empty());

    EXPECT_EQ(start(R"({"encoder": "aacLc", "sampleRate": 16000, "numChannels": 1, "device": {"id": "41", "label": "by number"}})"),
              "= null");
    EXPECT_EQ(audio.latestEngine()->deviceUid(), QStringLiteral("mic-usb")) << "the store's number names the device too";
    EXPECT_EQ(start(R"({"encoder": "aacLc", "sampleRate": 16000, "numChannels": 1, "device": {"id": "nope", "label": "Gone"}})"),
              "= null");
    EXPECT_EQ(audio.latestEngine()->deviceUid(), QStringLiteral("mic-stereo")) << "an unknown device records the default input";

    struct Case {
        const char *what;
        std::function<void()> script;
        const char *json;
        const char *outcome;
    };
    const Case cases[] = {
        {"the input refuses the device",
         [&] { audio.refuseEngineDevice(QStringLiteral("mic-usb"), QStringLiteral("Device is in use.")); },
         R"({"encoder": "aacLc", "sampleRate": 16000, "numChannels": 1, "device": {"id": "mic-usb", "label": "USB Mic"}})",
         "! Failed to start recording | Setting input device: mic-usb Device is in use."},
        {"voice processing cannot be switched",
         [&] { audio.refuseVoiceProcessing(QStringLiteral("Not on this device.")); },
         R"({"encoder": "pcm16bits", "sampleRate": 16000, "numChannels": 1})",
         "! Failed to setup voice processing | Echo cancel error: Not on this device."},
        {"no channels", [&] { audio.refuseVoiceProcessing(std::nullopt); },
         R"({"encoder": "pcm16bits", "sampleRate": 16000, "numChannels": 0})",
         "! Failed to start recording | Format is not supported: 16000Hz - 0 channels."},
        {"AAC at a rate ADTS cannot name", [] {}, R"({"encoder": "aacLc", "sampleRate": 22000, "numChannels": 1})",
         "! Failed to create AAC encoder | AudioConverter creation failed with status: -22"},
        {"a tap of no frames", [] {}, R"({"encoder": "pcm16bits", "sampleRate": 16000, "numChannels": 1, "streamBufferSize": 0})",
         "! Failed to start recording | Buffer size is not supported: 0 frames."},
        {"the engine does not start", [&] { audio.failNextEngineStart(QStringLiteral("Cannot start the input.")); },
         R"({"encoder": "pcm16bits", "sampleRate": 16000, "numChannels": 1})", "! Cannot start the input."},
        {"a default input without input channels",
         [&] {
             audio.addDevice({.objectId = 77, .uniqueId = QStringLiteral("speaker"), .name = QStringLiteral("Speaker"),
                              .inputChannels = QList<int>{}});
             audio.setDefaultInput(QStringLiteral("speaker"));
         },
         R"({"encoder": "pcm16bits", "sampleRate": 16000, "numChannels": 1})",
         "! Failed to start recording | Format conversion is not possible."},
    };
    for (const Case &c : cases) {
        c.script();
        const size_t engines = audio.engines().size();
        EXPECT_EQ(start(c.json), c.outcome) << c.what;
        EXPECT_FALSE(audio.latestEngine()->isRunning() && audio.engines().size() > engines) << c.what << ": nothing kept running";
        EXPECT_EQ(outcome(QStringLiteral("isRecording"), idArgs(r1)), "= false") << c.what;
    }
}

// What the app gets from an AAC stream decodes with an outside decoder at the rate,
// channel count and length recorded, the end included.
TEST_F(EngineStreamTest, AacStreamDecodesOutsideAtTheRightRateChannelsAndLength)
{
    struct Case {
        int rate;
        int channels;
    };
    for (const Case c : {Case{16000, 1}, Case{44100, 2}}) {
        SCOPED_TRACE(c.rate);
        states = {};
        data = {};
        auto engine = startListening(args(QStringLiteral(R"({"encoder": "aacLc", "bitRate": 64000, "sampleRate": %1, "numChannels": %2})")
                                              .arg(c.rate)
                                              .arg(c.channels)
                                              .toUtf8()
                                              .constData()));
        ASSERT_TRUE(engine);
        // One second of a 1 kHz tone at the microphone's 48 kHz.
        for (const PcmBuffer &buffer : toneBuffers(1000, 0.5, {48000, 2}, 47, 1024)) {
            engine->deliver(buffer);
        }
        EXPECT_EQ(outcome(QStringLiteral("stop"), idArgs(r1)), "= null");
        ASSERT_TRUE(pumpUntil([&] { return states.values.size() == 2; }));
        qv::test::pumpPending();
        dataSubscription.cancel();
        stateSubscription.cancel();
        call(QStringLiteral("dispose"), idArgs(r1));

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("stream.aac"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(joined(data));
        file.close();
        for (const QCborValue &chunk : data.values) {
            EXPECT_TRUE(chunk.toByteArray().startsWith("\xff\xf1")) << "each chunk is one ADTS frame";
        }
        EXPECT_EQ(OutsideTool::probe(path), (QStringList{"codec_name=aac", "profile=LC", QStringLiteral("sample_rate=%1").arg(c.rate),
                                                         QStringLiteral("channels=%1").arg(c.channels), "format_name=aac"}));
        const QByteArray decoded = OutsideTool::decode(path);
        const qint64 frames = decoded.size() / 2 / c.channels;
        const qint64 recorded = qint64(47) * 1024 * c.rate / 48000;
        EXPECT_GE(frames, recorded + 1024) << "everything recorded, behind one packet of priming";
        EXPECT_LT(frames, recorded + 3 * 1024);
        QByteArray left;
        for (qint64 frame = 2048; frame < frames - 2048; ++frame) {
            left.append(decoded.mid(frame * 2 * c.channels, 2));
        }
        EXPECT_NEAR(toneFrequency(left, c.rate), 1000.0, 5.0);
    }
}

} // namespace
} // namespace qv::capturio_macos::test

#include "packages/capturio/audio_recorder.h"
#include "packages/capturio_macos/capturio_macos_plugin.h"
#include "packages/capturio_platform_interface/record_platform.h"
#include "platform/audio/pcm.h"
#include "platform/audio/real/qt_audio_system.h"
#include "platform/audio/test/pulse_test_server.h"
#include "runtime/channels/binary_messenger.h"
#include "testkit/strict.h"

#include <gtest/gtest.h>

namespace qv::capturio_macos {
namespace {

using qv::test::pumpUntil;
using qv::test::runTask;

// One sound server for the whole program: Qt's sound backend stays with the first
// server it reached.
class RealAudio : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new platform::test::PulseTestServer;
        failure = new QString(server->start());
    }
    static void TearDownTestSuite()
    {
        delete server;
        delete failure;
        server = nullptr;
        failure = nullptr;
    }
    void SetUp() override
    {
        if (!failure->isEmpty()) {
            QV_SKIP_MISSING() << "no sound server: " << failure->toStdString();
        }
    }

    static platform::test::PulseTestServer *server;
    static QString *failure;
};

platform::test::PulseTestServer *RealAudio::server = nullptr;
QString *RealAudio::failure = nullptr;

// A dictation's capture on this machine's real sound stack: the app's recorder, the
// plugin and Qt Multimedia, recording from a private PulseAudio server's microphone
// into which the test plays a known tone.
TEST_F(RealAudio, TheAppRecordsAKnownToneFromTheSoundServerExactly)
{
    SystemClock clock;
    platform::QtAudioSystem audio(clock);
    BinaryMessenger app;
    BinaryMessenger host;
    BinaryMessenger::link(app, host);
    CapturioMacOsPlugin plugin(audio);
    plugin.registerWith(host);

    AudioRecorder recorder(std::make_shared<RecordPlatformImpl>(app));
    const InputDevice wanted{QString::fromLatin1(platform::test::PulseTestServer::sourceName),
                             QString::fromLatin1(platform::test::PulseTestServer::sourceDescription)};
    QList<InputDevice> devices;
    ASSERT_TRUE(pumpUntil([&] {
        devices = runTask(recorder.listInputDevices());
        return devices.contains(wanted);
    }));
    const InputDevice microphone = devices[devices.indexOf(wanted)];
    EXPECT_EQ(microphone.type, InputDeviceType::unknown);
    EXPECT_FALSE(microphone.sampleRates.isEmpty());

    const qv::RecordConfig config{.encoder = qv::AudioEncoder::pcm16bits, .sampleRate = 16000, .numChannels = 1,
                              .device = InputDevice{microphone.id, microphone.label}, .noiseSuppress = true};
    Stream<QByteArray> stream = runTask(recorder.startStream(config));
    QByteArray recorded;
    auto listening = stream.listen([&recorded](const QByteArray &chunk) { recorded.append(chunk); });
    ASSERT_TRUE(pumpUntil([&] { return plugin.hasDataListener(recorder.id()); }));

    const QByteArray tone = platform::ToneSource(440, 0.25).render(0, 8000, {16000, 1});
    ASSERT_TRUE(server->play(tone));
    ASSERT_TRUE(pumpUntil([&] { return recorded.contains(tone); }, std::chrono::seconds(10)))
        << "recorded " << recorded.size() << " bytes";
    EXPECT_EQ(recorded.size() % 2, 0);

    runTask(recorder.stop());
    runTask(recorder.dispose());
}

// "System default" on the real sound stack: the audio engine on the sound server's
// default input, a 16 kHz mono microphone, converted and encoded by the stream
// processor without changing a sample.
TEST_F(RealAudio, TheDefaultInputIsRecordedThroughTheAudioEngine)
{
    SystemClock clock;
    platform::QtAudioSystem audio(clock);
    BinaryMessenger app;
    BinaryMessenger host;
    BinaryMessenger::link(app, host);
    CapturioMacOsPlugin plugin(audio);
    plugin.registerWith(host);

    AudioRecorder recorder(std::make_shared<RecordPlatformImpl>(app));
    ASSERT_TRUE(pumpUntil([&] {
        const auto device = audio.defaultCaptureDevice();
        return device && device->uniqueId == QLatin1String(platform::test::PulseTestServer::sourceName);
    }));
    const qv::RecordConfig config{.encoder = qv::AudioEncoder::pcm16bits, .sampleRate = 16000, .numChannels = 1};
    Stream<QByteArray> stream = runTask(recorder.startStream(config));
    QByteArray recorded;
    auto listening = stream.listen([&recorded](const QByteArray &chunk) { recorded.append(chunk); });
    ASSERT_TRUE(pumpUntil([&] { return plugin.hasDataListener(recorder.id()); }));

    const QByteArray tone = platform::ToneSource(440, 0.25).render(0, 8000, {16000, 1});
    // Silence after it fills the last tap buffer of 1024 frames.
    ASSERT_TRUE(server->play(tone + QByteArray(2048 * 2, '\0')));
    ASSERT_TRUE(pumpUntil([&] { return recorded.contains(tone); }, std::chrono::seconds(10)))
        << "recorded " << recorded.size() << " bytes";

    runTask(recorder.stop());
    runTask(recorder.dispose());
}

// Between dictations the app pauses its recorder and resumes it for the next one: the
// sound server keeps the one record stream throughout, held (corked) while paused, and
// the recording goes on in it, sample for sample, once resumed.
TEST_F(RealAudio, PauseHoldsTheStreamAndResumeGoesOnInIt)
{
    using Held = platform::test::PulseTestServer::RecordStream;
    SystemClock clock;
    platform::QtAudioSystem audio(clock);
    BinaryMessenger app;
    BinaryMessenger host;
    BinaryMessenger::link(app, host);
    CapturioMacOsPlugin plugin(audio);
    plugin.registerWith(host);

    AudioRecorder recorder(std::make_shared<RecordPlatformImpl>(app));
    ASSERT_TRUE(pumpUntil([&] {
        const auto device = audio.defaultCaptureDevice();
        return device && device->uniqueId == QLatin1String(platform::test::PulseTestServer::sourceName);
    }));
    const qv::RecordConfig config{.encoder = qv::AudioEncoder::pcm16bits, .sampleRate = 16000, .numChannels = 1};
    Stream<QByteArray> chunks = runTask(recorder.startStream(config));
    QByteArray recorded;
    auto listening = chunks.listen([&recorded](const QByteArray &chunk) { recorded.append(chunk); });
    QList<qv::RecordState> states;
    auto watching = recorder.onStateChanged()->listen([&states](qv::RecordState state) { states.append(state); });
    ASSERT_TRUE(pumpUntil([&] { return plugin.hasDataListener(recorder.id()); }));
    // Silence after each tone fills the last tap buffer of 1024 frames.
    const QByteArray fill(2048 * 2, '\0');
    const QByteArray before = platform::ToneSource(440, 0.25).render(0, 8000, {16000, 1});
    ASSERT_TRUE(server->play(before + fill));
    ASSERT_TRUE(pumpUntil([&] { return recorded.contains(before); }, std::chrono::seconds(10)));
    QList<Held> streams;
    ASSERT_TRUE(pumpUntil([&] {
        streams = platform::test::PulseTestServer::recordStreams();
        return streams.size() == 1;
    })) << streams.size() << " record streams";
    const int index = streams[0].index;
    EXPECT_FALSE(streams[0].corked);

    const QList<Held> held{{index, true}};
    const QList<Held> running{{index, false}};
    runTask(recorder.pause());
    EXPECT_TRUE(pumpUntil([&] { return !states.isEmpty() && states.last() == qv::RecordState::pause; }));
    EXPECT_EQ(platform::test::PulseTestServer::recordStreams(), held) << "the stream is held, not closed";

    runTask(recorder.resume());
    EXPECT_TRUE(pumpUntil([&] { return states.last() == qv::RecordState::record; }));
    EXPECT_EQ(platform::test::PulseTestServer::recordStreams(), running) << "the same stream goes on, none opened anew";
    const QByteArray after = platform::ToneSource(660, 0.25).render(0, 8000, {16000, 1});
    ASSERT_TRUE(server->play(after + fill));
    ASSERT_TRUE(pumpUntil([&] { return recorded.contains(after); }, std::chrono::seconds(10)))
        << "recorded " << recorded.size() << " bytes";
    EXPECT_EQ(platform::test::PulseTestServer::recordStreams(), running);

    runTask(recorder.stop());
    runTask(recorder.dispose());
}

} // namespace
} // namespace qv::capturio_macos

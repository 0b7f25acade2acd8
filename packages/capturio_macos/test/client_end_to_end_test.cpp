#include "packages/capturio/audio_recorder.h"
#include "packages/capturio_platform_interface/record_platform.h"
#include "packages/capturio_macos/test/capture_test_support.h"

namespace qv::capturio_macos::test {
namespace {

// The app's recorder against the plugin on the scripted audio system: what a
// dictation does with a chosen microphone.
TEST_F(CapturePluginTest, TheClientRecordsScriptedBuffersThroughThePlugin)
{
    AudioRecorder recorder(std::make_shared<RecordPlatformImpl>(app));
    const QList<InputDevice> devices = runTask(recorder.listInputDevices());
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0], (InputDevice{QStringLiteral("mic-usb"), QStringLiteral("USB Mic")}));
    EXPECT_EQ(devices[0].type, InputDeviceType::usb);
    EXPECT_EQ(devices[0].sampleRates, (QList<int>{16000, 48000}));
    EXPECT_EQ(devices[1].type, InputDeviceType::builtIn);

    const qv::RecordConfig config{.encoder = qv::AudioEncoder::pcm16bits, .sampleRate = 16000, .numChannels = 1,
                              .device = InputDevice{devices[0].id, devices[0].label}, .noiseSuppress = true};
    Stream<QByteArray> stream = runTask(recorder.startStream(config));
    QList<QByteArray> chunks;
    bool done = false;
    auto listening = stream.listen([&chunks](const QByteArray &chunk) { chunks << chunk; }, {}, [&done] { done = true; });
    ASSERT_TRUE(pumpUntil([&] { return plugin->hasDataListener(recorder.id()); }));
    auto session = audio.latestSession();
    EXPECT_EQ(session->format(), (platform::PcmFormat{16000, 1}));

    const QList<QByteArray> sent = {QByteArray(3840, '\x11'), QByteArray("\x01\x02\x03\x04", 4), QByteArray(640, '\x7f')};
    for (const QByteArray &buffer : sent) {
        session->deliver(buffer);
    }
    ASSERT_TRUE(pumpUntil([&] { return chunks.size() == sent.size(); }));
    EXPECT_EQ(chunks, sent);

    runTask(recorder.pause());
    EXPECT_TRUE(runTask(recorder.isRecording())) << "paused";
    EXPECT_FALSE(session->deliver("dropped"));
    runTask(recorder.resume());
    session->deliver("resumed");
    ASSERT_TRUE(pumpUntil([&] { return chunks.size() == sent.size() + 1; }));
    EXPECT_EQ(chunks.last(), QByteArray("resumed"));

    EXPECT_EQ(runTask(recorder.stop()), std::nullopt);
    EXPECT_TRUE(done);
    EXPECT_FALSE(runTask(recorder.isRecording()));
    runTask(recorder.dispose());
    EXPECT_FALSE(session->isRunning());
    ASSERT_TRUE(pumpUntil([&] { return !host.hasMessageHandler(kRecordEventsPrefix + recorder.id()); }));
    try {
        runTask(recorder.isRecording());
        ADD_FAILURE() << "the native recorder is gone";
    } catch (const PlatformException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Recorder has not yet been created or has already been disposed."));
    }
}

} // namespace
} // namespace qv::capturio_macos::test

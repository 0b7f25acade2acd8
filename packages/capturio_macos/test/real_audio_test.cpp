#include "packages/capturio/audio_recorder.h"
#include "packages/capturio_macos/capturio_macos_plugin.h"
#include "packages/capturio_platform_interface/record_platform.h"
#include "platform/audio/pcm.h"
#include "platform/audio/real/qt_audio_system.h"
#include "platform/audio/test/pulse_test_server.h"
#include "runtime/channels/binary_messenger.h"

#include <gtest/gtest.h>

namespace qv::capturio_macos {
namespace {

using qv::test::pumpUntil;
using qv::test::runTask;

// A dictation's capture on this machine's real sound stack: the app's recorder, the
// plugin and Qt Multimedia, recording from a private PulseAudio server's microphone
// into which the test plays a known tone.
TEST(RealAudio, TheAppRecordsAKnownToneFromTheSoundServerExactly)
{
    platform::test::PulseTestServer server;
    if (const QString failure = server.start(); !failure.isEmpty()) {
        GTEST_SKIP() << "no sound server: " << failure.toStdString();
    }
    platform::QtAudioSystem audio;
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
    ASSERT_TRUE(server.play(tone));
    ASSERT_TRUE(pumpUntil([&] { return recorded.contains(tone); }, std::chrono::seconds(10)))
        << "recorded " << recorded.size() << " bytes";
    EXPECT_EQ(recorded.size() % 2, 0);

    runTask(recorder.stop());
    runTask(recorder.dispose());
}

} // namespace
} // namespace qv::capturio_macos

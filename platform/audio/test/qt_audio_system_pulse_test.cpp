#include "platform/audio/pcm.h"
#include "platform/audio/real/qt_audio_system.h"
#include "platform/audio/test/pulse_test_server.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <mutex>

namespace qv::platform {
namespace {

// The sound system of this machine, through a private PulseAudio server that the
// test starts: its microphone is listed, and a tone played into it is recorded
// sample for sample.
class QtAudioSystemOnPulse : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new test::PulseTestServer;
        failure = server->start();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        if (!failure.isEmpty()) {
            GTEST_SKIP() << "no sound server: " << failure.toStdString();
        }
    }

    static inline test::PulseTestServer *server = nullptr;
    static inline QString failure;
};

TEST_F(QtAudioSystemOnPulse, ListsTheMicrophoneAndRecordsAToneExactly)
{
    QtAudioSystem audio;
    const CaptureDeviceInfo microphone{QString::fromLatin1(test::PulseTestServer::sourceName),
                                       QString::fromLatin1(test::PulseTestServer::sourceDescription)};
    ASSERT_TRUE(qv::test::pumpUntil([&] { return audio.captureDevices().contains(microphone); }));
    EXPECT_EQ(audio.defaultCaptureDevice(), microphone);
    const auto ids = audio.deviceObjectIds();
    ASSERT_TRUE(ids && !ids->isEmpty());
    const AudioObjectId id = *audio.defaultInputDevice();
    EXPECT_EQ(audio.deviceUid(id), microphone.uniqueId);
    EXPECT_EQ(audio.deviceObjectIds(), ids) << "ids stay with their devices";
    EXPECT_EQ(audio.transportType(id), std::nullopt) << "the sound server does not say";
    EXPECT_EQ(audio.nominalSampleRate(id), 16000.0);
    EXPECT_EQ(audio.inputStreamChannels(id), QList<int>{1});
    EXPECT_EQ(audio.microphoneAuthorization(), MicrophoneAuthorization::authorized);

    std::mutex mutex;
    QByteArray recorded;
    const PcmFormat format{16000, 1};
    auto session = audio.makeCaptureSession(audio.makeCaptureInput(microphone), format, [&](const QByteArray &buffer) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(buffer.size() % format.bytesPerFrame(), 0);
        recorded.append(buffer);
    });
    ASSERT_TRUE(session);
    session->startRunning();
    EXPECT_TRUE(session->isRunning());

    // Half a second of a 440 Hz tone, unlike silence anywhere.
    const QByteArray tone = ToneSource(440, 0.25).render(0, 8000, format);
    ASSERT_TRUE(server->play(tone));
    ASSERT_TRUE(qv::test::pumpUntil([&] {
        std::lock_guard lock(mutex);
        return recorded.contains(tone);
    }, std::chrono::seconds(10)));
    session->stopRunning();
    EXPECT_FALSE(session->isRunning());
    EXPECT_NEAR(*session->averagePowerLevel(), -15.06, 1.0) << "a quarter-scale sine";

}

// A microphone that appears is reported by the sound server's notification, with no
// listing in between; a dropped watch hears nothing more.
TEST_F(QtAudioSystemOnPulse, WatchersHearOfDevicesTheServerAdds)
{
    QtAudioSystem audio;
    int changes = 0;
    std::shared_ptr<void> watch = audio.watchDevices([&changes] { ++changes; });
    ASSERT_TRUE(watch) << "no subscription to the sound server";
    const auto pactl = [](const QStringList &arguments) {
        QProcess process;
        process.start(QStringLiteral("pactl"), arguments);
        process.waitForFinished(15000);
        return process.exitCode() == 0 ? process.readAllStandardOutput().trimmed() : QByteArray();
    };
    const auto listed = [&audio] {
        for (const CaptureDeviceInfo &device : audio.captureDevices()) {
            if (device.uniqueId == u"quorvane_test_headset") {
                return true;
            }
        }
        return false;
    };
    // The subscription starts in the background: a device added before it is in place
    // goes unheard, so add one until a notification arrives.
    QByteArray module;
    for (int attempt = 0; attempt < 10 && changes == 0; ++attempt) {
        if (!module.isEmpty()) {
            pactl({QStringLiteral("unload-module"), QString::fromLatin1(module)});
        }
        module = pactl({QStringLiteral("load-module"), QStringLiteral("module-null-source"),
                        QStringLiteral("source_name=quorvane_test_headset")});
        ASSERT_FALSE(module.isEmpty()) << "pactl could not add a device";
        qv::test::pumpUntil([&] { return changes > 0; }, std::chrono::seconds(2));
    }
    ASSERT_GT(changes, 0) << "no notification";
    EXPECT_TRUE(qv::test::pumpUntil(listed));

    watch.reset();
    const int heard = changes;
    pactl({QStringLiteral("unload-module"), QString::fromLatin1(module)});
    EXPECT_TRUE(qv::test::pumpUntil([&] { return !listed(); }));
    EXPECT_EQ(changes, heard);
}

} // namespace
} // namespace qv::platform

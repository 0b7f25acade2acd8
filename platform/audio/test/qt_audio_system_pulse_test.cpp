#include "platform/audio/pcm.h"
#include "platform/audio/real/qt_audio_system.h"
#include "platform/audio/test/pulse_test_server.h"
#include "runtime/async/fake_clock.h"
#include "testkit/strict.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <mutex>

#include <signal.h>
#include <unistd.h>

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
            QV_SKIP_MISSING() << "no sound server: " << failure.toStdString();
        }
    }

    static inline test::PulseTestServer *server = nullptr;
    static inline QString failure;
};

TEST_F(QtAudioSystemOnPulse, ListsTheMicrophoneAndRecordsAToneExactly)
{
    SystemClock clock;
    QtAudioSystem audio(clock);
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

QByteArray pactl(const QStringList &arguments)
{
    return test::PulseTestServer::pactl(arguments);
}

// Adds a microphone until a watcher hears of it (a subscription that is still starting
// misses a device added before it is in place); empty when none was heard.
QByteArray addMicrophoneUntilHeard(const std::function<bool()> &heard)
{
    QByteArray module;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (!module.isEmpty()) {
            pactl({QStringLiteral("unload-module"), QString::fromLatin1(module)});
        }
        module = pactl({QStringLiteral("load-module"), QStringLiteral("module-null-source"),
                        QStringLiteral("source_name=quorvane_test_headset")});
        if (module.isEmpty()) {
            return {};
        }
        if (qv::test::pumpUntil(heard, std::chrono::seconds(2))) {
            return module;
        }
    }
    pactl({QStringLiteral("unload-module"), QString::fromLatin1(module)});
    return {};
}

// The sound server subscriptions this process runs.
QList<pid_t> subscriptions()
{
    QList<pid_t> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!number || !stat.open(QIODevice::ReadOnly) || !commandLine.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "pid (name) state ppid ..."; an ended child not yet reaped has no command line.
        const QList<QByteArray> fields = stat.readAll().split(')').value(1).trimmed().split(' ');
        const QList<QByteArray> arguments = commandLine.readAll().split('\0');
        if (fields.value(1).toInt() == ::getpid() && arguments.value(0).endsWith("pactl") &&
            arguments.value(1) == "subscribe") {
            found.append(pid);
        }
    }
    return found;
}

// A microphone that appears is reported by the sound server's notification, with no
// listing in between; a dropped watch hears nothing more.
TEST_F(QtAudioSystemOnPulse, WatchersHearOfDevicesTheServerAdds)
{
    SystemClock clock;
    QtAudioSystem audio(clock);
    int changes = 0;
    std::shared_ptr<void> watch = audio.watchDevices([&changes] { ++changes; });
    ASSERT_TRUE(watch) << "no subscription to the sound server";
    const auto listed = [&audio] {
        for (const CaptureDeviceInfo &device : audio.captureDevices()) {
            if (device.uniqueId == u"quorvane_test_headset") {
                return true;
            }
        }
        return false;
    };
    const QByteArray module = addMicrophoneUntilHeard([&] { return changes > 0; });
    ASSERT_FALSE(module.isEmpty()) << "no notification";
    EXPECT_TRUE(qv::test::pumpUntil(listed));

    watch.reset();
    const int heard = changes;
    pactl({QStringLiteral("unload-module"), QString::fromLatin1(module)});
    EXPECT_TRUE(qv::test::pumpUntil([&] { return !listed(); }));
    EXPECT_EQ(changes, heard);
    EXPECT_TRUE(qv::test::pumpUntil([] { return subscriptions().isEmpty(); })) << "the subscription outlived its watch";
}

// Both UI instances watch through one subscription. When it ends, or the sound server
// goes, the watchers hear on the poll's beat until a new subscription runs again, and
// devices that come afterwards are reported as before. (Run last: the sound server this
// leaves is a new one.)
TEST_F(QtAudioSystemOnPulse, TheWatchOutlivesItsSubscriptionAndTheSoundServer)
{
    using namespace std::chrono_literals;
    FakeClock clock;
    QtAudioSystem audio(clock);
    int main = 0;
    int indicator = 0;
    const std::shared_ptr<void> mainWatch = audio.watchDevices([&main] { ++main; });
    const std::shared_ptr<void> indicatorWatch = audio.watchDevices([&indicator] { ++indicator; });
    ASSERT_TRUE(mainWatch && indicatorWatch);
    ASSERT_TRUE(qv::test::pumpUntil([] { return subscriptions().size() == 1; }));
    QByteArray module = addMicrophoneUntilHeard([&] { return main > 0 && indicator > 0; });
    ASSERT_FALSE(module.isEmpty()) << "no notification";
    pactl({QStringLiteral("unload-module"), QString::fromLatin1(module)});
    EXPECT_EQ(subscriptions().size(), 1);

    // The subscription is ended from outside. Once the watch knows, a retry and the
    // poll are due.
    const auto noticed = [&] { return subscriptions().isEmpty() && clock.pendingTimers() == 2; };
    ::kill(subscriptions().value(0), SIGKILL);
    ASSERT_TRUE(qv::test::pumpUntil(noticed));
    int heard = main;
    clock.advance(2s);
    EXPECT_GT(main, heard) << "the poll did not take over";
    ASSERT_TRUE(qv::test::pumpUntil([] { return subscriptions().size() == 1; })) << "no new subscription";
    heard = main;
    module = addMicrophoneUntilHeard([&] { return main > heard; });
    ASSERT_FALSE(module.isEmpty()) << "the new subscription reports nothing";

    // The sound server goes: the subscription ends, and so does each new one at once.
    server->stop();
    ASSERT_TRUE(qv::test::pumpUntil(noticed));
    for (int beat = 0; beat < 5; ++beat) {
        heard = main;
        clock.advance(2s);
        EXPECT_GT(main, heard) << "beat " << beat;
        ASSERT_TRUE(qv::test::pumpUntil(noticed)) << "beat " << beat;
    }

    // Back again: the next attempt stays, and reports what comes.
    ASSERT_TRUE(server->start().isEmpty());
    // Settled once a subscription has run a whole beat: no retry due, no poll running.
    ASSERT_TRUE(qv::test::pumpUntil([&] {
        clock.advance(2s);
        return !subscriptions().isEmpty() && clock.pendingTimers() == 0;
    }, 60s));
    heard = indicator;
    module = addMicrophoneUntilHeard([&] { return indicator > heard; });
    EXPECT_FALSE(module.isEmpty()) << "the subscription after the server's return reports nothing";
}

} // namespace
} // namespace qv::platform

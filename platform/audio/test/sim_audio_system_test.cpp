#include "platform/audio/sim/sim_audio_system.h"
#include "runtime/async/fake_clock.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

// A microphone with a sound source hands it over as the clock runs, continuing where
// it stopped after a pause and delivering nothing while stopped.
TEST(SimAudioSystem, SourcedMicrophoneDeliversItsSoundPacedByTheClock)
{
    FakeClock clock;
    SimAudioSystem system(clock);
    auto tone = std::make_shared<ToneSource>(440);
    system.addDevice({.objectId = 1, .uniqueId = QStringLiteral("mic"), .name = QStringLiteral("Mic"), .source = tone});

    QByteArray received;
    const PcmFormat format{16000, 1};
    auto session = system.makeCaptureSession(system.makeCaptureInput({QStringLiteral("mic"), {}}), format,
                                             [&received](const QByteArray &buffer) { received.append(buffer); });
    ASSERT_TRUE(session);
    session->startRunning();
    test::pumpPending();
    clock.advance(100ms);
    EXPECT_EQ(received, tone->render(0, 1600, format));

    session->stopRunning();
    test::pumpPending();
    clock.advance(1s);
    EXPECT_EQ(received.size(), 3200) << "nothing while stopped";

    session->startRunning();
    test::pumpPending();
    clock.advance(60ms);
    EXPECT_EQ(received, tone->render(0, 2560, format));
    EXPECT_NEAR(*session->averagePowerLevel(), -9.03, 0.2) << "a half-scale sine over a part of its periods";
}

TEST(SimAudioSystem, ScriptedSessionsAndRefusals)
{
    FakeClock clock;
    SimAudioSystem system(clock);
    system.addDevice({.objectId = 7, .uniqueId = QStringLiteral("usb"), .name = QStringLiteral("USB")});
    system.refuseCaptureInput(QStringLiteral("locked"), QStringLiteral("Access denied."));

    EXPECT_THROW(system.makeCaptureInput({QStringLiteral("gone"), {}}), AudioSystemError);
    try {
        system.makeCaptureInput({QStringLiteral("locked"), {}});
        ADD_FAILURE();
    } catch (const AudioSystemError &e) {
        EXPECT_STREQ(e.what(), "Access denied.");
    }
    EXPECT_FALSE(system.makeCaptureSession(system.makeCaptureInput({QStringLiteral("usb"), {}}), {0, 1}, {}));

    QList<QByteArray> buffers;
    auto session = system.makeCaptureSession(system.makeCaptureInput({QStringLiteral("usb"), {}}), {48000, 2},
                                             [&buffers](const QByteArray &buffer) { buffers.append(buffer); });
    auto control = system.latestSession();
    EXPECT_EQ(control->format(), (PcmFormat{48000, 2}));
    EXPECT_FALSE(control->deliver("ab")) << "not running yet";
    control->failNextStart(QStringLiteral("Device busy."));
    EXPECT_THROW(session->startRunning(), AudioSystemError);
    session->startRunning();
    EXPECT_TRUE(control->deliver("abcd"));
    EXPECT_EQ(buffers, QList<QByteArray>{"abcd"});
    control->setLevel(std::nullopt);
    EXPECT_EQ(session->averagePowerLevel(), std::nullopt);
    session.reset();
    EXPECT_TRUE(control->isReleased());
    EXPECT_EQ(control->stopCount(), 1);
}

TEST(SimAudioSystem, MicrophonePromptAnswersNowOrLater)
{
    FakeClock clock;
    SimAudioSystem system(clock);
    system.setMicrophoneAuthorization(MicrophoneAuthorization::notDetermined);
    std::vector<bool> answers;
    system.requestMicrophoneAccess([&](bool granted) { answers.push_back(granted); });
    EXPECT_TRUE(answers.empty()) << "the prompt stays open";
    EXPECT_TRUE(system.answerMicrophonePrompt(false));
    EXPECT_EQ(system.microphoneAuthorization(), MicrophoneAuthorization::denied);

    system.setMicrophonePromptAnswer(true);
    system.requestMicrophoneAccess([&](bool granted) { answers.push_back(granted); });
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
    EXPECT_EQ(system.microphonePrompts(), 2);
    EXPECT_FALSE(system.answerMicrophonePrompt(true));
}

// An engine on a sounding microphone plays it into the tap in buffers of the tap's
// size, in the device's own format, and goes on where it left off after a pause.
TEST(SimAudioSystem, EngineTapsTheMicrophoneInBuffersOfTheTapSize)
{
    FakeClock clock;
    SimAudioSystem system(clock);
    auto tone = std::make_shared<ToneSource>(1000);
    system.addDevice({.objectId = 3, .uniqueId = QStringLiteral("mic"), .name = QStringLiteral("Mic"), .nominalRate = 48000.0,
                      .inputChannels = QList<int>{1, 1}, .source = tone});

    auto engine = system.makeAudioEngine();
    const AudioFormat format = engine->inputFormat();
    EXPECT_EQ(format, (AudioFormat{SampleFormat::float32, 48000, 2})) << "the channels of all input streams";
    QByteArray received;
    engine->installTap(480, format, [&received](const PcmBuffer &buffer) {
        EXPECT_EQ(buffer.frameLength(), 480u);
        received.append(buffer.interleavedInt16());
    });
    engine->start();
    test::pumpPending();
    clock.advance(25ms);
    EXPECT_EQ(received, tone->render(0, 960, {48000, 2})) << "two whole buffers are due";

    engine->pause();
    test::pumpPending();
    clock.advance(1s);
    EXPECT_EQ(received.size(), 960 * 4) << "nothing while paused";
    engine->start();
    test::pumpPending();
    clock.advance(20ms);
    EXPECT_EQ(received, tone->render(0, 1920, {48000, 2}));

    auto control = system.latestEngine();
    engine.reset();
    EXPECT_TRUE(control->isReleased());
    EXPECT_FALSE(control->deliver(*PcmBuffer::make(format, 1)));
}

TEST(SimAudioSystem, EngineRoutingVoiceProcessingAndRefusals)
{
    FakeClock clock;
    SimAudioSystem system(clock);
    EXPECT_FALSE(system.makeAudioEngine()->inputFormat().isValid()) << "no input at all";
    system.addDevice({.objectId = 1, .uniqueId = QStringLiteral("built-in"), .name = QStringLiteral("Built-in")});
    system.addDevice({.objectId = 2, .uniqueId = QStringLiteral("usb"), .name = QStringLiteral("USB"), .nominalRate = 16000.0});
    system.refuseEngineDevice(QStringLiteral("usb"), QStringLiteral("Device is in use."));

    auto engine = system.makeAudioEngine();
    auto control = system.latestEngine();
    EXPECT_EQ(control->deviceUid(), QStringLiteral("built-in"));
    try {
        engine->setInputDevice(2);
        ADD_FAILURE();
    } catch (const AudioSystemError &e) {
        EXPECT_STREQ(e.what(), "Device is in use.");
    }
    EXPECT_THROW(engine->setInputDevice(99), AudioSystemError);
    system.addDevice({.objectId = 5, .uniqueId = QStringLiteral("line"), .name = QStringLiteral("Line"), .nominalRate = 22050.0});
    engine->setInputDevice(5);
    EXPECT_EQ(control->deviceUid(), QStringLiteral("line"));
    EXPECT_EQ(engine->inputFormat(), (AudioFormat{SampleFormat::float32, 22050, 1}));

    engine->setVoiceProcessingEnabled(true);
    engine->setVoiceProcessingAGCEnabled(false);
    system.refuseVoiceProcessing(QStringLiteral("No voice processing for this device."));
    EXPECT_THROW(engine->setVoiceProcessingEnabled(false), AudioSystemError);
    EXPECT_EQ(control->voiceProcessingLog(), (QStringList{"echo on", "agc off"}));
    EXPECT_TRUE(control->isVoiceProcessingEnabled());

    QList<quint32> taps;
    engine->installTap(256, engine->inputFormat(), [&taps](const PcmBuffer &buffer) { taps << buffer.frameLength(); });
    EXPECT_EQ(control->tapBufferSize(), 256u);
    EXPECT_FALSE(control->deliver(*PcmBuffer::make(engine->inputFormat(), 3))) << "not started";
    system.failNextEngineStart(QStringLiteral("Cannot start."));
    EXPECT_THROW(engine->start(), AudioSystemError);
    engine->start();
    auto buffer = PcmBuffer::make(engine->inputFormat(), 8);
    buffer->setFrameLength(3);
    EXPECT_TRUE(control->deliver(*buffer));
    engine->removeTap();
    EXPECT_FALSE(control->deliver(*buffer));
    EXPECT_EQ(taps, QList<quint32>{3});
    EXPECT_EQ(control->startCount(), 1);
}

} // namespace
} // namespace qv::platform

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

} // namespace
} // namespace qv::platform

#include "packages/capturio_macos/test/capture_test_support.h"

namespace qv::capturio_macos::test {
namespace {

QCoro::Task<void> sendAndLog(MethodChannel &channel, QString method, QCborValue arguments, int index,
                             std::shared_ptr<QStringList> log)
{
    QString line = QString::number(index) + QLatin1Char(' ');
    try {
        line += (co_await channel.invokeMethod(method, arguments)).toDiagnosticNotation();
    } catch (const PlatformException &e) {
        line += e.message();
    }
    log->append(line);
}

struct Step {
    const char *what;
    const char *method;
    QCborValue arguments;
    const char *expected;
};

// The channel's checks and answers, step by step on one plugin: each step runs after
// the previous one has been answered.
TEST_F(CapturePluginTest, ChannelSpine)
{
    const char *notCreated = "! Recorder has not yet been created or has already been disposed.";
    const Step steps[] = {
        {"no arguments", "create", QCborValue(), "! Call arguments could not be parsed."},
        {"a list for arguments", "isRecording", cbor(R"(["r1"])"), "! Call arguments could not be parsed."},
        {"create without an id", "create", cbor(R"({"id": "r1"})"), "! Call missing mandatory parameter recorderId."},
        {"permission without an id", "hasPermission", cbor("{}"), "! Call missing mandatory parameter recorderId."},
        {"an id that is not a text", "isRecording", cbor(R"({"recorderId": 1})"), "! Call missing mandatory parameter recorderId."},
        {"a served method, not created", "isRecording", idArgs("r1"), notCreated},
        {"an unserved method, not created", "getVolume", idArgs("r1"), notCreated},
        {"create", "create", idArgs("r1"), "= null"},
        {"an unserved method, created", "getVolume", idArgs("r1"), "not implemented"},
        {"a stream of wav", "startStream", cbor(R"({"recorderId": "r1", "encoder": "wav"})"),
         "! Failed to start recording | wav not supported in streaming mode."},
        {"a stream without encoder", "startStream", idArgs("r1"), "! Call missing mandatory parameter encoder."},
        {"a device with no label", "startStream", cbor(R"({"recorderId": "r1", "encoder": "pcm16bits", "device": {"id": "mic-usb"}})"),
         "! Call has an invalid device: it needs a text id and label."},
        {"an unknown device", "startStream", streamArgs("r1", 16000, 1, "mic-gone"),
         "! Failed to start recording | Input device not found from available list."},
        {"not recording after failed starts", "isRecording", idArgs("r1"), "= false"},
        {"a stream from the USB mic", "startStream", streamArgs("r1"), "= null"},
        {"recording", "isRecording", idArgs("r1"), "= true"},
        {"pause", "pause", idArgs("r1"), "= null"},
        {"paused still records", "isRecording", idArgs("r1"), "= true"},
        {"paused", "isPaused", idArgs("r1"), "= true"},
        {"pause again", "pause", idArgs("r1"), "= null"},
        {"resume", "resume", idArgs("r1"), "= null"},
        {"no longer paused", "isPaused", idArgs("r1"), "= false"},
        {"file without path", "start", cbor(R"({"recorderId": "r1", "encoder": "wav"})"), "! Call missing mandatory parameter path."},
        {"the stream ran on", "isRecording", idArgs("r1"), "= true"},
        {"file without encoder", "start", cbor(R"({"recorderId": "r1", "path": "/tmp/a.wav"})"),
         "! Call missing mandatory parameter encoder."},
        {"create again while streaming", "create", idArgs("r1"), "= null"},
        {"the new recorder is stopped", "isRecording", idArgs("r1"), "= false"},
        {"its level", "getAmplitude", idArgs("r1"), "= {\"current\": -160.0, \"max\": -160.0}"},
        {"encoder question without encoder", "isEncoderSupported", idArgs("r1"), "! Call missing mandatory parameter encoder."},
        {"encoder that files take", "isEncoderSupported", cbor(R"({"recorderId": "r1", "encoder": "opus"})"), "= true"},
        {"encoder nobody takes", "isEncoderSupported", cbor(R"({"recorderId": "r1", "encoder": "aacHe"})"), "= false"},
        {"stop when stopped", "stop", idArgs("r1"), "= null"},
        {"cancel when stopped", "cancel", idArgs("r1"), "= null"},
        {"dispose", "dispose", idArgs("r1"), "= null"},
        {"dispose twice", "dispose", idArgs("r1"), notCreated},
        {"devices need a recorder", "listInputDevices", idArgs("r1"), notCreated},
    };
    for (const Step &step : steps) {
        EXPECT_EQ(outcome(QString::fromUtf8(step.method), step.arguments), step.expected) << step.what;
    }
    // The stream that "create" replaced was stopped, the only one started.
    ASSERT_EQ(audio.sessions().size(), 1u);
    EXPECT_FALSE(audio.sessions().front()->isRunning());
    EXPECT_TRUE(audio.sessions().front()->isReleased());
}

// Calls sent in one burst, across recorders, are answered in the order they arrived,
// also when an earlier one waits on a device.
TEST_F(CapturePluginTest, AnswersInArrivalOrder)
{
    call(QStringLiteral("create"), idArgs(QStringLiteral("a")));
    const QList<std::pair<QString, QCborValue>> burst = {
        {QStringLiteral("create"), idArgs(QStringLiteral("b"))},
        {QStringLiteral("startStream"), streamArgs(QStringLiteral("b"))},
        {QStringLiteral("isRecording"), idArgs(QStringLiteral("a"))},
        {QStringLiteral("listInputDevices"), idArgs(QStringLiteral("b"))},
        {QStringLiteral("stop"), idArgs(QStringLiteral("a"))},
        {QStringLiteral("isRecording"), idArgs(QStringLiteral("b"))},
        {QStringLiteral("dispose"), idArgs(QStringLiteral("a"))},
        {QStringLiteral("isRecording"), idArgs(QStringLiteral("a"))},
        {QStringLiteral("pause"), idArgs(QStringLiteral("b"))},
        {QStringLiteral("isPaused"), idArgs(QStringLiteral("b"))},
    };
    MethodChannel channel(QString(kMessagesChannel), app);
    auto answered = std::make_shared<QStringList>();
    std::vector<QCoro::Task<void>> sending;
    for (int i = 0; i < burst.size(); ++i) {
        sending.push_back(sendAndLog(channel, burst[i].first, burst[i].second, i, answered));
    }
    ASSERT_TRUE(pumpUntil([&] { return answered->size() == burst.size(); }));
    EXPECT_EQ(*answered, (QStringList{
                             "0 null",
                             "1 null",
                             "2 false",
                             "3 [{\"id\": \"mic-usb\", \"label\": \"USB Mic\", \"type\": \"usb\", \"sampleRates\": [16000, 48000]}, "
                             "{\"id\": \"mic-built-in\", \"label\": \"Built-in Mic\", \"type\": \"builtIn\"}]",
                             "4 null",
                             "5 true",
                             "6 null",
                             "7 Recorder has not yet been created or has already been disposed.",
                             "8 null",
                             "9 true",
                         }));
}

TEST_F(CapturePluginTest, MicrophonePermission)
{
    using platform::MicrophoneAuthorization;
    struct Case {
        const char *what;
        MicrophoneAuthorization status;
        const char *arguments;
        std::optional<bool> userAnswer;
        const char *expected;
        int prompts;
    };
    const Case cases[] = {
        {"authorized", MicrophoneAuthorization::authorized, R"({"recorderId": "x", "request": true})", {}, "= true", 0},
        {"denied", MicrophoneAuthorization::denied, R"({"recorderId": "x"})", {}, "= false", 0},
        {"restricted", MicrophoneAuthorization::restricted, R"({"recorderId": "x", "request": true})", {}, "= false", 0},
        {"undecided, not asking", MicrophoneAuthorization::notDetermined, R"({"recorderId": "x", "request": false})", {}, "= false", 0},
        {"undecided, asking by default", MicrophoneAuthorization::notDetermined, R"({"recorderId": "x"})", true, "= true", 1},
        {"undecided, a request that is no bool asks", MicrophoneAuthorization::notDetermined,
         R"({"recorderId": "x", "request": "no"})", false, "= false", 1},
    };
    for (const Case &c : cases) {
        platform::SimAudioSystem system(clock);
        system.setMicrophoneAuthorization(c.status);
        system.setMicrophonePromptAnswer(c.userAnswer);
        CapturioMacOsPlugin permissions(system);
        BinaryMessenger appEnd;
        BinaryMessenger hostEnd;
        BinaryMessenger::link(appEnd, hostEnd);
        permissions.registerWith(hostEnd);
        MethodChannel channel(QString(kMessagesChannel), appEnd);
        EXPECT_EQ(outcomeOf([&] { return runTask(channel.invokeMethod(QStringLiteral("hasPermission"), cbor(c.arguments))); }),
                  c.expected)
            << c.what;
        EXPECT_EQ(system.microphonePrompts(), c.prompts) << c.what;
    }
}

TEST_F(CapturePluginTest, PermissionAnswerWaitsForTheUser)
{
    audio.setMicrophoneAuthorization(platform::MicrophoneAuthorization::notDetermined);
    MethodChannel channel(QString(kMessagesChannel), app);
    auto asking = channel.invokeMethod(QStringLiteral("hasPermission"), idArgs(QStringLiteral("x")));
    qv::test::pumpPending();
    ASSERT_TRUE(audio.answerMicrophonePrompt(true));
    EXPECT_EQ(runTask(std::move(asking)), QCborValue(true));
}

} // namespace
} // namespace qv::capturio_macos::test

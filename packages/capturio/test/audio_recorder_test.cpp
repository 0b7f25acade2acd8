#include "packages/capturio/audio_recorder.h"
#include "packages/capturio_platform_interface/capture_errors.h"
#include "packages/capturio_platform_interface/record_platform.h"
#include "runtime/channels/binary_messenger.h"
#include "runtime/channels/channel_errors.h"
#include "runtime/channels/event_channel.h"
#include "runtime/channels/method_channel.h"
#include "testkit/testkit.h"

#include <QCborArray>
#include <QCborMap>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>

// Failure messages show texts as text rather than as arrays of code units.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace qv {
namespace {

using test::pumpPending;
using test::pumpUntil;
using test::runTask;

// The native end as a script: logs every call and every listen or cancel on a
// recorder's channels (recorder ids written as <id>), answers through `answer`, and,
// while holding, answers only when the test lets a call through.
class ScriptedNative {
public:
    explicit ScriptedNative(BinaryMessenger &host)
        : _host(host)
        , _messages(QString(kCapturioMessagesChannel), host)
    {
        _messages.setMethodCallHandler([this](MethodCall call) { return handle(std::move(call)); });
    }

    std::function<QCborValue(const QString &method)> answer = [](const QString &) { return QCborValue(nullptr); };
    bool holding = false;
    QStringList log;
    QString recorderId;
    int inFlight = 0;
    int mostInFlight = 0;
    QCborMap lastArguments;

    // Lets the oldest held call through; false when none waits.
    bool releaseOne()
    {
        if (_held.empty()) {
            return false;
        }
        auto gate = _held.front();
        _held.erase(_held.begin());
        gate->add(true);
        return true;
    }

    void send(const char *channelPrefix, const QCborValue &value)
    {
        if (auto sink = _sinks[QString::fromLatin1(channelPrefix)]) {
            sink->success(value);
        }
    }
    bool listens(const char *channelPrefix) { return _sinks[QString::fromLatin1(channelPrefix)] != nullptr; }

    QCoro::Task<QCborValue> callApp(const QString &method, const QCborValue &arguments)
    {
        MethodChannel configChanged(kCapturioConfigChangedPrefix + recorderId, _host);
        co_return co_await configChanged.invokeMethod(method, arguments);
    }

private:
    class LoggingHandler final : public StreamHandler {
    public:
        LoggingHandler(ScriptedNative &native, QString prefix) : _native(native), _prefix(std::move(prefix)) {}
        void onListen(const QCborValue &, std::shared_ptr<EventSink> sink) override
        {
            _native.log << QStringLiteral("listen ") + _prefix;
            _native._sinks[_prefix] = std::move(sink);
        }
        void onCancel(const QCborValue &) override
        {
            _native.log << QStringLiteral("cancel ") + _prefix;
            _native._sinks[_prefix].reset();
        }

    private:
        ScriptedNative &_native;
        QString _prefix;
    };

    QCoro::Task<QCborValue> handle(MethodCall call)
    {
        const QCborMap arguments = call.arguments.toMap();
        lastArguments = arguments;
        if (call.method == QLatin1String("create")) {
            recorderId = arguments.value(QLatin1StringView("recorderId")).toString();
            for (const char *prefix : {"events/", "eventsRecord/"}) {
                auto channel = std::make_unique<EventChannel>(QStringLiteral("com.brenmarsk.capturio/") + QLatin1String(prefix) + recorderId, _host);
                channel->setStreamHandler(std::make_shared<LoggingHandler>(*this, QString::fromLatin1(prefix) + QStringLiteral("<id>")));
                _channels.push_back(std::move(channel));
            }
        }
        log << call.method;
        mostInFlight = std::max(mostInFlight, ++inFlight);
        if (holding) {
            auto gate = std::make_shared<StreamController<bool>>(StreamController<bool>::broadcast());
            _held.push_back(gate);
            const Stream<bool> opened = gate->stream();
            co_await opened.first();
        }
        --inFlight;
        co_return answer(call.method);
    }

    BinaryMessenger &_host;
    MethodChannel _messages;
    std::vector<std::unique_ptr<EventChannel>> _channels;
    std::map<QString, std::shared_ptr<EventSink>> _sinks;
    std::vector<std::shared_ptr<StreamController<bool>>> _held;
};

RecordConfig realtimeCapture()
{
    return RecordConfig{.encoder = AudioEncoder::pcm16bits, .sampleRate = 16000, .numChannels = 1,
                        .device = InputDevice{.id = QStringLiteral("mic-2"), .label = QStringLiteral("USB Mic")},
                        .noiseSuppress = true};
}

class AudioRecorderTest : public ::testing::Test {
protected:
    AudioRecorderTest() { BinaryMessenger::link(app, host); }
    void TearDown() override { pumpPending(); }

    BinaryMessenger app;
    BinaryMessenger host;
    ScriptedNative native{host};
    std::shared_ptr<RecordPlatform> platform = std::make_shared<RecordPlatformImpl>(app);
};

TEST_F(AudioRecorderTest, FirstAndLaterStartsOnTheWire)
{
    AudioRecorder recorder(platform);
    Stream<QByteArray> first = runTask(recorder.startStream(realtimeCapture()));
    ASSERT_TRUE(pumpUntil([&] { return native.listens("eventsRecord/<id>"); }));
    EXPECT_EQ(native.log, (QStringList{"create", "listen events/<id>", "startStream", "listen eventsRecord/<id>"}));
    EXPECT_EQ(native.recorderId, recorder.id());

    // The arguments: the id, then the configuration's twelve keys.
    QStringList keys;
    for (const QCborValue &key : native.lastArguments.keys()) {
        keys << key.toString();
    }
    EXPECT_EQ(keys.join(QLatin1Char(',')).toStdString(),
              "recorderId,encoder,bitRate,sampleRate,numChannels,device,autoGain,echoCancel,noiseSuppress,androidConfig,"
              "iosConfig,audioInterruption,streamBufferSize");

    auto firstDone = first.listen([](const QByteArray &) {}, {}, [this] { native.log << QStringLiteral("first stream done"); });
    native.log.clear();
    Stream<QByteArray> second = runTask(recorder.startStream(realtimeCapture()));
    ASSERT_TRUE(pumpUntil([&] { return native.listens("eventsRecord/<id>"); }));
    EXPECT_EQ(native.log, (QStringList{"first stream done", "cancel eventsRecord/<id>", "startStream", "listen eventsRecord/<id>"}))
        << "the state channel is listened to once";

    native.log.clear();
    runTask(recorder.dispose());
    EXPECT_EQ(native.log, (QStringList{"cancel events/<id>", "cancel eventsRecord/<id>", "dispose"}));
}

TEST_F(AudioRecorderTest, CallsRunOneAtATimeInTheOrderRequested)
{
    native.holding = true;
    AudioRecorder recorder(platform);
    auto devices = recorder.listInputDevices();
    pumpPending();
    EXPECT_EQ(native.log, QStringList{"create"}) << "waits for create";

    auto pausing = recorder.pause();
    auto asking = recorder.isRecording();
    auto resuming = recorder.resume();
    auto stopping = recorder.stop();
    auto disposing = recorder.dispose();
    while (native.log.size() < 7) {
        pumpPending();
        if (!native.releaseOne()) {
            ASSERT_TRUE(pumpUntil([&] { return native.inFlight > 0; }));
        }
    }
    while (native.releaseOne()) {
        pumpPending();
    }
    runTask(std::move(disposing));
    EXPECT_EQ(native.log, (QStringList{"create", "listInputDevices", "pause", "isRecording", "resume", "stop", "dispose"}));
    EXPECT_EQ(native.mostInFlight, 1);
}

TEST_F(AudioRecorderTest, AFailedCreateFailsEveryLaterCallWithItsError)
{
    native.answer = [](const QString &method) -> QCborValue {
        if (method == QLatin1String("create")) {
            throw PlatformException(QStringLiteral("record"), QStringLiteral("Out of recorders."));
        }
        return QCborValue(nullptr);
    };
    AudioRecorder recorder(platform);
    const std::function<void()> calls[] = {
        [&] { runTask(recorder.listInputDevices()); },
        [&] { runTask(recorder.startStream(realtimeCapture())); },
        [&] { runTask(recorder.dispose()); },
    };
    for (const auto &operation : calls) {
        try {
            operation();
            ADD_FAILURE() << "no failure";
        } catch (const PlatformException &e) {
            EXPECT_EQ(e.code(), QStringLiteral("record"));
            EXPECT_EQ(e.message(), QStringLiteral("Out of recorders."));
        }
    }
    EXPECT_EQ(native.log, QStringList{"create"}) << "no second create, nothing else sent";
}

TEST_F(AudioRecorderTest, AnswersAreReadAsTheirTypes)
{
    native.answer = [](const QString &method) -> QCborValue {
        if (method == QLatin1String("stop")) {
            return QStringLiteral("/tmp/take.m4a");
        }
        if (method == QLatin1String("listInputDevices")) {
            QCborArray devices;
            devices.append(InputDevice{QStringLiteral("usb"), QStringLiteral("USB"), InputDeviceType::usb, {48000}}.toMap());
            QCborMap odd;
            odd.insert(QLatin1StringView("id"), QStringLiteral("hdmi-1"));
            odd.insert(QLatin1StringView("label"), QStringLiteral("Display"));
            odd.insert(QLatin1StringView("type"), QStringLiteral("hdmiX"));
            devices.append(odd);
            return devices;
        }
        return QCborValue(nullptr);
    };
    AudioRecorder recorder(platform);
    EXPECT_EQ(runTask(recorder.stop()), QStringLiteral("/tmp/take.m4a")) << "sent although nothing runs";
    EXPECT_FALSE(runTask(recorder.isRecording())) << "no answer is false";
    const QList<InputDevice> devices = runTask(recorder.listInputDevices());
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].sampleRates, QList<int>{48000});
    EXPECT_EQ(devices[1].type, InputDeviceType::unknown);

    native.answer = [](const QString &) { return QCborValue(QStringLiteral("yes")); };
    EXPECT_THROW(runTask(recorder.isRecording()), CaptureMapError);
    native.answer = [](const QString &) { return QCborValue(nullptr); };
    EXPECT_TRUE(runTask(recorder.listInputDevices()).isEmpty()) << "no answer is no devices";
}

TEST_F(AudioRecorderTest, ChunksGoOnlyToWhoeverListensWhenTheyArrive)
{
    AudioRecorder recorder(platform);
    Stream<QByteArray> stream = runTask(recorder.startStream(realtimeCapture()));
    ASSERT_TRUE(pumpUntil([&] { return native.listens("eventsRecord/<id>"); }));
    native.send("eventsRecord/<id>", QCborValue(QByteArray("early")));
    pumpPending();
    QList<QByteArray> chunks;
    auto listening = stream.listen([&chunks](const QByteArray &chunk) { chunks << chunk; });
    native.send("eventsRecord/<id>", QCborValue(QByteArray("late")));
    ASSERT_TRUE(pumpUntil([&] { return !chunks.isEmpty(); }));
    pumpPending();
    EXPECT_EQ(chunks, QList<QByteArray>{"late"});
}

TEST_F(AudioRecorderTest, StatesAndConfigurationChangesReachTheOwner)
{
    AudioRecorder recorder(platform);
    EXPECT_FALSE(recorder.onStateChanged()) << "no state stream before the first start";
    QList<RecordConfig> changes;
    runTask(recorder.setOnConfigChanged([&changes](const RecordConfig &config) { changes << config; }));
    auto stream = runTask(recorder.startStream(realtimeCapture()));
    QList<RecordState> states;
    int errors = 0;
    auto listening = recorder.onStateChanged()->listen([&states](RecordState state) { states << state; },
                                                       [&errors](std::exception_ptr) { ++errors; });
    ASSERT_TRUE(pumpUntil([&] { return native.listens("events/<id>"); }));
    for (int value : {1, 7, 0}) {
        native.send("events/<id>", QCborValue(value));
    }
    ASSERT_TRUE(pumpUntil([&] { return states.size() == 2; }));
    EXPECT_EQ(states, (QList<RecordState>{RecordState::record, RecordState::pause}));
    EXPECT_EQ(errors, 1) << "7 is no state";

    RecordConfig adjusted = realtimeCapture();
    adjusted.sampleRate = 48000;
    for (const QString &method : {QStringLiteral("onConfigChanged"), QStringLiteral("somethingElse")}) {
        EXPECT_EQ(runTask(native.callApp(method, adjusted.toMap())), QCborValue(nullptr));
    }
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes[1], adjusted);
}

} // namespace
} // namespace qv

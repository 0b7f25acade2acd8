#include "capturio_macos_plugin.h"

#include "packages/capturio_macos/recorder.h"
#include "packages/capturio_macos/recorder_capture_stream_delegate.h"
#include "packages/capturio_macos/recorder_error.h"
#include "packages/capturio_macos/recorder_file_delegate.h"
#include "packages/capturio_macos/recorder_stream_delegate.h"
#include "packages/capturio_macos/serial_queue.h"
#include "packages/capturio_macos/stream_handlers.h"
#include "runtime/channels/event_channel.h"
#include "runtime/instance/ui_instance.h"

#include <QCborArray>

#include <coroutine>
#include <exception>

namespace qv::capturio_macos {

namespace {

const QString kCode = QStringLiteral("record");
const QString kNotCreated = QStringLiteral("Recorder has not yet been created or has already been disposed.");

PlatformException recordError(const QString &message, const std::optional<QString> &details = std::nullopt)
{
    return PlatformException(kCode, message, details ? QCborValue(*details) : QCborValue(nullptr));
}

bool hasTextKeys(const QCborMap &map)
{
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (!it.key().isString()) {
            return false;
        }
    }
    return true;
}

} // namespace

RecorderBackends defaultRecorderBackends(platform::AudioSystem &audio)
{
    RecorderBackends backends;
    backends.captureStream = [&audio](RecorderCallbacks callbacks) {
        return std::make_unique<RecorderCaptureStreamDelegate>(audio, std::move(callbacks));
    };
    backends.engineStream = [&audio](SerialQueue &queue, RecorderCallbacks callbacks) {
        return std::make_unique<RecorderStreamDelegate>(audio, queue, std::move(callbacks));
    };
    backends.file = [&audio](SerialQueue &queue, RecorderCallbacks callbacks) {
        return std::make_unique<RecorderFileDelegate>(audio, queue, std::move(callbacks));
    };
    return backends;
}

// One answer worked out on the queue and handed back on the main thread, where the
// channel's handler waits for it.
struct CapturioMacOsPlugin::QueuedAnswer {
    std::optional<QCborValue> value;
    std::exception_ptr error;
    bool ready = false;
    std::coroutine_handle<> waiter;

    static void settle(const std::shared_ptr<QueuedAnswer> &answer, std::optional<QCborValue> value, std::exception_ptr error)
    {
        onMainQueue([answer, value = std::move(value), error] {
            answer->value = value;
            answer->error = error;
            answer->ready = true;
            if (auto waiter = std::exchange(answer->waiter, {})) {
                waiter.resume();
            }
        });
    }
    static void succeed(const std::shared_ptr<QueuedAnswer> &answer, QCborValue value) { settle(answer, std::move(value), {}); }
    template <typename E>
    static void fail(const std::shared_ptr<QueuedAnswer> &answer, E error)
    {
        settle(answer, std::nullopt, std::make_exception_ptr(std::move(error)));
    }

    struct Awaiter {
        std::shared_ptr<QueuedAnswer> answer;
        bool await_ready() const noexcept { return answer->ready; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { answer->waiter = handle; }
        void await_resume() const noexcept {}
    };

    static QCoro::Task<QCborValue> await(std::shared_ptr<QueuedAnswer> answer)
    {
        Awaiter arrival{answer};
        co_await arrival;
        if (answer->error) {
            std::rethrow_exception(answer->error);
        }
        co_return *answer->value;
    }
};

// The per-recorder channels on the main thread. Dropping them unregisters them from
// the messenger, unless a later "create" for the same id has registered its own.
struct CapturioMacOsPlugin::RecorderChannels {
    QString recorderId;
    std::shared_ptr<StateStreamHandler> stateHandler = std::make_shared<StateStreamHandler>();
    std::shared_ptr<RecordStreamHandler> recordHandler = std::make_shared<RecordStreamHandler>();
    std::unique_ptr<EventChannel> stateChannel;
    std::unique_ptr<EventChannel> recordChannel;
    std::shared_ptr<MethodChannel> configChangedChannel;
};

struct CapturioMacOsPlugin::MainSide {
    std::map<quint64, RecorderChannels> channels;
    QHash<QString, quint64> current;
};

CapturioMacOsPlugin::CapturioMacOsPlugin(platform::AudioSystem &audio)
    : CapturioMacOsPlugin(audio, defaultRecorderBackends(audio))
{
}

CapturioMacOsPlugin::CapturioMacOsPlugin(platform::AudioSystem &audio, RecorderBackends backends)
    : m_audio(audio)
    , m_backends(std::move(backends))
    , m_main(std::make_shared<MainSide>())
    , m_recorderQueue(std::make_unique<SerialQueue>(QStringLiteral("com.capturio.pluginQueue")))
{
}

CapturioMacOsPlugin::~CapturioMacOsPlugin()
{
    m_devicesWatch.reset();
    m_devicesChannel.reset();
    m_channel.reset();
    m_recorderQueue->sync([this] {
        for (auto &[id, entry] : m_recorders) {
            entry.recorder->dispose();
        }
        m_recorders.clear();
    });
    m_recorderQueue.reset();
    m_main.reset();
}

void CapturioMacOsPlugin::attach(UiInstance &instance)
{
    registerWith(instance.hostMessenger());
}

void CapturioMacOsPlugin::registerWith(BinaryMessenger &messenger)
{
    m_binaryMessenger = &messenger;
    m_channel = std::make_unique<MethodChannel>(QString(kMessagesChannel), messenger);
    m_channel->setMethodCallHandler([this](MethodCall call) { return handle(std::move(call)); });

    // Device changes come from the audio system's notifications, so the app lists the
    // devices again only when something changed instead of on a timer.
    // Where the system cannot tell, the channel has no handler: the app's listen is
    // refused and it lists on a timer instead.
    m_devicesHandler = std::make_shared<InputDevicesChangedStreamHandler>();
    m_devicesChannel = std::make_unique<EventChannel>(QString(kInputDevicesChangedChannel), messenger);
    m_devicesWatch = m_audio.watchDevices([handler = std::weak_ptr<SinkHoldingStreamHandler>(m_devicesHandler)] {
        if (auto alive = handler.lock()) {
            alive->send(QCborValue(nullptr));
        }
    });
    if (m_devicesWatch) {
        m_devicesChannel->setStreamHandler(m_devicesHandler);
    }
}

void CapturioMacOsPlugin::dispose()
{
    m_recorderQueue->async([this] {
        QList<quint64> generations;
        for (auto &[id, entry] : m_recorders) {
            entry.recorder->dispose();
            generations.append(entry.generation);
        }
        m_recorders.clear();
        retireOnMain(generations);
    });
}

bool CapturioMacOsPlugin::hasDataListener(const QString &recorderId) const
{
    const auto generation = m_main->current.constFind(recorderId);
    if (generation == m_main->current.constEnd()) {
        return false;
    }
    const auto sink = m_main->channels.at(*generation).recordHandler->eventSink();
    return sink && sink->isActive();
}

void CapturioMacOsPlugin::retireOnMain(QList<quint64> generations)
{
    onMainQueue([main = std::weak_ptr<MainSide>(m_main), generations] {
        auto side = main.lock();
        if (!side) {
            return;
        }
        for (quint64 generation : generations) {
            const auto found = side->channels.find(generation);
            if (found == side->channels.end()) {
                continue;
            }
            if (side->current.value(found->second.recorderId) == generation) {
                side->current.remove(found->second.recorderId);
            }
            side->channels.erase(found);
        }
    });
}

QCoro::Task<QCborValue> CapturioMacOsPlugin::handle(MethodCall call)
{
    if (!call.arguments.isMap() || !hasTextKeys(call.arguments.toMap())) {
        throw recordError(QStringLiteral("Call arguments could not be parsed."));
    }
    QCborMap arguments = call.arguments.toMap();
    const QCborValue recorderId = arguments.value(QLatin1StringView("recorderId"));
    if (!recorderId.isString()) {
        throw recordError(QStringLiteral("Call missing mandatory parameter recorderId."));
    }
    if (call.method == QLatin1String("hasPermission")) {
        co_return co_await handleHasPermission(std::move(arguments));
    }
    if (call.method == QLatin1String("create")) {
        co_return co_await handleCreate(recorderId.toString());
    }
    co_return co_await withRecorder(recorderId.toString(), call.method, std::move(arguments));
}

QCoro::Task<QCborValue> CapturioMacOsPlugin::handleHasPermission(QCborMap arguments)
{
    const QCborValue request = arguments.value(QLatin1StringView("request"));
    const bool mayAsk = request.isBool() ? request.toBool() : true;
    switch (m_audio.microphoneAuthorization()) {
    case platform::MicrophoneAuthorization::authorized:
        co_return true;
    case platform::MicrophoneAuthorization::denied:
    case platform::MicrophoneAuthorization::restricted:
        co_return false;
    case platform::MicrophoneAuthorization::notDetermined:
        break;
    }
    if (!mayAsk) {
        co_return false;
    }
    auto answer = std::make_shared<QueuedAnswer>();
    m_audio.requestMicrophoneAccess([answer](bool granted) { QueuedAnswer::succeed(answer, granted); });
    co_return co_await QueuedAnswer::await(answer);
}

QCoro::Task<QCborValue> CapturioMacOsPlugin::handleCreate(QString recorderId)
{
    const quint64 generation = ++m_lastGeneration;
    RecorderChannels &channels = m_main->channels[generation];
    channels.recorderId = recorderId;
    channels.stateChannel = std::make_unique<EventChannel>(kStateEventsPrefix + recorderId, *m_binaryMessenger);
    channels.stateChannel->setStreamHandler(channels.stateHandler);
    channels.recordChannel = std::make_unique<EventChannel>(kRecordEventsPrefix + recorderId, *m_binaryMessenger);
    channels.recordChannel->setStreamHandler(channels.recordHandler);
    channels.configChangedChannel = std::make_shared<MethodChannel>(kConfigChangedPrefix + recorderId, *m_binaryMessenger);
    m_main->current.insert(recorderId, generation);

    auto recorder = std::make_shared<Recorder>(*m_recorderQueue, m_audio, m_backends, channels.stateHandler,
                                               channels.recordHandler, channels.configChangedChannel);
    auto answer = std::make_shared<QueuedAnswer>();
    m_recorderQueue->async([this, recorderId, recorder = std::move(recorder), generation, answer]() mutable {
        QList<quint64> replaced;
        if (auto found = m_recorders.find(recorderId); found != m_recorders.end()) {
            // A recording in progress stops; its last state still reaches the app.
            found->second.recorder->dispose();
            replaced.append(found->second.generation);
        }
        m_recorders[recorderId] = Registered{std::move(recorder), generation};
        QueuedAnswer::succeed(answer, QCborValue(nullptr));
        retireOnMain(replaced);
    });
    co_return co_await QueuedAnswer::await(answer);
}

QCoro::Task<QCborValue> CapturioMacOsPlugin::withRecorder(QString recorderId, QString method, QCborMap arguments)
{
    auto answer = std::make_shared<QueuedAnswer>();
    m_recorderQueue->async([this, recorderId, method, arguments, answer] {
        const auto found = m_recorders.find(recorderId);
        if (found == m_recorders.end()) {
            QueuedAnswer::fail(answer, recordError(kNotCreated));
            return;
        }
        dispatch(recorderId, found->second, method, arguments, answer);
    });
    co_return co_await QueuedAnswer::await(answer);
}

void CapturioMacOsPlugin::dispatch(const QString &recorderId, const Registered &entry, const QString &method,
                                   const QCborMap &arguments, const std::shared_ptr<QueuedAnswer> &answer)
{
    // Keeps the recorder while its registry entry may go away below.
    const std::shared_ptr<Recorder> recorder = entry.recorder;
    auto run = [&answer](auto operation) {
        try {
            QueuedAnswer::succeed(answer, operation());
        } catch (const RecorderError &e) {
            QueuedAnswer::fail(answer, recordError(e.message(), e.details()));
        } catch (const std::exception &e) {
            QueuedAnswer::fail(answer, recordError(QString::fromUtf8(e.what())));
        }
    };
    const auto none = [](auto &&work) {
        return [work] {
            work();
            return QCborValue(nullptr);
        };
    };

    if (method == QLatin1String("start")) {
        const QCborValue path = arguments.value(QLatin1StringView("path"));
        if (!path.isString()) {
            QueuedAnswer::fail(answer, recordError(QStringLiteral("Call missing mandatory parameter path.")));
            return;
        }
        run(none([&] { recorder->start(RecordConfig::fromMap(arguments), path.toString()); }));
    } else if (method == QLatin1String("startStream")) {
        run(none([&] { recorder->startStream(RecordConfig::fromMap(arguments)); }));
    } else if (method == QLatin1String("stop")) {
        run([&] {
            const auto path = recorder->stop();
            return path ? QCborValue(*path) : QCborValue(nullptr);
        });
    } else if (method == QLatin1String("cancel")) {
        run(none([&] { recorder->cancel(); }));
    } else if (method == QLatin1String("pause")) {
        run(none([&] { recorder->pause(); }));
    } else if (method == QLatin1String("resume")) {
        run(none([&] { recorder->resume(); }));
    } else if (method == QLatin1String("isPaused")) {
        run([&] { return QCborValue(recorder->isPaused()); });
    } else if (method == QLatin1String("isRecording")) {
        run([&] { return QCborValue(recorder->isRecording()); });
    } else if (method == QLatin1String("getAmplitude")) {
        run([&] { return QCborValue(recorder->getAmplitude()); });
    } else if (method == QLatin1String("isEncoderSupported")) {
        const QCborValue encoder = arguments.value(QLatin1StringView("encoder"));
        if (!encoder.isString()) {
            QueuedAnswer::fail(answer, recordError(QStringLiteral("Call missing mandatory parameter encoder.")));
            return;
        }
        run([&] { return QCborValue(Recorder::isEncoderSupported(encoder.toString())); });
    } else if (method == QLatin1String("listInputDevices")) {
        run([&] {
            QCborArray devices;
            for (const Device &device : recorder->listInputDevices()) {
                devices.append(device.toMap());
            }
            return QCborValue(devices);
        });
    } else if (method == QLatin1String("dispose")) {
        const quint64 generation = entry.generation;
        m_recorders.erase(recorderId);
        run(none([&] { recorder->dispose(); }));
        // The app is done with this id: its channels go too, so recorders that come
        // and go leave nothing behind on the messenger.
        retireOnMain({generation});
    } else {
        QueuedAnswer::fail(answer, MethodNotImplemented(QString(kMessagesChannel), method));
    }
}

} // namespace qv::capturio_macos

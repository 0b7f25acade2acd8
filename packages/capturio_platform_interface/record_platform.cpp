#include "record_platform.h"

#include "packages/capturio_platform_interface/capture_errors.h"
#include "runtime/channels/event_channel.h"
#include "runtime/channels/method_channel.h"

#include <QCborArray>
#include <QCborMap>

namespace qv {

struct RecordPlatformImpl::RecorderChannels {
    std::unique_ptr<EventChannel> state;
    std::unique_ptr<EventChannel> record;
    std::unique_ptr<MethodChannel> configChanged;
};

namespace {

QCborMap idArguments(const QString &recorderId)
{
    QCborMap arguments;
    arguments.insert(QLatin1StringView("recorderId"), recorderId);
    return arguments;
}

[[noreturn]] void unexpectedAnswer(const QString &method)
{
    throw CaptureMapError(QStringLiteral("The answer to \"%1\" has an unexpected shape.").arg(method).toStdString());
}

} // namespace

RecordPlatformImpl::RecordPlatformImpl(BinaryMessenger &messenger)
    : _messenger(messenger)
    , _messages(std::make_unique<MethodChannel>(QString(kCapturioMessagesChannel), messenger))
{
}

RecordPlatformImpl::~RecordPlatformImpl() = default;

std::optional<Stream<QCborValue>> RecordPlatformImpl::inputDevicesChanged()
{
    if (!_devicesChanged) {
        _devicesChanged = std::make_unique<EventChannel>(QString(kCapturioInputDevicesChangedChannel), _messenger);
    }
    return _devicesChanged->receiveBroadcastStream();
}

RecordPlatformImpl::RecorderChannels &RecordPlatformImpl::channelsOf(const QString &recorderId)
{
    auto &slot = _recorders[recorderId];
    if (!slot) {
        slot = std::make_shared<RecorderChannels>();
    }
    return *slot;
}

QCoro::Task<QCborValue> RecordPlatformImpl::call(QString method, QString recorderId)
{
    const QCborValue arguments(idArguments(recorderId));
    co_return co_await _messages->invokeMethod(method, arguments);
}

QCoro::Task<void> RecordPlatformImpl::create(QString recorderId)
{
    co_await call(QStringLiteral("create"), recorderId);
}

QCoro::Task<void> RecordPlatformImpl::startStream(QString recorderId, RecordConfig config)
{
    QCborMap arguments = idArguments(recorderId);
    const QCborMap settings = config.toMap();
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it) {
        arguments.insert(it.key(), it.value());
    }
    const QCborValue argumentValue(arguments);
    co_await _messages->invokeMethod(QStringLiteral("startStream"), argumentValue);
}

QCoro::Task<std::optional<QString>> RecordPlatformImpl::stop(QString recorderId)
{
    const QCborValue answer = co_await call(QStringLiteral("stop"), recorderId);
    if (answer.isNull() || answer.isUndefined()) {
        co_return std::nullopt;
    }
    if (!answer.isString()) {
        unexpectedAnswer(QStringLiteral("stop"));
    }
    co_return answer.toString();
}

QCoro::Task<void> RecordPlatformImpl::pause(QString recorderId)
{
    co_await call(QStringLiteral("pause"), recorderId);
}

QCoro::Task<void> RecordPlatformImpl::resume(QString recorderId)
{
    co_await call(QStringLiteral("resume"), recorderId);
}

QCoro::Task<bool> RecordPlatformImpl::isRecording(QString recorderId)
{
    const QCborValue answer = co_await call(QStringLiteral("isRecording"), recorderId);
    if (answer.isNull() || answer.isUndefined()) {
        co_return false;
    }
    if (!answer.isBool()) {
        unexpectedAnswer(QStringLiteral("isRecording"));
    }
    co_return answer.toBool();
}

QCoro::Task<bool> RecordPlatformImpl::hasPermission(QString recorderId, bool request)
{
    QCborMap arguments = idArguments(recorderId);
    arguments.insert(QLatin1StringView("request"), request);
    const QCborValue answer = co_await _messages->invokeMethod(QStringLiteral("hasPermission"), QCborValue(arguments));
    if (answer.isNull() || answer.isUndefined()) {
        co_return false;
    }
    if (!answer.isBool()) {
        unexpectedAnswer(QStringLiteral("hasPermission"));
    }
    co_return answer.toBool();
}

QCoro::Task<QList<InputDevice>> RecordPlatformImpl::listInputDevices(QString recorderId)
{
    const QCborValue answer = co_await call(QStringLiteral("listInputDevices"), recorderId);
    QList<InputDevice> devices;
    if (answer.isNull() || answer.isUndefined()) {
        co_return devices;
    }
    if (!answer.isArray()) {
        unexpectedAnswer(QStringLiteral("listInputDevices"));
    }
    for (const QCborValue &device : answer.toArray()) {
        if (!device.isMap()) {
            unexpectedAnswer(QStringLiteral("listInputDevices"));
        }
        devices.append(InputDevice::fromMap(device.toMap()));
    }
    co_return devices;
}

QCoro::Task<void> RecordPlatformImpl::dispose(QString recorderId)
{
    // Held by the call, which may outlive this object.
    auto forget = _recorders.take(recorderId);
    co_await call(QStringLiteral("dispose"), recorderId);
}

Stream<QCborValue> RecordPlatformImpl::stateEvents(const QString &recorderId)
{
    RecorderChannels &channels = channelsOf(recorderId);
    if (!channels.state) {
        channels.state = std::make_unique<EventChannel>(kCapturioStateEventsPrefix + recorderId, _messenger);
    }
    return channels.state->receiveBroadcastStream();
}

Stream<QCborValue> RecordPlatformImpl::recordEvents(const QString &recorderId)
{
    RecorderChannels &channels = channelsOf(recorderId);
    channels.record = std::make_unique<EventChannel>(kCapturioRecordEventsPrefix + recorderId, _messenger);
    return channels.record->receiveBroadcastStream();
}

void RecordPlatformImpl::setConfigChangedHandler(const QString &recorderId,
                                                 std::function<void(const RecordConfig &)> onConfigChanged)
{
    RecorderChannels &channels = channelsOf(recorderId);
    if (!channels.configChanged) {
        channels.configChanged = std::make_unique<MethodChannel>(kCapturioConfigChangedPrefix + recorderId, _messenger);
    }
    channels.configChanged->setMethodCallHandler([onConfigChanged = std::move(onConfigChanged)](MethodCall call) -> QCoro::Task<QCborValue> {
        // Any method name: the native end only ever reports a changed configuration here.
        if (!call.arguments.isMap()) {
            throw CaptureMapError("A changed configuration must be a map.");
        }
        onConfigChanged(RecordConfig::fromMap(call.arguments.toMap()));
        co_return QCborValue(nullptr);
    });
}

} // namespace qv

#pragma once

#include "packages/capturio_platform_interface/capture_enums.h"
#include "packages/capturio_platform_interface/input_device.h"
#include "packages/capturio_platform_interface/record_config.h"
#include "runtime/async/stream.h"

#include <QCborValue>
#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class BinaryMessenger;
class EventChannel;
class MethodChannel;

inline constexpr QLatin1StringView kCapturioMessagesChannel("com.brenmarsk.capturio/messages");
inline constexpr QLatin1StringView kCapturioStateEventsPrefix("com.brenmarsk.capturio/events/");
inline constexpr QLatin1StringView kCapturioRecordEventsPrefix("com.brenmarsk.capturio/eventsRecord/");
inline constexpr QLatin1StringView kCapturioConfigChangedPrefix("com.brenmarsk.capturio/configChanged/");
inline constexpr QLatin1StringView kCapturioInputDevicesChangedChannel("com.brenmarsk.capturio/inputDevicesChanged");

// The native capture plugin as the app reaches it: the calls for one recorder id
// and that recorder's own channels. Failures of the native end arrive unchanged (a
// PlatformException with the code "record"); an answer of the wrong shape is a
// CaptureMapError.
class RecordPlatform {
public:
    virtual ~RecordPlatform() = default;

    virtual QCoro::Task<void> create(QString recorderId) = 0;
    virtual QCoro::Task<void> startStream(QString recorderId, RecordConfig config) = 0;
    // The recorded file's path, if the recording went to a file.
    virtual QCoro::Task<std::optional<QString>> stop(QString recorderId) = 0;
    virtual QCoro::Task<void> pause(QString recorderId) = 0;
    virtual QCoro::Task<void> resume(QString recorderId) = 0;
    // No answer counts as false.
    virtual QCoro::Task<bool> isRecording(QString recorderId) = 0;
    // No answer counts as no devices.
    virtual QCoro::Task<QList<InputDevice>> listInputDevices(QString recorderId) = 0;
    virtual QCoro::Task<void> dispose(QString recorderId) = 0;
    // Whether the system lets this app use the microphone; with `request`, asks the user
    // first while the system has not decided. No answer counts as false.
    virtual QCoro::Task<bool> hasPermission(QString recorderId, bool request) = 0;

    // The recorder's native state values (0, 1, 2) as they are sent.
    virtual Stream<QCborValue> stateEvents(const QString &recorderId) = 0;
    // The recorder's captured chunks as they are sent; every call opens a new
    // subscription channel, so cancel the previous one first.
    virtual Stream<QCborValue> recordEvents(const QString &recorderId) = 0;
    // Receives every call the native end makes on the recorder's configuration
    // channel, whatever its method name, read as a configuration.
    virtual void setConfigChangedHandler(const QString &recorderId,
                                         std::function<void(const RecordConfig &)> onConfigChanged) = 0;
    // An event each time the input devices or the default input may have changed, for
    // every recorder alike; nothing when the native end cannot tell (list on a timer then).
    virtual std::optional<Stream<QCborValue>> inputDevicesChanged() { return std::nullopt; }
};

// The plugin over the app's end of a UI instance's messenger.
class RecordPlatformImpl final : public RecordPlatform {
public:
    explicit RecordPlatformImpl(BinaryMessenger &messenger);
    ~RecordPlatformImpl() override;

    QCoro::Task<void> create(QString recorderId) override;
    QCoro::Task<void> startStream(QString recorderId, RecordConfig config) override;
    QCoro::Task<std::optional<QString>> stop(QString recorderId) override;
    QCoro::Task<void> pause(QString recorderId) override;
    QCoro::Task<void> resume(QString recorderId) override;
    QCoro::Task<bool> isRecording(QString recorderId) override;
    QCoro::Task<QList<InputDevice>> listInputDevices(QString recorderId) override;
    // Also lets go of the recorder's channels here.
    QCoro::Task<void> dispose(QString recorderId) override;
    QCoro::Task<bool> hasPermission(QString recorderId, bool request) override;
    Stream<QCborValue> stateEvents(const QString &recorderId) override;
    Stream<QCborValue> recordEvents(const QString &recorderId) override;
    void setConfigChangedHandler(const QString &recorderId, std::function<void(const RecordConfig &)> onConfigChanged) override;
    std::optional<Stream<QCborValue>> inputDevicesChanged() override;

private:
    struct RecorderChannels;

    QCoro::Task<QCborValue> call(QString method, QString recorderId);
    RecorderChannels &channelsOf(const QString &recorderId);

    BinaryMessenger &_messenger;
    std::unique_ptr<MethodChannel> _messages;
    std::unique_ptr<EventChannel> _devicesChanged;
    QHash<QString, std::shared_ptr<RecorderChannels>> _recorders;
};

} // namespace qv

#pragma once

#include "packages/capturio_macos/audio_recording_delegate.h"
#include "platform/audio/audio_system.h"
#include "runtime/channels/event_channel.h"
#include "runtime/channels/method_channel.h"
#include "runtime/instance/plugin_registry.h"

#include <QCborMap>
#include <QString>

#include <map>
#include <memory>

namespace qv::capturio_macos {

class Recorder;
class SerialQueue;
class SinkHoldingStreamHandler;

inline constexpr QLatin1StringView kMessagesChannel("com.brenmarsk.capturio/messages");
inline constexpr QLatin1StringView kStateEventsPrefix("com.brenmarsk.capturio/events/");
inline constexpr QLatin1StringView kRecordEventsPrefix("com.brenmarsk.capturio/eventsRecord/");
inline constexpr QLatin1StringView kConfigChangedPrefix("com.brenmarsk.capturio/configChanged/");
// A null event each time the microphones or the default input may have changed.
inline constexpr QLatin1StringView kInputDevicesChangedChannel("com.brenmarsk.capturio/inputDevicesChanged");

// The back-ends the plugin records with on this system.
RecorderBackends defaultRecorderBackends(platform::AudioSystem &audio);

// The native end of the audio-capture channel of one UI instance: a registry of
// recorders keyed by the ids the app chooses, each with its state, data and
// configuration-changed channels. Every call is checked and answered on the main
// thread; the recorder work runs in arrival order on the plugin's own queue, so a
// slow device never holds up the main thread.
class CapturioMacOsPlugin final : public Plugin {
public:
    explicit CapturioMacOsPlugin(platform::AudioSystem &audio);
    CapturioMacOsPlugin(platform::AudioSystem &audio, RecorderBackends backends);
    // Stops every recording and waits for the queue.
    ~CapturioMacOsPlugin() override;

    QString name() const override { return QStringLiteral("CapturioMacOsPlugin"); }
    void attach(UiInstance &instance) override;
    // Serves the capture channel on `messenger` (the native host's end of an instance).
    void registerWith(BinaryMessenger &messenger);

    // Disposes every recorder and empties the registry; answers nothing, waits for nothing.
    void dispose();

    // Whether the app listens for the recorder's audio now (main thread).
    bool hasDataListener(const QString &recorderId) const;

private:
    struct RecorderChannels;
    struct MainSide;
    struct QueuedAnswer;
    // A recorder and the generation of the channels made with it.
    struct Registered {
        std::shared_ptr<Recorder> recorder;
        quint64 generation = 0;
    };

    QCoro::Task<QCborValue> handle(MethodCall call);
    QCoro::Task<QCborValue> handleCreate(QString recorderId);
    QCoro::Task<QCborValue> handleHasPermission(QCborMap arguments);
    QCoro::Task<QCborValue> withRecorder(QString recorderId, QString method, QCborMap arguments);
    // On the queue.
    void dispatch(const QString &recorderId, const Registered &entry, const QString &method, const QCborMap &arguments,
                  const std::shared_ptr<QueuedAnswer> &answer);
    void retireOnMain(QList<quint64> generations);

    platform::AudioSystem &m_audio;
    const RecorderBackends m_backends;
    BinaryMessenger *m_binaryMessenger = nullptr;
    std::unique_ptr<MethodChannel> m_channel;
    std::shared_ptr<SinkHoldingStreamHandler> m_devicesHandler;
    std::unique_ptr<EventChannel> m_devicesChannel;
    std::shared_ptr<void> m_devicesWatch;
    // Touched on the main thread only; the queue reaches it weakly.
    std::shared_ptr<MainSide> m_main;
    quint64 m_lastGeneration = 0;
    std::unique_ptr<SerialQueue> m_recorderQueue;
    // Touched on the queue only.
    std::map<QString, Registered> m_recorders;
};

} // namespace qv::capturio_macos

#pragma once

// The capture plugin's native end on the simulated audio system, served over a linked
// pair of messengers: what the app's recorders talk to in tests. Tests hand the
// simulated sessions their buffers and watch what the app asked for.

#include "packages/capturio_macos/capturio_macos_plugin.h"
#include "packages/capturio_platform_interface/record_platform.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/audio/sim/sim_audio_system.h"
#include "runtime/async/fake_clock.h"
#include "runtime/channels/binary_messenger.h"
#include "runtime/channels/channel_errors.h"
#include "runtime/channels/method_channel.h"
#include "testkit/testkit.h"

#include <QStringList>

#include <memory>

namespace qv::test {

// The app's platform end, also noting which recorders it created and every call.
class ObservedRecordPlatform final : public RecordPlatform {
public:
    explicit ObservedRecordPlatform(BinaryMessenger &app) : _inner(app) {}

    QStringList recorderIds;
    int listingsAnswered = 0;
    int isRecordingAnswered = 0;
    // "<method>" per call, in order (creates and disposals included).
    QStringList calls;
    // A failure for the next calls of a method: the calls fail before reaching the plugin.
    QString failing;

    QCoro::Task<void> create(QString recorderId) override
    {
        recorderIds << recorderId;
        note(QStringLiteral("create"));
        co_await _inner.create(recorderId);
    }
    QCoro::Task<void> startStream(QString recorderId, RecordConfig config) override
    {
        note(QStringLiteral("startStream"));
        lastConfig = config;
        co_await _inner.startStream(recorderId, config);
    }
    QCoro::Task<std::optional<QString>> stop(QString recorderId) override
    {
        note(QStringLiteral("stop"));
        co_return co_await _inner.stop(recorderId);
    }
    QCoro::Task<void> pause(QString recorderId) override
    {
        note(QStringLiteral("pause"));
        co_await _inner.pause(recorderId);
    }
    QCoro::Task<void> resume(QString recorderId) override
    {
        note(QStringLiteral("resume"));
        co_await _inner.resume(recorderId);
    }
    QCoro::Task<bool> isRecording(QString recorderId) override
    {
        const bool recording = co_await _inner.isRecording(recorderId);
        ++isRecordingAnswered;
        co_return recording;
    }
    QCoro::Task<bool> hasPermission(QString recorderId, bool request) override
    {
        co_return co_await _inner.hasPermission(recorderId, request);
    }
    QCoro::Task<QList<InputDevice>> listInputDevices(QString recorderId) override
    {
        note(QStringLiteral("listInputDevices"));
        QList<InputDevice> devices = co_await _inner.listInputDevices(recorderId);
        ++listingsAnswered;
        co_return devices;
    }
    QCoro::Task<void> dispose(QString recorderId) override
    {
        note(QStringLiteral("dispose"));
        co_await _inner.dispose(recorderId);
    }
    Stream<QCborValue> stateEvents(const QString &recorderId) override { return _inner.stateEvents(recorderId); }
    Stream<QCborValue> recordEvents(const QString &recorderId) override { return _inner.recordEvents(recorderId); }
    void setConfigChangedHandler(const QString &recorderId,
                                 std::function<void(const RecordConfig &)> onConfigChanged) override
    {
        _inner.setConfigChangedHandler(recorderId, std::move(onConfigChanged));
    }

    std::optional<RecordConfig> lastConfig;

private:
    void note(const QString &method)
    {
        calls << method;
        if (!failing.isEmpty() && failing == method) {
            throw PlatformException(QStringLiteral("record"), method + QStringLiteral(" failed."), QCborValue());
        }
    }

    RecordPlatformImpl _inner;
};

// The plugin with two microphones: a USB one ("mic-usb") and the built-in default
// ("mic-built-in", 16 kHz mono). A chosen device records through a capture session,
// the default input through the audio engine.
struct SimulatedCapture {
    explicit SimulatedCapture(Clock &clock) : audio(clock)
    {
        BinaryMessenger::link(app, host);
        audio.addDevice({.objectId = 41, .uniqueId = QStringLiteral("mic-usb"), .name = QStringLiteral("USB Mic"),
                         .transport = platform::transport::usb});
        audio.addDevice({.objectId = 7, .uniqueId = QStringLiteral("mic-built-in"),
                         .name = QStringLiteral("Built-in Mic"), .transport = platform::transport::builtIn,
                         .nominalRate = 16000.0});
        audio.setDefaultInput(QStringLiteral("mic-built-in"));
        plugin = std::make_unique<capturio_macos::CapturioMacOsPlugin>(audio);
        plugin->registerWith(host);
        platform = std::make_shared<ObservedRecordPlatform>(app);
    }

    ~SimulatedCapture()
    {
        // Lets the cancels of the app's subscriptions reach the plugin while it is there.
        pumpPending();
    }

    // The device that records now ("mic-usb", "mic-built-in"), or empty.
    QString recordingDevice() const
    {
        for (const auto &session : audio.sessions()) {
            if (session->isRunning()) {
                return session->deviceUid();
            }
        }
        for (const auto &engine : audio.engines()) {
            if (engine->isRunning() && !engine->isPaused()) {
                return engine->deviceUid();
            }
        }
        return {};
    }

    bool isRecording() const { return !recordingDevice().isEmpty(); }

    // The microphone hears `pcm` (16-bit mono): once something records and the app
    // listens. False when nothing does in time.
    bool deliver(const QByteArray &pcm)
    {
        const bool ready = pumpUntil([&] {
            return isRecording() && !platform->recorderIds.isEmpty()
                && plugin->hasDataListener(platform->recorderIds.last());
        });
        if (!ready) {
            return false;
        }
        for (const auto &session : audio.sessions()) {
            if (session->isRunning()) {
                return session->deliver(pcm);
            }
        }
        for (const auto &engine : audio.engines()) {
            if (engine->isRunning() && !engine->isPaused()) {
                const auto buffer = platform::PcmBuffer::fromInterleaved(
                    pcm, platform::PcmFormat{int(engine->tapFormat().sampleRate), 1}, platform::SampleFormat::float32);
                return buffer && engine->deliver(*buffer);
            }
        }
        return false;
    }

    // What the native recorder does after it settled on another configuration: calls the
    // app's configuration channel of the newest recorder with the map it started with
    // and the rate it really delivers.
    void reportSampleRate(int sampleRate)
    {
        RecordConfig config = platform->lastConfig.value_or(RecordConfig{});
        config.sampleRate = sampleRate;
        MethodChannel channel(kCapturioConfigChangedPrefix + platform->recorderIds.last(), host);
        runTask(channel.invokeMethod(QStringLiteral("onConfigChanged"), config.toMap()));
    }

    platform::SimAudioSystem audio;
    BinaryMessenger app;
    BinaryMessenger host;
    std::unique_ptr<capturio_macos::CapturioMacOsPlugin> plugin;
    std::shared_ptr<ObservedRecordPlatform> platform;
};

} // namespace qv::test

#pragma once

#include "platform/audio/audio_system.h"
#include "runtime/async/clock.h"

#include <QByteArray>
#include <QHash>

#include <memory>
#include <mutex>

namespace qv::platform {

// The machine's microphones through Qt Multimedia (on Linux, the sound server's
// sources). Linux has no microphone gate, so access is always granted. The sound
// server offers a client no voice processing of its own: an audio engine keeps the
// echo-cancellation and gain switches, and records the input as it is. The sound
// server says nothing about a device's transport, which is therefore unknown. Object
// ids are handed out per device as it is first seen and stay with it for the life of
// this object.
class QtAudioSystem final : public AudioSystem {
public:
    // On the main thread: brings Qt's audio backend up there before any queue uses it.
    // `clock` times the device watch's restarts and its poll.
    explicit QtAudioSystem(Clock &clock);
    ~QtAudioSystem() override;

    QList<CaptureDeviceInfo> captureDevices() override;
    std::optional<CaptureDeviceInfo> defaultCaptureDevice() override;
    std::optional<QList<AudioObjectId>> deviceObjectIds() override;
    std::optional<QString> deviceUid(AudioObjectId device) override;
    std::optional<quint32> transportType(AudioObjectId device) override;
    std::optional<QList<SampleRateRange>> availableSampleRates(AudioObjectId device) override;
    std::optional<double> nominalSampleRate(AudioObjectId device) override;
    std::optional<QList<int>> inputStreamChannels(AudioObjectId device) override;
    std::optional<AudioObjectId> defaultInputDevice() override;
    MicrophoneAuthorization microphoneAuthorization() override;
    void requestMicrophoneAccess(std::function<void(bool granted)> answer) override;
    std::unique_ptr<CaptureInput> makeCaptureInput(const CaptureDeviceInfo &device) override;
    std::unique_ptr<CaptureSession> makeCaptureSession(std::unique_ptr<CaptureInput> input, PcmFormat format,
                                                       CaptureSession::BufferHandler onBuffer) override;
    std::unique_ptr<AudioEngine> makeAudioEngine() override;
    // From the sound server's event subscription, one for the process whoever watches,
    // run on the thread of the first watch (which runs an event loop; watches are made
    // and dropped there). When the subscription ends (the server restarted or gone) it
    // is made again, at growing intervals while it keeps failing, and until it runs the
    // watchers hear every 2 seconds, as a poll would. Null where the server's client
    // program is missing.
    std::shared_ptr<void> watchDevices(std::function<void()> onChange) override;

    // The sound server's id of the device with this object id; empty when unknown.
    QByteArray deviceIdFor(AudioObjectId device);

private:
    class DeviceWatch;

    AudioObjectId idForLocked(const QByteArray &deviceId);

    Clock &_clock;
    std::shared_ptr<DeviceWatch> _watch;

    std::mutex _mutex;
    QHash<QByteArray, AudioObjectId> _ids;
    AudioObjectId _nextId = 1;
};

} // namespace qv::platform

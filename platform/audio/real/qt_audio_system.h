#pragma once

#include "platform/audio/audio_system.h"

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
    QtAudioSystem();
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
    // From the sound server's event subscription, on the calling thread (which runs an
    // event loop); null where the server's client program is missing.
    std::shared_ptr<void> watchDevices(std::function<void()> onChange) override;

    // The sound server's id of the device with this object id; empty when unknown.
    QByteArray deviceIdFor(AudioObjectId device);

private:
    AudioObjectId idForLocked(const QByteArray &deviceId);

    std::mutex _mutex;
    QHash<QByteArray, AudioObjectId> _ids;
    AudioObjectId _nextId = 1;
};

} // namespace qv::platform

#pragma once

#include "platform/audio/audio_system.h"
#include "platform/audio/pcm.h"
#include "runtime/async/clock.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

namespace qv::platform {

// One device of the simulated audio system. Only capture devices are listed by
// discovery; every device is in the device store.
struct SimAudioDevice {
    AudioObjectId objectId = 0;
    QString uniqueId;
    QString name;
    bool canCapture = true;
    std::optional<quint32> transport{};
    std::optional<QList<SampleRateRange>> sampleRates{};
    std::optional<double> nominalRate{};
    std::optional<QList<int>> inputChannels{QList<int>{1}};
    // False when the store cannot read the device's unique id.
    bool uidReadable = true;
    // What the microphone hears, delivered in real time. Without one, tests hand the
    // session its buffers.
    std::shared_ptr<const PcmSource> source{};
};

// A session of the simulated system as tests see it: what it was opened with, whether
// it runs, and the buffers and level it delivers.
class SimCaptureControl {
public:
    SimCaptureControl(QString deviceUid, PcmFormat format, CaptureSession::BufferHandler onBuffer);

    QString deviceUid() const { return _deviceUid; }
    PcmFormat format() const { return _format; }

    // Hands a buffer to the session's receiver; false (dropped) unless it runs.
    bool deliver(const QByteArray &buffer);
    bool isRunning() const;
    int startCount() const;
    int stopCount() const;
    // True once the session object is gone.
    bool isReleased() const;

    // The level the session reports from now on, in place of what it measures from the
    // buffers; nothing = no channel to measure.
    void setLevel(std::optional<float> level);
    // The next start fails with this system message.
    void failNextStart(QString message);

private:
    friend class SimCaptureSession;
    void start();
    void stop();
    void release();
    std::optional<float> level() const;

    const QString _deviceUid;
    const PcmFormat _format;
    const CaptureSession::BufferHandler _onBuffer;
    mutable std::mutex _mutex;
    bool _running = false;
    bool _released = false;
    int _starts = 0;
    int _stops = 0;
    // Until the first buffer the session has measured nothing.
    float _measuredLevel = -160.0f;
    std::optional<std::optional<float>> _scriptedLevel;
    std::optional<QString> _startFailure;
};

class SimAudioSystem;

// An audio engine of the simulated system as tests see it: where it is routed, its
// voice processing, its tap and whether it runs; tests hand its tap buffers.
class SimEngineControl {
public:
    // The device the engine records now (the default input until routed elsewhere);
    // empty when there is none.
    QString deviceUid() const;
    bool isVoiceProcessingEnabled() const;
    bool isAGCEnabled() const;
    // Every voice-processing switch, in order: "echo on", "echo off", "agc on", "agc off".
    QStringList voiceProcessingLog() const;
    // Nothing while no tap is installed.
    std::optional<quint32> tapBufferSize() const;
    AudioFormat tapFormat() const;
    bool isRunning() const;
    bool isPaused() const;
    int startCount() const;
    // True once the engine object is gone.
    bool isReleased() const;

    // Hands a buffer to the tap, on the caller's thread; false (dropped) unless the
    // engine runs with a tap.
    bool deliver(const PcmBuffer &buffer);

private:
    friend class SimAudioEngine;
    mutable std::mutex _mutex;
    // Held while a tap call runs, so that stop and removeTap wait for it.
    std::mutex _tapMutex;
    QString _deviceUid;
    std::optional<AudioObjectId> _routed;
    bool _voiceProcessing = false;
    bool _agc = false;
    QStringList _log;
    std::optional<quint32> _tapSize;
    AudioFormat _tapFormat;
    AudioEngine::TapBlock _tap;
    bool _running = false;
    bool _paused = false;
    int _starts = 0;
    bool _released = false;
};

// A scriptable audio system: devices, the microphone gate and capture sessions. A
// device with a sound source delivers it in real time, paced by the clock, for the
// local run; other devices deliver what tests hand their sessions.
class SimAudioSystem final : public AudioSystem {
public:
    explicit SimAudioSystem(Clock &clock);
    ~SimAudioSystem() override;

    void addDevice(SimAudioDevice device);
    void removeDevice(const QString &uniqueId);
    // The default input; without one, the first capture device.
    void setDefaultInput(std::optional<QString> uniqueId);
    // False: the device store's list of devices cannot be read.
    void setDeviceListReadable(bool readable);
    // Opening this device for capture fails with `message`.
    void refuseCaptureInput(const QString &uniqueId, QString message);
    // Sessions cannot take their input (or the format).
    void refuseSessions(bool refuse);
    // Audio engines cannot be routed to this device: setting it fails with `message`.
    void refuseEngineDevice(const QString &uniqueId, QString message);
    // Switching voice processing (on or off) fails with `message`; nothing = it works.
    void refuseVoiceProcessing(std::optional<QString> message);
    // The next start of an audio engine (also the one after a pause) fails with `message`.
    void failNextEngineStart(QString message);

    void setMicrophoneAuthorization(MicrophoneAuthorization authorization);
    // What the user answers when the prompt shows; nothing = the prompt stays open.
    void setMicrophonePromptAnswer(std::optional<bool> granted);
    // Answers an open prompt; false when none is open.
    bool answerMicrophonePrompt(bool granted);
    int microphonePrompts() const;

    // The sessions made so far, oldest first.
    std::vector<std::shared_ptr<SimCaptureControl>> sessions() const;
    std::shared_ptr<SimCaptureControl> latestSession() const;
    // The audio engines made so far, oldest first.
    std::vector<std::shared_ptr<SimEngineControl>> engines() const;
    std::shared_ptr<SimEngineControl> latestEngine() const;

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
    std::shared_ptr<void> watchDevices(std::function<void()> onChange) override;

private:
    void devicesChanged();

    friend class SimAudioEngine;
    // What an engine routed to `device` (the default input without one) records.
    struct EngineInput {
        QString uniqueId;
        AudioFormat format;
        std::shared_ptr<const PcmSource> source;
    };
    EngineInput engineInput(std::optional<AudioObjectId> device) const;
    std::optional<QString> engineDeviceRefusal(AudioObjectId device) const;
    std::optional<QString> voiceProcessingRefusal() const;
    std::optional<QString> takeEngineStartFailure();

    const SimAudioDevice *findLocked(AudioObjectId device) const;
    const SimAudioDevice *findLocked(const QString &uniqueId) const;
    const SimAudioDevice *defaultLocked() const;

    Clock &_clock;
    mutable std::mutex _mutex;
    std::vector<SimAudioDevice> _devices;
    std::optional<QString> _defaultInput;
    bool _listReadable = true;
    std::vector<std::weak_ptr<std::function<void()>>> _deviceWatchers;
    QHash<QString, QString> _refusedInputs;
    bool _refuseSessions = false;
    MicrophoneAuthorization _authorization = MicrophoneAuthorization::authorized;
    std::optional<bool> _promptAnswer;
    std::vector<std::function<void(bool)>> _openPrompts;
    int _prompts = 0;
    std::vector<std::shared_ptr<SimCaptureControl>> _sessions;
    QHash<QString, QString> _refusedEngineDevices;
    std::optional<QString> _voiceProcessingRefusal;
    std::optional<QString> _engineStartFailure;
    std::vector<std::shared_ptr<SimEngineControl>> _engines;
};

} // namespace qv::platform

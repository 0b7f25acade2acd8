#pragma once

#include "packages/capturio_macos/audio_recording_delegate.h"
#include "packages/capturio_macos/record_config.h"
#include "platform/audio/audio_system.h"

#include <QCborMap>

#include <memory>
#include <optional>

namespace qv {
class MethodChannel;
}

namespace qv::capturio_macos {

class RecordStreamHandler;
class SerialQueue;
class StateStreamHandler;

// Travels on the state channel as its number.
enum class RecordState { pause = 0, record = 1, stop = 2 };

std::optional<RecordState> recordStateFromRaw(qint64 raw);

// The native side of one app recorder: its state, its current back-end, its levels,
// and the reports on its per-recorder channels. Used on the plugin queue only.
class Recorder : public std::enable_shared_from_this<Recorder> {
public:
    static constexpr float minAmplitudeDB = -160.0f;

    // `configChangedChannel` lives on the main thread; the recorder only sends on it.
    Recorder(SerialQueue &queue, platform::AudioSystem &audio, RecorderBackends backends,
             std::shared_ptr<StateStreamHandler> stateEventHandler, std::shared_ptr<RecordStreamHandler> recordEventHandler,
             std::weak_ptr<MethodChannel> configChangedChannel);
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Ends a recording in progress.
    void dispose();
    // Recording to a file; RecorderError for an encoder this side cannot write.
    void start(std::shared_ptr<RecordConfig> config, const QString &path);
    // Recording to the data channel; only "pcm16bits" and "aacLc" stream.
    void startStream(std::shared_ptr<RecordConfig> config);
    std::optional<QString> stop();
    void pause();
    void resume();
    bool isPaused() const { return m_state == RecordState::pause; }
    // Also true while paused.
    bool isRecording() const { return m_state != RecordState::stop; }
    QList<Device> listInputDevices();
    // {"current", "max"} in dBFS, each within -160 … 0.
    QCborMap getAmplitude();
    void cancel();
    static bool isEncoderSupported(const QString &encoder);

    RecordState state() const { return m_state; }

private:
    RecorderCallbacks callbacks();
    void notifyConfigChanged(const RecordConfig &config);
    void updateState(RecordState state);

    float m_maxAmplitude = minAmplitudeDB;
    RecordState m_state = RecordState::stop;
    SerialQueue &m_queue;
    platform::AudioSystem &m_audio;
    const RecorderBackends m_backends;
    std::shared_ptr<StateStreamHandler> m_stateEventHandler;
    std::shared_ptr<RecordStreamHandler> m_recordEventHandler;
    std::unique_ptr<AudioRecordingDelegate> m_delegate;
    std::weak_ptr<MethodChannel> m_configChangedChannel;
};

} // namespace qv::capturio_macos

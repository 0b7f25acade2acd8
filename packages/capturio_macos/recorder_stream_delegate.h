#pragma once

#include "packages/capturio_macos/audio_recording_delegate.h"
#include "platform/audio/audio_system.h"

#include <memory>
#include <mutex>

namespace qv::capturio_macos {

class AudioStreamProcessor;
class RecordStreamHandler;
class SerialQueue;

// Streams the default input (or a chosen device) through an audio engine: voice
// processing and automatic gain as configured, a tap whose buffers are converted to
// 16-bit samples at the requested rate and channel count, measured and encoded on the
// engine's tap thread, and sent to the app chunk by chunk.
class RecorderStreamDelegate final : public AudioRecordingStreamDelegate {
public:
    static constexpr quint32 defaultBufferSize = 1024;

    // `queue` is the recorder's: a recording that can no longer convert stops there.
    RecorderStreamDelegate(platform::AudioSystem &audio, SerialQueue &queue, RecorderCallbacks callbacks);
    ~RecorderStreamDelegate() override;

    // RecorderError for a device, voice processing, format or encoder the engine cannot
    // serve; the system's own error when the engine does not start.
    void start(std::shared_ptr<RecordConfig> config, std::shared_ptr<RecordStreamHandler> recordEventHandler) override;
    // Hands the app what the converter and encoder still hold, then stops.
    std::optional<QString> stop() override;
    void cancel() override;
    float getAmplitude() override;
    void pause() override;
    // The system's error when the engine cannot go on; the recording stays paused.
    void resume() override;
    void dispose() override;
    std::shared_ptr<RecordConfig> config() const override { return m_config; }

private:
    // What the tap thread shares with the queue.
    struct Shared;

    static void handleTap(Shared &shared, const platform::PcmBuffer &buffer, const RecordStreamHandler &handler);
    static void setVoiceProcessing(bool echoCancel, bool autoGain, platform::AudioEngine &audioEngine);
    void halt(bool sendTail);

    platform::AudioSystem &m_audio;
    std::shared_ptr<RecordConfig> m_config;
    std::unique_ptr<platform::AudioEngine> m_audioEngine;
    std::shared_ptr<RecordStreamHandler> m_recordEventHandler;
    // Gone with this object: a stop queued by the tap thread finds nothing to stop.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    std::shared_ptr<Shared> m_shared;
    SerialQueue &m_queue;
    const RecorderCallbacks m_callbacks;
};

} // namespace qv::capturio_macos

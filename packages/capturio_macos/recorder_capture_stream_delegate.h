#pragma once

#include "packages/capturio_macos/audio_recording_delegate.h"
#include "platform/audio/audio_system.h"

namespace qv::capturio_macos {

// Streams one device through a capture session that already delivers 16-bit
// interleaved PCM at the requested rate and channel count: every buffer the session
// delivers goes to the app as one chunk, byte for byte.
class RecorderCaptureStreamDelegate final : public AudioRecordingStreamDelegate {
public:
    RecorderCaptureStreamDelegate(platform::AudioSystem &audio, RecorderCallbacks callbacks);
    ~RecorderCaptureStreamDelegate() override;

    // RecorderError when the device is not listed or the session cannot take it; the
    // system's own error when it refuses the device.
    void start(std::shared_ptr<RecordConfig> config, std::shared_ptr<RecordStreamHandler> recordEventHandler) override;
    std::optional<QString> stop() override;
    void cancel() override;
    float getAmplitude() override;
    void pause() override;
    void resume() override;
    void dispose() override;
    std::shared_ptr<RecordConfig> config() const override { return m_config; }

private:
    platform::AudioSystem &m_audio;
    std::shared_ptr<RecordConfig> m_config;
    std::unique_ptr<platform::CaptureSession> m_session;
    std::shared_ptr<RecordStreamHandler> m_recordEventHandler;
    const RecorderCallbacks m_callbacks;
};

} // namespace qv::capturio_macos

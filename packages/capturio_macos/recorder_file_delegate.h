#pragma once

#include "packages/capturio_macos/audio_recording_delegate.h"
#include "platform/audio/audio_system.h"

#include <memory>

namespace qv::capturio_macos {

class AudioFileOutput;
class SerialQueue;

// Records one input device into one audio file in the container and codec the
// configuration's encoder asks for, fitted to the device and to the encoder (the
// fitted numbers are written back into the configuration). Used on the recorder's
// queue; a file that ends by itself (it can no longer be written) is reported there.
class RecorderFileDelegate final : public AudioRecordingFileDelegate {
public:
    RecorderFileDelegate(platform::AudioSystem &audio, SerialQueue &queue, RecorderCallbacks callbacks);
    ~RecorderFileDelegate() override;

    // RecorderError when the old file stays, the device or the format is not
    // available, or the file cannot be written; the system's own error when the device
    // does not start.
    void start(std::shared_ptr<RecordConfig> config, const QString &path) override;
    // The path once the file is complete.
    std::optional<QString> stop() override;
    // Stops, deletes the file and reports the stop.
    void cancel() override;
    float getAmplitude() override;
    void pause() override;
    void resume() override;
    void dispose() override;
    std::shared_ptr<RecordConfig> config() const override { return m_config; }

private:
    std::optional<QString> teardown();
    // The output's end when writing failed; on the capture thread.
    void fileOutputDidFinishRecording();
    static void deleteFile(const QString &path);

    platform::AudioSystem &m_audio;
    std::shared_ptr<RecordConfig> m_config;
    std::unique_ptr<platform::CaptureSession> m_audioSession;
    std::shared_ptr<AudioFileOutput> m_audioOutput;
    std::optional<QString> m_path;
    bool m_stoppingIntentionally = false;
    SerialQueue &m_queue;
    const RecorderCallbacks m_callbacks;
    // Gone with this object: an end reported later finds nothing to tear down.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace qv::capturio_macos

#pragma once

#include "packages/capturio_macos/audio_converter.h"
#include "packages/capturio_macos/encoder_protocol.h"
#include "packages/capturio_macos/record_config.h"

#include <atomic>
#include <memory>
#include <optional>

namespace qv::capturio_macos {

// Converter, level meter and encoder of one stream recording: turns each tap buffer
// into 16-bit samples at the configuration's rate and channel count, measures its
// peak and encodes it. Used by one tap thread at a time; the level may be read from
// any thread.
class AudioStreamProcessor {
public:
    // RecorderError when the format, the conversion or the encoder is not possible.
    AudioStreamProcessor(std::shared_ptr<RecordConfig> config, const platform::AudioFormat &srcFormat);
    ~AudioStreamProcessor();
    AudioStreamProcessor(const AudioStreamProcessor &) = delete;
    AudioStreamProcessor &operator=(const AudioStreamProcessor &) = delete;

    // The encoded chunks of one tap buffer; nothing when it cannot be converted.
    std::optional<QList<QByteArray>> process(const platform::PcmBuffer &buffer);
    // Peak of the last converted buffer in dBFS; -160 for silence or before any.
    float getAmplitude() const { return m_amplitude.load(); }
    // The end of the recording: what the converter and the encoder still hold.
    QList<QByteArray> finish();
    void dispose();

    const platform::AudioFormat &outputFormat() const { return m_converter->outputFormat(); }

private:
    std::optional<platform::PcmBuffer> convertBuffer(const platform::PcmBuffer &buffer);
    void updateAmplitude(const platform::PcmBuffer &converted);

    std::unique_ptr<AudioConverter> m_converter;
    std::unique_ptr<AudioEnc> m_encoder;
    std::atomic<float> m_amplitude = -160.0f;
};

} // namespace qv::capturio_macos

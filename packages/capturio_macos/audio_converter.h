#pragma once

#include "platform/audio/pcm_buffer.h"

#include <memory>
#include <optional>

struct SwrContext;

namespace qv::capturio_macos {

// Converts buffers of one format into another: sample type, channel count (mixed down
// or spread up) and sample rate, the rate through a filtering resampler that keeps a
// few samples back between calls. One stream at a time; not for concurrent use.
class AudioConverter {
public:
    // Nothing when there is no conversion between the two formats.
    static std::unique_ptr<AudioConverter> make(const platform::AudioFormat &from, const platform::AudioFormat &to);
    ~AudioConverter();
    AudioConverter(const AudioConverter &) = delete;
    AudioConverter &operator=(const AudioConverter &) = delete;

    const platform::AudioFormat &inputFormat() const { return m_from; }
    const platform::AudioFormat &outputFormat() const { return m_to; }

    // The most frames that converting `frames` more input frames can give now,
    // counting what is held back from earlier calls.
    quint32 outputCapacity(quint32 frames) const;

    // Converts all of `input` into `output`, whose frame length becomes what was
    // written; what does not fit waits for the next call. False when a buffer is not in
    // the converter's format or the conversion fails.
    bool convert(const platform::PcmBuffer &input, platform::PcmBuffer &output);
    // The end of the stream: hands out what is held back. Nothing when that fails.
    std::optional<platform::PcmBuffer> drain();

private:
    AudioConverter(platform::AudioFormat from, platform::AudioFormat to, SwrContext *context);

    const platform::AudioFormat m_from;
    const platform::AudioFormat m_to;
    SwrContext *m_context;
};

} // namespace qv::capturio_macos

#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cmath>
#include <optional>
#include <vector>

namespace qv::platform {

struct PcmFormat;

enum class SampleFormat { int16, float32 };

// The format of a PcmBuffer: samples of one type, one plane per channel.
struct AudioFormat {
    // No sound server of ours delivers more; it also keeps a buffer's size sane.
    static constexpr int maxChannels = 64;

    SampleFormat sampleFormat = SampleFormat::float32;
    double sampleRate = 0;
    int channelCount = 0;

    bool isValid() const
    {
        return std::isfinite(sampleRate) && sampleRate > 0 && channelCount >= 1 && channelCount <= maxChannels;
    }
    friend bool operator==(const AudioFormat &, const AudioFormat &) = default;
};

// A stretch of audio with the channels in separate planes, as an engine's tap hands
// it over and a converter writes it: room for `frameCapacity` frames, of which the
// first `frameLength` hold samples.
class PcmBuffer {
public:
    // The most samples one buffer holds (all channels together): far above any tap or
    // converter buffer, far below what would exhaust memory.
    static constexpr qint64 maxSamples = qint64(1) << 26;

    // Nothing when the format is not valid or the buffer would be too large.
    static std::optional<PcmBuffer> make(AudioFormat format, quint32 frameCapacity);
    // 16-bit little-endian interleaved samples (as capture sessions deliver them) in
    // planes of `sampleFormat`; whole frames only.
    static std::optional<PcmBuffer> fromInterleaved(const QByteArray &samples, const PcmFormat &format,
                                                    SampleFormat sampleFormat);

    const AudioFormat &format() const { return _format; }
    quint32 frameCapacity() const { return _capacity; }
    quint32 frameLength() const { return _length; }
    // Cut to the capacity.
    void setFrameLength(quint32 frames) { _length = frames < _capacity ? frames : _capacity; }

    // The channel's plane when the buffer holds samples of that type; null otherwise
    // (and for a channel it does not have).
    const float *floatChannelData(int channel) const;
    float *floatChannelData(int channel);
    const qint16 *int16ChannelData(int channel) const;
    qint16 *int16ChannelData(int channel);

    // The first `frameLength` frames as 16-bit little-endian interleaved samples
    // (floats scaled to full scale and clipped); empty for no frames.
    QByteArray interleavedInt16() const;

private:
    PcmBuffer(AudioFormat format, quint32 capacity);

    AudioFormat _format;
    quint32 _capacity = 0;
    quint32 _length = 0;
    std::vector<float> _floats;
    std::vector<qint16> _ints;
};

} // namespace qv::platform

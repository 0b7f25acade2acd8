#include "pcm_buffer.h"

#include "platform/audio/audio_system.h"

#include <QtEndian>

#include <algorithm>

namespace qv::platform {

PcmBuffer::PcmBuffer(AudioFormat format, quint32 capacity)
    : _format(format)
    , _capacity(capacity)
{
    const size_t samples = size_t(capacity) * size_t(format.channelCount);
    if (format.sampleFormat == SampleFormat::float32) {
        _floats.assign(samples, 0.0f);
    } else {
        _ints.assign(samples, 0);
    }
}

std::optional<PcmBuffer> PcmBuffer::make(AudioFormat format, quint32 frameCapacity)
{
    if (!format.isValid() || qint64(frameCapacity) * format.channelCount > maxSamples) {
        return std::nullopt;
    }
    return PcmBuffer(format, frameCapacity);
}

std::optional<PcmBuffer> PcmBuffer::fromInterleaved(const QByteArray &samples, const PcmFormat &format, SampleFormat sampleFormat)
{
    if (!format.isValid()) {
        return std::nullopt;
    }
    const qint64 frames = samples.size() / format.bytesPerFrame();
    if (frames > qint64(std::numeric_limits<quint32>::max())) {
        return std::nullopt;
    }
    auto buffer = make({sampleFormat, double(format.sampleRate), format.channelCount}, quint32(frames));
    if (!buffer) {
        return std::nullopt;
    }
    buffer->setFrameLength(quint32(frames));
    const char *data = samples.constData();
    for (int channel = 0; channel < format.channelCount; ++channel) {
        for (qint64 frame = 0; frame < frames; ++frame) {
            const qint16 sample = qFromLittleEndian<qint16>(data + (frame * format.channelCount + channel) * 2);
            if (sampleFormat == SampleFormat::float32) {
                buffer->floatChannelData(channel)[frame] = float(sample) / 32768.0f;
            } else {
                buffer->int16ChannelData(channel)[frame] = sample;
            }
        }
    }
    return buffer;
}

const float *PcmBuffer::floatChannelData(int channel) const
{
    if (_floats.empty() || channel < 0 || channel >= _format.channelCount) {
        return nullptr;
    }
    return _floats.data() + size_t(channel) * _capacity;
}

float *PcmBuffer::floatChannelData(int channel)
{
    return const_cast<float *>(std::as_const(*this).floatChannelData(channel));
}

const qint16 *PcmBuffer::int16ChannelData(int channel) const
{
    if (_ints.empty() || channel < 0 || channel >= _format.channelCount) {
        return nullptr;
    }
    return _ints.data() + size_t(channel) * _capacity;
}

qint16 *PcmBuffer::int16ChannelData(int channel)
{
    return const_cast<qint16 *>(std::as_const(*this).int16ChannelData(channel));
}

QByteArray PcmBuffer::interleavedInt16() const
{
    const int channels = _format.channelCount;
    QByteArray out(qsizetype(_length) * channels * 2, '\0');
    for (int channel = 0; channel < channels; ++channel) {
        const float *floats = floatChannelData(channel);
        const qint16 *ints = int16ChannelData(channel);
        for (quint32 frame = 0; frame < _length; ++frame) {
            qint16 sample = 0;
            if (ints) {
                sample = ints[frame];
            } else if (floats) {
                sample = qint16(std::clamp(std::lround(double(floats[frame]) * 32768.0), -32768L, 32767L));
            }
            qToLittleEndian<qint16>(sample, out.data() + (qsizetype(frame) * channels + channel) * 2);
        }
    }
    return out;
}

} // namespace qv::platform

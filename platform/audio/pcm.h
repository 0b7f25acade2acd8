#pragma once

#include "platform/audio/audio_system.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace qv::platform {

// Average power of the first channel of a buffer of 16-bit PCM, in dBFS (full-scale
// square wave = 0). Silence is minus infinity; an empty buffer has no level.
std::optional<float> averagePowerLevel(const QByteArray &buffer, int channelCount);

// Sound behind a simulated microphone. Renders any stretch of its endless stream in
// any format; the same position always gives the same samples.
class PcmSource {
public:
    virtual ~PcmSource() = default;
    // `frames` frames from frame `position` on (frames counted at the format's rate).
    virtual QByteArray render(qint64 position, qint64 frames, PcmFormat format) const = 0;
};

class SilenceSource final : public PcmSource {
public:
    QByteArray render(qint64 position, qint64 frames, PcmFormat format) const override;
};

// A sine tone on every channel; `amplitude` is a fraction of full scale.
class ToneSource final : public PcmSource {
public:
    explicit ToneSource(double frequency, double amplitude = 0.5);
    QByteArray render(qint64 position, qint64 frames, PcmFormat format) const override;

private:
    double _frequency;
    double _amplitude;
};

// A WAV file of 16-bit PCM, played over and over. Other rates and channel counts are
// converted: linear interpolation between samples, channels averaged down to mono or
// repeated up.
class WavFileSource final : public PcmSource {
public:
    // AudioSystemError naming the file and what is wrong with it.
    static std::shared_ptr<WavFileSource> load(const QString &path);
    static std::shared_ptr<WavFileSource> fromBytes(const QByteArray &bytes, const QString &name);

    QByteArray render(qint64 position, qint64 frames, PcmFormat format) const override;
    PcmFormat format() const { return _format; }
    qint64 frameCount() const { return qint64(_samples.size()) / _format.channelCount; }

private:
    WavFileSource(PcmFormat format, std::vector<qint16> samples);
    double sampleAt(qint64 frame, int channel) const;
    double mixedSampleAt(qint64 frame, int outChannel, int outChannels) const;

    PcmFormat _format;
    std::vector<qint16> _samples;
};

// The bytes of a WAV file holding `pcm` in `format` (for tests and recordings).
QByteArray wavFileBytes(const QByteArray &pcm, PcmFormat format);

} // namespace qv::platform

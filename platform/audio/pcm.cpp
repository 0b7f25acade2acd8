#include "pcm.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace qv::platform {

namespace {

void putSample(QByteArray &out, qsizetype offset, double value)
{
    const double clamped = std::clamp(std::round(value), -32768.0, 32767.0);
    qToLittleEndian<qint16>(qint16(clamped), out.data() + offset);
}

QByteArray silentFrames(qint64 frames, PcmFormat format)
{
    return QByteArray(qsizetype(std::max<qint64>(frames, 0) * format.bytesPerFrame()), '\0');
}

[[noreturn]] void badFile(const QString &name, const QString &problem)
{
    throw AudioSystemError(QStringLiteral("%1 %2").arg(name, problem).toStdString());
}

} // namespace

std::optional<float> averagePowerLevel(const QByteArray &buffer, int channelCount)
{
    if (channelCount <= 0) {
        return std::nullopt;
    }
    const qsizetype frameBytes = 2 * qsizetype(channelCount);
    const qsizetype frames = buffer.size() / frameBytes;
    if (frames == 0) {
        return std::nullopt;
    }
    double sumOfSquares = 0;
    for (qsizetype frame = 0; frame < frames; ++frame) {
        const double sample = qFromLittleEndian<qint16>(buffer.constData() + frame * frameBytes) / 32768.0;
        sumOfSquares += sample * sample;
    }
    return float(10.0 * std::log10(sumOfSquares / double(frames)));
}

QByteArray SilenceSource::render(qint64, qint64 frames, PcmFormat format) const
{
    return silentFrames(frames, format);
}

ToneSource::ToneSource(double frequency, double amplitude)
    : _frequency(frequency)
    , _amplitude(std::clamp(amplitude, 0.0, 1.0))
{
}

QByteArray ToneSource::render(qint64 position, qint64 frames, PcmFormat format) const
{
    QByteArray out = silentFrames(frames, format);
    for (qint64 i = 0; i < frames; ++i) {
        // The phase from the frame number alone (reduced to whole turns), so long runs do not drift.
        const double turns = std::fmod(_frequency * double(position + i), double(format.sampleRate)) / format.sampleRate;
        const double value = _amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * turns);
        for (int channel = 0; channel < format.channelCount; ++channel) {
            putSample(out, qsizetype(i * format.bytesPerFrame() + 2 * channel), value);
        }
    }
    return out;
}

WavFileSource::WavFileSource(PcmFormat format, std::vector<qint16> samples)
    : _format(format)
    , _samples(std::move(samples))
{
}

std::shared_ptr<WavFileSource> WavFileSource::load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        badFile(path, QStringLiteral("cannot be read: %1.").arg(file.errorString()));
    }
    return fromBytes(file.readAll(), path);
}

std::shared_ptr<WavFileSource> WavFileSource::fromBytes(const QByteArray &bytes, const QString &name)
{
    const char *data = bytes.constData();
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE") {
        badFile(name, QStringLiteral("is not a WAV file."));
    }
    std::optional<PcmFormat> format;
    int bits = 0;
    bool pcm = false;
    std::optional<QByteArray> pcmData;
    qsizetype offset = 12;
    while (offset + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(offset, 4);
        const quint32 size = qFromLittleEndian<quint32>(data + offset + 4);
        const qsizetype body = offset + 8;
        if (qint64(size) > bytes.size() - body) {
            // A writer that never patched the sizes: take what is there.
            if (id != "data") {
                break;
            }
        }
        const qsizetype available = qsizetype(std::min<qint64>(size, bytes.size() - body));
        if (id == "fmt " && available >= 16) {
            const quint16 tag = qFromLittleEndian<quint16>(data + body);
            const quint16 channels = qFromLittleEndian<quint16>(data + body + 2);
            const quint32 rate = qFromLittleEndian<quint32>(data + body + 4);
            bits = qFromLittleEndian<quint16>(data + body + 14);
            pcm = tag == 1;
            // The extensible header names the real sample format in its sub-format.
            if (tag == 0xFFFE && available >= 26) {
                pcm = qFromLittleEndian<quint16>(data + body + 24) == 1;
            }
            format = PcmFormat{int(std::min<quint32>(rate, quint32(std::numeric_limits<int>::max()))), int(channels)};
        } else if (id == "data") {
            pcmData = bytes.mid(body, available);
        }
        offset = body + available + (available % 2);
    }
    if (!format || !pcmData) {
        badFile(name, QStringLiteral("has no format or no data chunk."));
    }
    if (!pcm || bits != 16) {
        badFile(name, QStringLiteral("does not hold 16-bit PCM samples."));
    }
    if (!format->isValid()) {
        badFile(name, QStringLiteral("has no channels or no sample rate."));
    }
    const qsizetype frames = pcmData->size() / format->bytesPerFrame();
    if (frames == 0) {
        badFile(name, QStringLiteral("holds no samples."));
    }
    std::vector<qint16> samples(size_t(frames) * size_t(format->channelCount));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = qFromLittleEndian<qint16>(pcmData->constData() + 2 * i);
    }
    return std::shared_ptr<WavFileSource>(new WavFileSource(*format, std::move(samples)));
}

double WavFileSource::sampleAt(qint64 frame, int channel) const
{
    const qint64 frames = frameCount();
    const qint64 looped = ((frame % frames) + frames) % frames;
    return _samples[size_t(looped * _format.channelCount + channel)];
}

double WavFileSource::mixedSampleAt(qint64 frame, int outChannel, int outChannels) const
{
    if (outChannels == _format.channelCount) {
        return sampleAt(frame, outChannel);
    }
    if (outChannels == 1) {
        double sum = 0;
        for (int channel = 0; channel < _format.channelCount; ++channel) {
            sum += sampleAt(frame, channel);
        }
        return sum / _format.channelCount;
    }
    return sampleAt(frame, outChannel % _format.channelCount);
}

QByteArray WavFileSource::render(qint64 position, qint64 frames, PcmFormat format) const
{
    QByteArray out = silentFrames(frames, format);
    for (qint64 i = 0; i < frames; ++i) {
        // Exact integer arithmetic for the source position, so equal rates copy samples unchanged.
        const qint64 scaled = (position + i) * qint64(_format.sampleRate);
        const qint64 index = scaled / format.sampleRate;
        const double fraction = double(scaled % format.sampleRate) / format.sampleRate;
        for (int channel = 0; channel < format.channelCount; ++channel) {
            const double first = mixedSampleAt(index, channel, format.channelCount);
            const double value = fraction == 0 ? first : first + fraction * (mixedSampleAt(index + 1, channel, format.channelCount) - first);
            putSample(out, qsizetype(i * format.bytesPerFrame() + 2 * channel), value);
        }
    }
    return out;
}

QByteArray wavFileBytes(const QByteArray &pcm, PcmFormat format)
{
    QByteArray out;
    auto put32 = [&out](quint32 value) {
        char bytes[4];
        qToLittleEndian(value, bytes);
        out.append(bytes, 4);
    };
    auto put16 = [&out](quint16 value) {
        char bytes[2];
        qToLittleEndian(value, bytes);
        out.append(bytes, 2);
    };
    out.append("RIFF");
    put32(quint32(36 + pcm.size()));
    out.append("WAVE");
    out.append("fmt ");
    put32(16);
    put16(1);
    put16(quint16(format.channelCount));
    put32(quint32(format.sampleRate));
    put32(quint32(format.sampleRate * format.bytesPerFrame()));
    put16(quint16(format.bytesPerFrame()));
    put16(16);
    out.append("data");
    put32(quint32(pcm.size()));
    out.append(pcm);
    return out;
}

} // namespace qv::platform

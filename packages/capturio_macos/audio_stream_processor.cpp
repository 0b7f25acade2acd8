#include "audio_stream_processor.h"

#include "packages/capturio_macos/aac_adts_encoder.h"
#include "packages/capturio_macos/pcm16_bits_encoder.h"
#include "packages/capturio_macos/recorder_error.h"

#include <cmath>
#include <cstdlib>

namespace qv::capturio_macos {

using platform::AudioFormat;
using platform::PcmBuffer;
using platform::SampleFormat;

AudioStreamProcessor::AudioStreamProcessor(std::shared_ptr<RecordConfig> config, const AudioFormat &srcFormat)
{
    const AudioFormat output{SampleFormat::int16, double(config->sampleRate), config->numChannels};
    if (!output.isValid()) {
        throw RecorderError(kFailedToStart, QStringLiteral("Format is not supported: %1Hz - %2 channels.")
                                                .arg(config->sampleRate)
                                                .arg(config->numChannels));
    }
    m_converter = AudioConverter::make(srcFormat, output);
    if (!m_converter) {
        throw RecorderError(kFailedToStart, QStringLiteral("Format conversion is not possible."));
    }
    if (config->encoder == audioEncoderName(AudioEncoder::aacLc)) {
        auto aac = std::make_unique<AacAdtsEncoder>();
        aac->setup(config, output);
        m_encoder = std::move(aac);
    } else if (config->encoder == audioEncoderName(AudioEncoder::pcm16bits)) {
        m_encoder = std::make_unique<Pcm16BitsEncoder>();
    } else {
        throw RecorderError(kFailedToStart,
                            QStringLiteral("Encoder '%1' is not supported for stream recording.").arg(config->encoder));
    }
}

AudioStreamProcessor::~AudioStreamProcessor() = default;

std::optional<QList<QByteArray>> AudioStreamProcessor::process(const PcmBuffer &buffer)
{
    auto converted = convertBuffer(buffer);
    if (!converted) {
        return std::nullopt;
    }
    updateAmplitude(*converted);
    return m_encoder->encode(*converted);
}

std::optional<PcmBuffer> AudioStreamProcessor::convertBuffer(const PcmBuffer &buffer)
{
    // Room for the buffer's own share at the output rate and for what the resampler
    // held back before: a room of the share alone would leave a frame behind every few
    // buffers, and the stream would fall further behind the longer it runs.
    const double share = double(buffer.frameLength()) * outputFormat().sampleRate / buffer.format().sampleRate;
    if (!std::isfinite(share) || share < 0 || share > double(std::numeric_limits<quint32>::max())) {
        return std::nullopt;
    }
    const quint32 capacity = std::max(quint32(share), m_converter->outputCapacity(buffer.frameLength()));
    auto output = PcmBuffer::make(outputFormat(), capacity);
    if (!output || !m_converter->convert(buffer, *output)) {
        return std::nullopt;
    }
    return output;
}

void AudioStreamProcessor::updateAmplitude(const PcmBuffer &converted)
{
    if (converted.format().sampleFormat != SampleFormat::int16) {
        return;
    }
    const qint16 *samples = converted.int16ChannelData(0);
    int peak = 0;
    for (quint32 frame = 0; samples && frame < converted.frameLength(); ++frame) {
        peak = std::max(peak, std::abs(int(samples[frame])));
    }
    m_amplitude.store(peak > 0 ? float(20.0 * std::log10(double(peak) / 32767.0)) : -160.0f);
}

QList<QByteArray> AudioStreamProcessor::finish()
{
    QList<QByteArray> chunks;
    if (auto rest = m_converter->drain(); rest && rest->frameLength() > 0) {
        chunks = m_encoder->encode(*rest);
    }
    chunks.append(m_encoder->finish());
    return chunks;
}

void AudioStreamProcessor::dispose()
{
    m_encoder->dispose();
}

} // namespace qv::capturio_macos

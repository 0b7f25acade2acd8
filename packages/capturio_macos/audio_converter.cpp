#include "audio_converter.h"

#include "packages/capturio_macos/ffmpeg_support.h"

#include <cmath>
#include <limits>
#include <vector>

namespace qv::capturio_macos {

using platform::AudioFormat;
using platform::PcmBuffer;
using platform::SampleFormat;

namespace {

AVSampleFormat planarFormat(SampleFormat format)
{
    return format == SampleFormat::int16 ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_FLTP;
}

std::optional<int> wholeRate(double rate)
{
    const double rounded = std::round(rate);
    if (!(rounded >= 1) || rounded > double(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    return int(rounded);
}

std::vector<uint8_t *> planesOf(PcmBuffer &buffer)
{
    std::vector<uint8_t *> planes;
    for (int channel = 0; channel < buffer.format().channelCount; ++channel) {
        planes.push_back(buffer.format().sampleFormat == SampleFormat::int16
                             ? reinterpret_cast<uint8_t *>(buffer.int16ChannelData(channel))
                             : reinterpret_cast<uint8_t *>(buffer.floatChannelData(channel)));
    }
    return planes;
}

} // namespace

AudioConverter::AudioConverter(AudioFormat from, AudioFormat to, SwrContext *context)
    : m_from(from)
    , m_to(to)
    , m_context(context)
{
}

AudioConverter::~AudioConverter()
{
    swr_free(&m_context);
}

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat &from, const AudioFormat &to)
{
    const auto inRate = wholeRate(from.sampleRate);
    const auto outRate = wholeRate(to.sampleRate);
    if (!from.isValid() || !to.isValid() || !inRate || !outRate) {
        return nullptr;
    }
    AVChannelLayout inLayout;
    AVChannelLayout outLayout;
    av_channel_layout_default(&inLayout, from.channelCount);
    av_channel_layout_default(&outLayout, to.channelCount);
    SwrContext *context = nullptr;
    int status = swr_alloc_set_opts2(&context, &outLayout, planarFormat(to.sampleFormat), *outRate, &inLayout,
                                     planarFormat(from.sampleFormat), *inRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    // A long filter: voice keeps its clarity when 48 kHz comes down to 16 kHz.
    if (status >= 0) {
        av_opt_set_int(context, "filter_size", 64, 0);
        av_opt_set_int(context, "phase_shift", 10, 0);
        status = swr_init(context);
    }
    if (status < 0) {
        swr_free(&context);
        return nullptr;
    }
    return std::unique_ptr<AudioConverter>(new AudioConverter(from, to, context));
}

quint32 AudioConverter::outputCapacity(quint32 frames) const
{
    const int capacity = swr_get_out_samples(m_context, int(std::min<quint32>(frames, quint32(std::numeric_limits<int>::max() / 2))));
    return capacity > 0 ? quint32(capacity) : 0;
}

bool AudioConverter::convert(const PcmBuffer &input, PcmBuffer &output)
{
    if (input.format() != m_from || output.format() != m_to || input.frameLength() > quint32(std::numeric_limits<int>::max())
        || output.frameCapacity() > quint32(std::numeric_limits<int>::max())) {
        return false;
    }
    std::vector<const uint8_t *> in;
    for (int channel = 0; channel < m_from.channelCount; ++channel) {
        in.push_back(m_from.sampleFormat == SampleFormat::int16 ? reinterpret_cast<const uint8_t *>(input.int16ChannelData(channel))
                                                                : reinterpret_cast<const uint8_t *>(input.floatChannelData(channel)));
    }
    std::vector<uint8_t *> out = planesOf(output);
    const int written = swr_convert(m_context, out.data(), int(output.frameCapacity()), in.data(), int(input.frameLength()));
    if (written < 0) {
        return false;
    }
    output.setFrameLength(quint32(written));
    return true;
}

std::optional<PcmBuffer> AudioConverter::drain()
{
    auto output = PcmBuffer::make(m_to, outputCapacity(0));
    if (!output) {
        return std::nullopt;
    }
    std::vector<uint8_t *> out = planesOf(*output);
    const int written = swr_convert(m_context, out.data(), int(output->frameCapacity()), nullptr, 0);
    if (written < 0) {
        return std::nullopt;
    }
    output->setFrameLength(quint32(written));
    return output;
}

} // namespace qv::capturio_macos

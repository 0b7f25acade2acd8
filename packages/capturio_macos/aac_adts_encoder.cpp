#include "aac_adts_encoder.h"

#include "packages/capturio_macos/recorder_error.h"

#include <array>

namespace qv::capturio_macos {

namespace {

// ADTS can name these rates only; the index is the position in this list.
constexpr std::array<int, 13> kAdtsRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

[[noreturn]] void creationFailed(int status)
{
    throw RecorderError(QStringLiteral("Failed to create AAC encoder"),
                        QStringLiteral("AudioConverter creation failed with status: %1").arg(status));
}

// The channel orders whose AAC channel configuration equals the channel count.
std::optional<AVChannelLayout> aacLayout(int channels)
{
    static constexpr std::array<uint64_t, 6> masks = {AV_CH_LAYOUT_MONO, AV_CH_LAYOUT_STEREO, AV_CH_LAYOUT_SURROUND,
                                                       AV_CH_LAYOUT_4POINT0, AV_CH_LAYOUT_5POINT0_BACK, AV_CH_LAYOUT_5POINT1_BACK};
    if (channels < 1 || channels > int(masks.size())) {
        return std::nullopt;
    }
    AVChannelLayout layout{};
    av_channel_layout_from_mask(&layout, masks[size_t(channels - 1)]);
    return layout;
}

} // namespace

AacAdtsEncoder::AacAdtsEncoder() = default;

AacAdtsEncoder::~AacAdtsEncoder() = default;

std::optional<int> AacAdtsEncoder::samplingFrequencyIndex(int sampleRate)
{
    for (size_t index = 0; index < kAdtsRates.size(); ++index) {
        if (kAdtsRates[index] == sampleRate) {
            return int(index);
        }
    }
    return std::nullopt;
}

QByteArray AacAdtsEncoder::createADTSHeader(int frameLength, int sampleRate, int channels)
{
    const int n = frameLength + 7;
    // Rates outside the table never reach here: setup refuses them.
    const int s = samplingFrequencyIndex(sampleRate).value_or(4);
    const int c = channels;
    QByteArray header(7, '\0');
    header[0] = char(0xFF);
    header[1] = char(0xF1);
    header[2] = char(0x40 | (s << 2) | (c >> 2));
    header[3] = char(((c << 6) & 0xFF) | ((n >> 11) & 3));
    header[4] = char((n >> 3) & 0xFF);
    header[5] = char(((n << 5) & 0xFF) | 0x1F);
    header[6] = char(0xFC);
    return header;
}

void AacAdtsEncoder::setup(std::shared_ptr<RecordConfig> recordConfig, const platform::AudioFormat &format)
{
    const int rate = int(format.sampleRate);
    const int channels = format.channelCount;
    const auto layout = aacLayout(channels);
    // The stream's header must be able to name its rate and channels; the encoder
    // neither resamples nor remixes.
    if (format.sampleFormat != platform::SampleFormat::int16 || double(rate) != format.sampleRate || rate != recordConfig->sampleRate
        || channels != recordConfig->numChannels || !samplingFrequencyIndex(rate) || !layout) {
        creationFailed(AVERROR(EINVAL));
    }
    quietFfmpeg();
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        creationFailed(AVERROR_ENCODER_NOT_FOUND);
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!context || !frame || !packet) {
        creationFailed(AVERROR(ENOMEM));
    }
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = rate;
    context->ch_layout = *layout;
    context->bit_rate = recordConfig->bitRate > 0 ? recordConfig->bitRate : 0;
    context->profile = FF_PROFILE_AAC_LOW;
    context->time_base = AVRational{1, rate};
    if (const int status = avcodec_open2(context.get(), codec, nullptr); status < 0) {
        creationFailed(status);
    }
    frame->nb_samples = aacFramesPerPacket;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = rate;
    av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
    if (const int status = av_frame_get_buffer(frame.get(), 0); status < 0) {
        creationFailed(status);
    }

    std::lock_guard lock(bufferLock);
    audioConverter = std::move(context);
    m_frame = std::move(frame);
    m_packet = std::move(packet);
    m_channels = channels;
    config = std::move(recordConfig);
}

QList<QByteArray> AacAdtsEncoder::encode(const platform::PcmBuffer &buffer)
{
    if (buffer.format().sampleFormat != platform::SampleFormat::int16) {
        return {};
    }
    const quint32 frames = buffer.frameLength();
    const int channels = buffer.format().channelCount;
    std::lock_guard lock(bufferLock);
    if (!audioConverter || channels != m_channels) {
        return {};
    }
    pcmBuffer.reserve(pcmBuffer.size() + size_t(frames) * channels);
    for (quint32 frame = 0; frame < frames; ++frame) {
        for (int channel = 0; channel < channels; ++channel) {
            pcmBuffer.push_back(buffer.int16ChannelData(channel)[frame]);
        }
    }
    QList<QByteArray> results;
    const size_t chunk = size_t(aacFramesPerPacket) * channels;
    while (pcmBuffer.size() - pcmBufferReadIndex >= chunk) {
        const qint16 *samples = pcmBuffer.data() + pcmBufferReadIndex;
        pcmBufferReadIndex += chunk;
        encodeChunk(samples, aacFramesPerPacket, results);
    }
    if (pcmBufferReadIndex > 0) {
        pcmBuffer.erase(pcmBuffer.begin(), pcmBuffer.begin() + qsizetype(pcmBufferReadIndex));
        pcmBufferReadIndex = 0;
    }
    return results;
}

void AacAdtsEncoder::encodeChunk(const qint16 *samples, int frames, QList<QByteArray> &results)
{
    if (av_frame_make_writable(m_frame.get()) < 0) {
        return;
    }
    m_frame->nb_samples = frames;
    for (int channel = 0; channel < m_channels; ++channel) {
        auto *plane = reinterpret_cast<float *>(m_frame->data[channel]);
        for (int frame = 0; frame < frames; ++frame) {
            plane[frame] = float(samples[frame * m_channels + channel]) / 32768.0f;
        }
    }
    m_frame->pts = m_nextPts;
    m_nextPts += frames;
    // A chunk the encoder refuses is lost alone; the stream goes on.
    if (avcodec_send_frame(audioConverter.get(), m_frame.get()) < 0) {
        return;
    }
    receivePackets(results);
}

void AacAdtsEncoder::receivePackets(QList<QByteArray> &results)
{
    while (avcodec_receive_packet(audioConverter.get(), m_packet.get()) == 0) {
        if (m_packet->size > 0) {
            QByteArray frame = createADTSHeader(m_packet->size, config->sampleRate, m_channels);
            frame.append(reinterpret_cast<const char *>(m_packet->data), m_packet->size);
            results.append(frame);
        }
        av_packet_unref(m_packet.get());
    }
}

QList<QByteArray> AacAdtsEncoder::finish()
{
    std::lock_guard lock(bufferLock);
    QList<QByteArray> results;
    if (!audioConverter) {
        return results;
    }
    const size_t waiting = pcmBuffer.size() - pcmBufferReadIndex;
    if (waiting > 0) {
        // The encoder takes a shorter last packet.
        encodeChunk(pcmBuffer.data() + pcmBufferReadIndex, int(waiting / size_t(m_channels)), results);
    }
    if (avcodec_send_frame(audioConverter.get(), nullptr) == 0) {
        receivePackets(results);
    }
    release();
    return results;
}

void AacAdtsEncoder::dispose()
{
    std::lock_guard lock(bufferLock);
    release();
}

void AacAdtsEncoder::release()
{
    audioConverter.reset();
    m_frame.reset();
    m_packet.reset();
    pcmBuffer.clear();
    pcmBuffer.shrink_to_fit();
    pcmBufferReadIndex = 0;
}

} // namespace qv::capturio_macos

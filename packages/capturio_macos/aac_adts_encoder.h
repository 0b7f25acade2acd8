#pragma once

#include "packages/capturio_macos/encoder_protocol.h"
#include "packages/capturio_macos/ffmpeg_support.h"
#include "packages/capturio_macos/record_config.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qv::capturio_macos {

// AAC-LC in packets of 1024 frames, each behind a 7-byte ADTS header, so that the
// stream decodes without a container. encode and dispose may come from different
// threads.
class AacAdtsEncoder final : public AudioEnc {
public:
    AacAdtsEncoder();
    ~AacAdtsEncoder() override;

    // Opens the encoder for buffers in `format` (16-bit planes) with the configuration's
    // rate, channels and bit rate; RecorderError when it cannot.
    void setup(std::shared_ptr<RecordConfig> config, const platform::AudioFormat &format);

    QList<QByteArray> encode(const platform::PcmBuffer &buffer) override;
    // Encodes the last, shorter packet and takes out what the encoder holds back.
    QList<QByteArray> finish() override;
    void dispose() override;

    // The ADTS sampling-frequency index of a rate; nothing for a rate ADTS cannot name.
    static std::optional<int> samplingFrequencyIndex(int sampleRate);
    // The header of a packet of `frameLength` bytes (the header's own 7 not counted).
    static QByteArray createADTSHeader(int frameLength, int sampleRate, int channels);

    static constexpr int aacFramesPerPacket = 1024;

private:
    // Under bufferLock.
    void encodeChunk(const qint16 *samples, int frames, QList<QByteArray> &results);
    void receivePackets(QList<QByteArray> &results);
    void release();

    CodecContextPtr audioConverter;
    FramePtr m_frame;
    PacketPtr m_packet;
    std::vector<qint16> pcmBuffer;
    size_t pcmBufferReadIndex = 0;
    qint64 m_nextPts = 0;
    int m_channels = 0;
    std::mutex bufferLock;
    std::shared_ptr<RecordConfig> config;
};

} // namespace qv::capturio_macos

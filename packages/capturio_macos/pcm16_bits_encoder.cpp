#include "pcm16_bits_encoder.h"

namespace qv::capturio_macos {

QList<QByteArray> Pcm16BitsEncoder::encode(const platform::PcmBuffer &buffer)
{
    if (buffer.format().sampleFormat != platform::SampleFormat::int16) {
        return {};
    }
    return {buffer.interleavedInt16()};
}

} // namespace qv::capturio_macos

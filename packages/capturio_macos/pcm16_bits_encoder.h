#pragma once

#include "packages/capturio_macos/encoder_protocol.h"

namespace qv::capturio_macos {

// Raw 16-bit little-endian PCM with the channels interleaved: one chunk per buffer.
class Pcm16BitsEncoder final : public AudioEnc {
public:
    QList<QByteArray> encode(const platform::PcmBuffer &buffer) override;
    QList<QByteArray> finish() override { return {}; }
    void dispose() override {}
};

} // namespace qv::capturio_macos

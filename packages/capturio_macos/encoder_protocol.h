#pragma once

#include "platform/audio/pcm_buffer.h"

#include <QByteArray>
#include <QList>

namespace qv::capturio_macos {

// A stream encoder: turns buffers of 16-bit samples (one plane per channel) into the
// byte chunks that go to the app.
class AudioEnc {
public:
    virtual ~AudioEnc() = default;
    // Possibly no chunk; none for a buffer without 16-bit planes.
    virtual QList<QByteArray> encode(const platform::PcmBuffer &buffer) = 0;
    // The end of the recording: the chunks of what the encoder still holds. Nothing can
    // be encoded afterwards.
    virtual QList<QByteArray> finish() = 0;
    // Releases what the encoder holds; later calls give no chunks. May come while
    // another thread encodes.
    virtual void dispose() = 0;
};

} // namespace qv::capturio_macos

#pragma once

// The parts of FFmpeg the encoders and file writers use: the AAC-LC encoder of
// libavcodec (the only AAC encoder Debian ships), the MPEG-4 and CAF writers of
// libavformat, and libswresample for rate and channel conversion.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <QString>

#include <memory>

namespace qv::capturio_macos {

// FFmpeg's own sentence for one of its error codes.
QString avErrorText(int code);

// Keeps FFmpeg's notes (encoder statistics at every close) out of the log; its errors
// still show. Called before each encoder is made.
void quietFfmpeg();

struct CodecContextFree {
    void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct SwrFree {
    void operator()(SwrContext *context) const { swr_free(&context); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;

} // namespace qv::capturio_macos

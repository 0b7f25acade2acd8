#include "packages/capturio_macos/aac_adts_encoder.h"
#include "packages/capturio_macos/audio_stream_processor.h"
#include "packages/capturio_macos/pcm16_bits_encoder.h"
#include "packages/capturio_macos/recorder_error.h"
#include "packages/capturio_macos/test/audio_test_support.h"

#include <QFile>
#include <QTemporaryDir>

#include <thread>

namespace qv::capturio_macos::test {
namespace {

using platform::AudioFormat;
using platform::PcmBuffer;
using platform::PcmFormat;
using platform::SampleFormat;

PcmBuffer int16Buffer(PcmFormat format, const QByteArray &interleaved)
{
    return *PcmBuffer::fromInterleaved(interleaved, format, SampleFormat::int16);
}

std::shared_ptr<RecordConfig> configFor(const char *encoder, int rate, int channels, int bitRate = 64000)
{
    return std::make_shared<RecordConfig>(QString::fromLatin1(encoder), bitRate, rate, channels, std::nullopt, false, false,
                                          false, std::nullopt);
}

std::string failureOf(const std::function<void()> &work)
{
    try {
        work();
        return "no failure";
    } catch (const RecorderError &e) {
        return (e.message() + QStringLiteral(" | ") + e.details().value_or(QString())).toStdString();
    }
}

TEST(Pcm16BitsEncoder, InterleavedLittleEndianOneChunkPerBuffer)
{
    struct Case {
        const char *what;
        PcmFormat format;
        QByteArray samples;
    };
    const Case cases[] = {
        {"mono 1 and -2", {16000, 1}, QByteArray("\x01\x00\xfe\xff", 4)},
        {"stereo, left then right", {16000, 2}, QByteArray("\x01\x00\x02\x00\x03\x00\x04\x00", 8)},
        {"no frames", {16000, 1}, QByteArray()},
    };
    Pcm16BitsEncoder encoder;
    for (const Case &c : cases) {
        EXPECT_EQ(encoder.encode(int16Buffer(c.format, c.samples)), QList<QByteArray>{c.samples}) << c.what;
    }
    const auto floats = PcmBuffer::fromInterleaved(QByteArray(4, '\x01'), {16000, 1}, SampleFormat::float32);
    EXPECT_TRUE(encoder.encode(*floats).isEmpty()) << "no 16-bit planes";
}

TEST(AacAdtsEncoder, HeaderVectors)
{
    struct Case {
        int packet;
        int rate;
        int channels;
        QByteArray header;
    };
    const Case cases[] = {
        {200, 16000, 1, QByteArray("\xFF\xF1\x60\x40\x19\xFF\xFC", 7)},
        {371, 44100, 2, QByteArray("\xFF\xF1\x50\x80\x2F\x5F\xFC", 7)},
        // 7350 Hz has an index of its own; written as 44.1 kHz it would play six times too fast.
        {200, 7350, 1, QByteArray("\xFF\xF1\x70\x40\x19\xFF\xFC", 7)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(AacAdtsEncoder::createADTSHeader(c.packet, c.rate, c.channels).toHex(' '), c.header.toHex(' ')) << c.rate;
    }
    EXPECT_EQ(AacAdtsEncoder::samplingFrequencyIndex(96000), 0);
    EXPECT_EQ(AacAdtsEncoder::samplingFrequencyIndex(8000), 11);
    EXPECT_EQ(AacAdtsEncoder::samplingFrequencyIndex(22000), std::nullopt);
}

TEST(AacAdtsEncoder, SetupRefusesWhatTheHeaderCannotName)
{
    struct Case {
        const char *what;
        int rate;
        int channels;
        const char *failure;
    };
    const std::string refused = "Failed to create AAC encoder | AudioConverter creation failed with status: -22";
    const Case cases[] = {
        {"a rate outside the table", 22000, 1, refused.c_str()},
        {"more channels than a channel configuration names", 16000, 7, refused.c_str()},
        {"mono at 16 kHz", 16000, 1, "no failure"},
        {"stereo at 7350 Hz", 7350, 2, "no failure"},
    };
    for (const Case &c : cases) {
        AacAdtsEncoder encoder;
        EXPECT_EQ(failureOf([&] {
                      encoder.setup(configFor("aacLc", c.rate, c.channels), {SampleFormat::int16, double(c.rate), c.channels});
                  }),
                  c.failure)
            << c.what;
    }
}

// Samples wait for whole packets of 1024 frames; what is left at the end, and what
// the encoder holds back, comes out with finish.
TEST(AacAdtsEncoder, WholePacketsThenTheTailAtTheEnd)
{
    AacAdtsEncoder encoder;
    encoder.setup(configFor("aacLc", 16000, 1), {SampleFormat::int16, 16000, 1});
    platform::ToneSource tone(1000);
    const PcmFormat format{16000, 1};
    auto buffer = [&](qint64 at, qint64 frames) { return int16Buffer(format, tone.render(at, frames, format)); };

    EXPECT_TRUE(encoder.encode(buffer(0, 512)).isEmpty()) << "half a packet waits";
    QList<QByteArray> frames = encoder.encode(buffer(512, 512));
    for (int i = 2; i < 31; ++i) {
        frames += encoder.encode(buffer(qint64(i) * 512, 512));
    }
    frames += encoder.encode(buffer(31 * 512, 100));
    const qsizetype beforeFinish = frames.size();
    frames += encoder.finish();
    EXPECT_GT(frames.size(), beforeFinish) << "the held-back packets and the last short one";
    EXPECT_TRUE(encoder.encode(buffer(0, 2048)).isEmpty()) << "finished";

    for (const QByteArray &frame : frames) {
        ASSERT_GE(frame.size(), 7);
        EXPECT_EQ(frame.left(3).toHex(), QByteArray("fff160"));
        const int length = ((quint8(frame[3]) & 3) << 11) | (quint8(frame[4]) << 3) | (quint8(frame[5]) >> 5);
        EXPECT_EQ(length, frame.size()) << "aac_frame_length counts the header";
    }

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tone.aac"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    for (const QByteArray &frame : frames) {
        file.write(frame);
    }
    file.close();
    EXPECT_EQ(OutsideTool::probe(path),
              (QStringList{"codec_name=aac", "profile=LC", "sample_rate=16000", "channels=1", "format_name=aac"}));
    const QByteArray decoded = OutsideTool::decode(path);
    const qint64 sent = 31 * 512 + 100;
    // Every sample sent comes back, behind the encoder's one packet of priming, and
    // none twice.
    EXPECT_GE(decoded.size() / 2, sent + 1024);
    EXPECT_LT(decoded.size() / 2, sent + 3 * 1024);
    EXPECT_NEAR(toneFrequency(decoded.mid(2048 * 2, 12000 * 2), 16000), 1000.0, 5.0);
}

TEST(AacAdtsEncoder, NothingAfterDisposeAndNoTearingWhileEncoding)
{
    AacAdtsEncoder encoder;
    const PcmFormat format{44100, 2};
    EXPECT_TRUE(encoder.encode(int16Buffer(format, QByteArray(4096 * 4, '\x10'))).isEmpty()) << "before setup";
    encoder.setup(configFor("aacLc", 44100, 2), {SampleFormat::int16, 44100, 2});
    const PcmBuffer buffer = int16Buffer(format, platform::ToneSource(440).render(0, 4096, format));
    std::thread tap([&] {
        for (int i = 0; i < 50; ++i) {
            encoder.encode(buffer);
        }
    });
    encoder.dispose();
    tap.join();
    EXPECT_TRUE(encoder.encode(buffer).isEmpty());
    EXPECT_TRUE(encoder.finish().isEmpty());
}

// The stream processor's conversion keeps pace with its input however long it runs:
// a room cut to the buffer's own share (341 of 341.33 frames) would leave a frame
// behind every third buffer.
TEST(AudioStreamProcessor, ConversionKeepsPaceOverAnHour)
{
    AudioStreamProcessor processor(configFor("pcm16bits", 16000, 1), {SampleFormat::float32, 48000, 2});
    const QList<PcmBuffer> buffers = toneBuffers(440, 0.5, {48000, 2}, 3, 1024);
    qint64 frames = 0;
    const int count = 3 * 60 * 47;
    for (int i = 0; i < count; ++i) {
        const auto chunks = processor.process(buffers[i % 3]);
        ASSERT_TRUE(chunks);
        ASSERT_EQ(chunks->size(), 1);
        frames += chunks->first().size() / 2;
    }
    const qint64 expected = qint64(count) * 1024 / 3;
    EXPECT_GT(frames, expected - 64) << "only the resampler's filter delay is missing";
    EXPECT_LE(frames, expected);
    qint64 tail = 0;
    for (const QByteArray &chunk : processor.finish()) {
        tail += chunk.size() / 2;
    }
    EXPECT_NEAR(double(frames + tail), double(expected), 2.0) << "the filter's delay comes out at the end";
}

TEST(AudioStreamProcessor, RefusesFormatsConversionsAndEncodersItCannotServe)
{
    struct Case {
        const char *what;
        std::shared_ptr<RecordConfig> config;
        AudioFormat source;
        const char *failure;
    };
    const AudioFormat input{SampleFormat::float32, 48000, 1};
    const Case cases[] = {
        {"no channels", configFor("pcm16bits", 16000, 0), input,
         "Failed to start recording | Format is not supported: 16000Hz - 0 channels."},
        {"no rate", configFor("pcm16bits", -5, 1), input, "Failed to start recording | Format is not supported: -5Hz - 1 channels."},
        {"an input without channels", configFor("pcm16bits", 16000, 1), {SampleFormat::float32, 48000, 0},
         "Failed to start recording | Format conversion is not possible."},
        {"a file encoder", configFor("flac", 16000, 1), input,
         "Failed to start recording | Encoder 'flac' is not supported for stream recording."},
        {"AAC at a rate it cannot name", configFor("aacLc", 22000, 1), input,
         "Failed to create AAC encoder | AudioConverter creation failed with status: -22"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(failureOf([&] { AudioStreamProcessor(c.config, c.source); }), c.failure) << c.what;
    }
}

} // namespace
} // namespace qv::capturio_macos::test

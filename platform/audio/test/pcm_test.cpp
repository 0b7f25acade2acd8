#include "platform/audio/pcm.h"
#include "platform/audio/sim/simulated_microphones.h"
#include "runtime/async/fake_clock.h"

#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>

namespace qv::platform {
namespace {

QByteArray samples(std::initializer_list<int> values)
{
    QByteArray out(qsizetype(values.size()) * 2, '\0');
    qsizetype offset = 0;
    for (int value : values) {
        qToLittleEndian<qint16>(qint16(value), out.data() + offset);
        offset += 2;
    }
    return out;
}

QList<int> valuesOf(const QByteArray &pcm)
{
    QList<int> values;
    for (qsizetype offset = 0; offset + 1 < pcm.size(); offset += 2) {
        values.append(qFromLittleEndian<qint16>(pcm.constData() + offset));
    }
    return values;
}

TEST(WavFileSource, ConvertsRatesAndChannelsAndLoops)
{
    const PcmFormat stereo8k{8000, 2};
    // Left and right differ, so mixing and picking channels show.
    const QByteArray pcm = samples({100, 300, -200, 0, 1000, -1000, 0, 0});
    const auto source = WavFileSource::fromBytes(wavFileBytes(pcm, stereo8k), QStringLiteral("four.wav"));
    ASSERT_EQ(source->frameCount(), 4);

    struct Case {
        const char *name;
        qint64 position;
        qint64 frames;
        PcmFormat format;
        QList<int> expected;
    };
    const Case cases[] = {
        {"same format copies the samples", 0, 4, stereo8k, {100, 300, -200, 0, 1000, -1000, 0, 0}},
        {"past the end starts over", 3, 3, stereo8k, {0, 0, 100, 300, -200, 0}},
        {"mono averages the channels", 0, 4, {8000, 1}, {200, -100, 0, 0}},
        {"double rate interpolates", 0, 4, {16000, 2}, {100, 300, -50, 150, -200, 0, 400, -500}},
        {"four channels repeat the pair", 1, 1, {8000, 4}, {-200, 0, -200, 0}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(valuesOf(source->render(c.position, c.frames, c.format)), c.expected) << c.name;
    }
}

TEST(WavFileSource, RefusesWhatIsNot16BitPcmWithTheFileName)
{
    const QByteArray good = wavFileBytes(samples({1, 2}), {8000, 1});
    QByteArray floatFormat = good;
    qToLittleEndian<quint16>(3, floatFormat.data() + 20);
    QByteArray eightBit = good;
    qToLittleEndian<quint16>(8, eightBit.data() + 34);
    QByteArray noChannels = good;
    qToLittleEndian<quint16>(0, noChannels.data() + 22);
    const QByteArray empty = wavFileBytes({}, {8000, 1});

    struct Case {
        QByteArray bytes;
        const char *message;
    };
    const Case cases[] = {
        {"not a riff file at all", "x.wav is not a WAV file."},
        {good.left(36), "x.wav has no format or no data chunk."},
        {floatFormat, "x.wav does not hold 16-bit PCM samples."},
        {eightBit, "x.wav does not hold 16-bit PCM samples."},
        {noChannels, "x.wav has no channels or no sample rate."},
        {empty, "x.wav holds no samples."},
    };
    for (const Case &c : cases) {
        try {
            WavFileSource::fromBytes(c.bytes, QStringLiteral("x.wav"));
            ADD_FAILURE() << c.message;
        } catch (const AudioSystemError &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_THROW(WavFileSource::load(QStringLiteral("/nonexistent/quorvane.wav")), AudioSystemError);
}

TEST(PcmBuffer, PlanesOfOneSampleTypeAndTheirInterleavedBytes)
{
    const QByteArray stereo("\x01\x00\x02\x00\xff\x7f\x00\x80", 8);
    for (SampleFormat type : {SampleFormat::int16, SampleFormat::float32}) {
        auto buffer = PcmBuffer::fromInterleaved(stereo, {44100, 2}, type);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->format(), (AudioFormat{type, 44100, 2}));
        EXPECT_EQ(buffer->frameLength(), 2u);
        EXPECT_EQ(buffer->int16ChannelData(0) != nullptr, type == SampleFormat::int16);
        EXPECT_EQ(buffer->floatChannelData(1) != nullptr, type == SampleFormat::float32);
        EXPECT_EQ(buffer->interleavedInt16(), stereo) << "full scale both ways survives the float planes";
    }
    auto floats = PcmBuffer::make({SampleFormat::float32, 8000, 1}, 2);
    floats->setFrameLength(5);
    EXPECT_EQ(floats->frameLength(), 2u) << "cut to the capacity";
    floats->floatChannelData(0)[0] = 1.5f;
    floats->floatChannelData(0)[1] = -1.5f;
    EXPECT_EQ(floats->interleavedInt16(), QByteArray("\xff\x7f\x00\x80", 4)) << "clipped";
    EXPECT_EQ(floats->floatChannelData(1), nullptr);

    EXPECT_FALSE(PcmBuffer::make({SampleFormat::int16, 0, 1}, 10));
    EXPECT_FALSE(PcmBuffer::make({SampleFormat::int16, 8000, 0}, 10));
    EXPECT_FALSE(PcmBuffer::make({SampleFormat::int16, 8000, 2}, 0xFFFFFFFFu)) << "too large to allocate";
}

TEST(PcmLevel, AveragePowerOfTheFirstChannel)
{
    EXPECT_EQ(averagePowerLevel({}, 1), std::nullopt);
    EXPECT_EQ(averagePowerLevel(samples({5}), 2), std::nullopt) << "half a frame";
    EXPECT_TRUE(std::isinf(*averagePowerLevel(samples({0, 0, 0}), 1)));
    EXPECT_NEAR(*averagePowerLevel(samples({-32768, -32768}), 1), 0.0, 1e-4);
    EXPECT_NEAR(*averagePowerLevel(samples({16384, -16384}), 1), -6.0206, 1e-3);
    // The second channel is loud, the first silent.
    EXPECT_TRUE(std::isinf(*averagePowerLevel(samples({0, 30000, 0, -30000}), 2)));
}

TEST(ToneSource, SamplesDependOnThePositionOnly)
{
    const ToneSource tone(1000, 0.5);
    const PcmFormat format{16000, 1};
    const QList<int> second = valuesOf(tone.render(0, 16000, format));
    EXPECT_EQ(valuesOf(tone.render(100, 10, format)), second.mid(100, 10));
    int crossings = 0;
    int peak = 0;
    for (qsizetype i = 1; i < second.size(); ++i) {
        crossings += (second[i - 1] < 0) != (second[i] < 0);
        peak = std::max(peak, std::abs(second[i]));
    }
    EXPECT_NEAR(crossings, 2000, 2);
    EXPECT_NEAR(peak, 16384, 2);
    EXPECT_EQ(SilenceSource().render(7, 3, {8000, 2}), QByteArray(12, '\0'));
}

TEST(SimulatedMicrophones, DescriptionsBecomeDevicesOrClearErrors)
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("voice.wav"));
    {
        QFile file(wav);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(wavFileBytes(samples({1, 2, 3, 4}), {22050, 2}));
    }
    FakeClock clock;
    SimAudioSystem system(clock);
    addSimulatedMicrophones(system, {QStringLiteral("tone:1000"), QStringLiteral("silence"), QStringLiteral("wav:") + wav});
    EXPECT_EQ(system.captureDevices(),
              (QList<CaptureDeviceInfo>{{QStringLiteral("sim-1-tone"), QStringLiteral("Simulated tone 1000 Hz")},
                                        {QStringLiteral("sim-2-silence"), QStringLiteral("Simulated silence")},
                                        {QStringLiteral("sim-3-wav"), QStringLiteral("Simulated file voice.wav")}}));
    EXPECT_EQ(system.defaultInputDevice(), 1u);
    EXPECT_EQ(system.nominalSampleRate(3), 22050.0);
    EXPECT_EQ(system.inputStreamChannels(3), QList<int>{2});

    struct Case {
        QString description;
        const char *message;
    };
    const Case bad[] = {
        {QStringLiteral("tone:0"), "The tone of microphone \"tone:0\" needs a frequency between 0 and 20000 Hz."},
        {QStringLiteral("tone:loud"), "The tone of microphone \"tone:loud\" needs a frequency between 0 and 20000 Hz."},
        {QStringLiteral("wav:"), "Unknown microphone \"wav:\": use tone, tone:<hertz>, silence or wav:<path>."},
        {QStringLiteral("noise"), "Unknown microphone \"noise\": use tone, tone:<hertz>, silence or wav:<path>."},
    };
    for (const Case &c : bad) {
        try {
            simulatedMicrophone(c.description, 9);
            ADD_FAILURE() << c.message;
        } catch (const AudioSystemError &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

} // namespace
} // namespace qv::platform

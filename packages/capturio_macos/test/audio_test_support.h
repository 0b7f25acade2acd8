#pragma once

#include "platform/audio/pcm.h"
#include "platform/audio/pcm_buffer.h"

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace qv::capturio_macos::test {

// Tap buffers of a sine tone: `count` buffers of `frames` frames in `format` (float
// planes), continuing the tone from one to the next.
inline QList<platform::PcmBuffer> toneBuffers(double frequency, double amplitude, platform::PcmFormat format, int count,
                                               int frames)
{
    platform::ToneSource tone(frequency, amplitude);
    QList<platform::PcmBuffer> buffers;
    for (int i = 0; i < count; ++i) {
        buffers << *platform::PcmBuffer::fromInterleaved(tone.render(qint64(i) * frames, frames, format), format,
                                                         platform::SampleFormat::float32);
    }
    return buffers;
}

inline std::vector<qint16> samplesOf(const QByteArray &pcm)
{
    std::vector<qint16> samples(size_t(pcm.size() / 2));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = qFromLittleEndian<qint16>(pcm.constData() + 2 * i);
    }
    return samples;
}

// The frequency of a clean tone in mono 16-bit PCM, from its rising zero crossings
// between the first and the last one (so the ends do not count).
inline double toneFrequency(const QByteArray &monoPcm, int sampleRate)
{
    const std::vector<qint16> samples = samplesOf(monoPcm);
    std::optional<size_t> first;
    size_t last = 0;
    int crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (!first) {
                first = i;
            } else {
                ++crossings;
                last = i;
            }
        }
    }
    if (!first || crossings == 0) {
        return 0;
    }
    return crossings * double(sampleRate) / double(last - *first);
}

// ffmpeg, ffprobe and flac, run by absolute path with an argument list.
class OutsideTool {
public:
    // Fails the test when the tool is not installed.
    static std::optional<QString> find(const QString &name)
    {
        const QString path = QStandardPaths::findExecutable(name);
        if (path.isEmpty()) {
            ADD_FAILURE() << name.toStdString() << " is not installed (scripts/setup --tests installs it)";
            return std::nullopt;
        }
        return path;
    }

    struct Result {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };

    static Result run(const QString &name, const QStringList &arguments)
    {
        Result result;
        const auto path = find(name);
        if (!path) {
            return result;
        }
        QProcess process;
        process.start(*path, arguments);
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
        }
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    // "codec_name=aac", "profile=LC", "sample_rate=16000", "channels=1", ... of the
    // first audio stream, and the container's "format_name=...".
    static QStringList probe(const QString &file)
    {
        const Result result = run(QStringLiteral("ffprobe"),
                                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"), QStringLiteral("a:0"),
                                   QStringLiteral("-show_entries"),
                                   QStringLiteral("stream=codec_name,profile,sample_rate,channels:format=format_name"),
                                   QStringLiteral("-of"), QStringLiteral("default=noprint_wrappers=1"), file});
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        return QString::fromUtf8(result.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // The file decoded by ffmpeg to 16-bit little-endian PCM in its own rate and channels.
    static QByteArray decode(const QString &file)
    {
        const Result result = run(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), file,
                                                             QStringLiteral("-f"), QStringLiteral("s16le"), QStringLiteral("-")});
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        return result.out;
    }
};

} // namespace qv::capturio_macos::test

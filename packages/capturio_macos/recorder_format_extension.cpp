#include "recorder_format_extension.h"

#include "packages/capturio_macos/device_queries.h"
#include "packages/capturio_macos/recorder_error.h"

#include <cmath>
#include <cstdio>

namespace qv::capturio_macos {

namespace {

QString fourCharText(quint32 code)
{
    QString text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += QChar(char((code >> shift) & 0xFF));
    }
    return text;
}

OutputSettings encodedSettings(quint32 formatId, std::optional<int> bitRate, int sampleRate, int channels)
{
    OutputSettings settings;
    settings.insert(settings_key::formatId, formatId);
    if (bitRate) {
        settings.insert(settings_key::bitRate, *bitRate);
    }
    settings.insert(settings_key::sampleRate, sampleRate);
    settings.insert(settings_key::numberOfChannels, channels);
    settings.insert(settings_key::quality, kQualityHigh);
    return settings;
}

bool holdsFloat(const QVariant &value) { return value.typeId() == QMetaType::Double; }
bool holdsInt(const QVariant &value) { return value.typeId() == QMetaType::Int; }

QString listText(const QList<double> &values)
{
    QStringList texts;
    for (double value : values) {
        texts << QString::number(value, 'g', 12);
    }
    return QLatin1Char('[') + texts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace

OutputSettings aacSettings(quint32 formatId, const RecordConfig &config)
{
    return encodedSettings(formatId, config.bitRate, config.sampleRate, config.numChannels);
}

OutputSettings amrNbSettings(const RecordConfig &config)
{
    return encodedSettings(format_id::amr, config.bitRate, 8000, 1);
}

OutputSettings opusSettings(const RecordConfig &config)
{
    return encodedSettings(format_id::opus, config.bitRate, config.sampleRate, config.numChannels);
}

OutputSettings flacSettings(const RecordConfig &config)
{
    return encodedSettings(format_id::flac, std::nullopt, config.sampleRate, config.numChannels);
}

OutputSettings pcmSettings(const RecordConfig &config)
{
    OutputSettings settings;
    settings.insert(settings_key::formatId, format_id::linearPcm);
    settings.insert(settings_key::sampleRate, config.sampleRate);
    settings.insert(settings_key::numberOfChannels, config.numChannels);
    settings.insert(settings_key::bitDepth, 16);
    settings.insert(settings_key::isFloat, false);
    settings.insert(settings_key::isBigEndian, false);
    settings.insert(settings_key::isNonInterleaved, false);
    return settings;
}

OutputSettings initialOutputSettings(const RecordConfig &config)
{
    const auto encoder = audioEncoderFromName(config.encoder);
    if (!encoder) {
        return aacSettings(format_id::aac, config);
    }
    switch (*encoder) {
    case AudioEncoder::aacLc:
        return aacSettings(format_id::aac, config);
    case AudioEncoder::aacEld:
        return aacSettings(format_id::aacEld, config);
    case AudioEncoder::aacHe:
        return aacSettings(config.numChannels < 2 ? format_id::aacHe : format_id::aacHeV2, config);
    case AudioEncoder::amrNb:
        return amrNbSettings(config);
    case AudioEncoder::amrWb:
        return encodedSettings(format_id::amrWb, config.bitRate, 16000, 1);
    case AudioEncoder::opus:
        return opusSettings(config);
    case AudioEncoder::flac:
        return flacSettings(config);
    case AudioEncoder::pcm16bits:
    case AudioEncoder::wav:
        return pcmSettings(config);
    }
    return aacSettings(format_id::aac, config);
}

std::optional<FileEncoderLimits> fileConverter(const platform::AudioFormat &input, const OutputSettings &output)
{
    if (!input.isValid()) {
        return std::nullopt;
    }
    const quint32 formatId = output.value(settings_key::formatId).toUInt();
    const int channels = output.value(settings_key::numberOfChannels).toInt();
    auto within = [channels](int most) { return channels >= 1 && channels <= most; };
    switch (formatId) {
    case format_id::aac:
        // libavcodec's AAC-LC encoder, at the rates an AAC stream can name.
        if (!within(6)) {
            return std::nullopt;
        }
        return FileEncoderLimits{{8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000}, {}};
    case format_id::opus:
        if (!within(2)) {
            return std::nullopt;
        }
        return FileEncoderLimits{{8000, 12000, 16000, 24000, 48000}, {}};
    case format_id::flac:
        return within(8) ? std::optional(FileEncoderLimits{}) : std::nullopt;
    case format_id::linearPcm:
        return within(platform::AudioFormat::maxChannels) ? std::optional(FileEncoderLimits{}) : std::nullopt;
    default:
        // AAC-ELD, HE-AAC and AMR: no encoder for them on this system.
        return std::nullopt;
    }
}

void adjustChannelCount(OutputSettings &settings, std::optional<int> deviceChannels)
{
    const int requested = settings.value(settings_key::numberOfChannels).toInt();
    int channels = deviceChannels && *deviceChannels < requested ? *deviceChannels : requested;
    channels = std::max(channels, 1);
    if (channels != requested) {
        settings.insert(settings_key::numberOfChannels, channels);
    }
}

platform::AudioFormat getInputSettings(platform::AudioSystem &audio, const RecordConfig &config, std::optional<int> deviceChannels)
{
    const double rate = getInputSampleRate(audio, config.device).value_or(double(config.sampleRate));
    const int channels = deviceChannels ? std::max(*deviceChannels, 1) : std::min(config.numChannels, 2);
    return {platform::SampleFormat::int16, rate, channels};
}

double nearestValue(double to, const QList<double> &values, const QString &key)
{
    if (values.isEmpty() || (values.size() == 1 && values.first() == 0)) {
        return to;
    }
    double chosen = values.first();
    float best = std::fabs(float(chosen) - float(to));
    for (double value : values) {
        const float difference = std::fabs(float(value) - float(to));
        if (difference < best) {
            best = difference;
            chosen = value;
        }
    }
    if (chosen != to) {
        const QString line = QStringLiteral("Available %1: %2. Given %3 adjusted to %4.\n")
                                 .arg(key, listText(values), QString::number(to, 'g', 12), QString::number(chosen, 'g', 12));
        std::fputs(line.toUtf8().constData(), stdout);
        std::fflush(stdout);
    }
    return chosen;
}

void adjustSampleRate(OutputSettings &settings, const FileEncoderLimits &converter)
{
    if (!settings.contains(settings_key::sampleRate) || converter.sampleRates.isEmpty()) {
        return;
    }
    const double rate = settings.value(settings_key::sampleRate).toDouble();
    settings.insert(settings_key::sampleRate, nearestValue(rate, converter.sampleRates, QStringLiteral("sample rates")));
}

void adjustBitRate(OutputSettings &settings, const FileEncoderLimits &converter)
{
    if (!settings.contains(settings_key::bitRate) || converter.bitRates.isEmpty()) {
        return;
    }
    const double rate = settings.value(settings_key::bitRate).toDouble();
    settings.insert(settings_key::bitRate, int(nearestValue(rate, converter.bitRates, QStringLiteral("bit rates"))));
}

OutputSettings getOutputSettings(platform::AudioSystem &audio, RecordConfig &config)
{
    OutputSettings settings = initialOutputSettings(config);
    const std::optional<int> deviceChannels = getInputChannelCount(audio, config.device);
    adjustChannelCount(settings, deviceChannels);
    config.numChannels = settings.value(settings_key::numberOfChannels).toInt();

    const platform::AudioFormat input = getInputSettings(audio, config, deviceChannels);
    if (!input.isValid()) {
        throw RecorderError(kFailedToStart, QStringLiteral("Input format initialization failure."));
    }
    const platform::AudioFormat output{platform::SampleFormat::int16, settings.value(settings_key::sampleRate).toDouble(),
                                       settings.value(settings_key::numberOfChannels).toInt()};
    if (!output.isValid()) {
        throw RecorderError(kFailedToStart, QStringLiteral("Output format initialization failure."));
    }
    const auto converter = fileConverter(input, settings);
    if (!converter) {
        throw RecorderError(kFailedToStart, QStringLiteral("Format conversion isn't possible. Format or configuration is not supported."));
    }
    adjustSampleRate(settings, *converter);
    adjustBitRate(settings, *converter);

    const QVariant rate = settings.value(settings_key::sampleRate);
    if (holdsFloat(rate)) {
        config.sampleRate = int(std::trunc(rate.toDouble()));
    }
    const QVariant bitRate = settings.value(settings_key::bitRate);
    if (holdsInt(bitRate)) {
        config.bitRate = bitRate.toInt();
    }
    return settings;
}

AudioFileType getFileTypeFromSettings(const OutputSettings &settings)
{
    switch (settings.value(settings_key::formatId).toUInt()) {
    case format_id::linearPcm:
        return AudioFileType::wave;
    case format_id::opus:
        return AudioFileType::coreAudioFormat;
    case format_id::amr:
    case format_id::amrWb:
        return AudioFileType::threeGpp;
    default:
        return AudioFileType::appleM4A;
    }
}

QString describeSettings(const OutputSettings &settings)
{
    QStringList parts;
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it) {
        QString value;
        if (it.key() == settings_key::formatId) {
            value = QLatin1Char('\'') + fourCharText(it.value().toUInt()) + QLatin1Char('\'');
        } else if (it.value().typeId() == QMetaType::Bool) {
            value = it.value().toBool() ? QStringLiteral("true") : QStringLiteral("false");
        } else if (holdsFloat(it.value())) {
            value = QString::number(it.value().toDouble(), 'f', 1);
        } else {
            value = it.value().toString();
        }
        parts << it.key() + QLatin1Char('=') + value;
    }
    return parts.join(QLatin1Char(' '));
}

} // namespace qv::capturio_macos

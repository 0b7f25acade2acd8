#pragma once

#include "packages/capturio_macos/record_config.h"
#include "platform/audio/audio_system.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace qv::capturio_macos {

// The audio settings of a file recording: the setting keys below to their values (the
// format code and the bools as such, the numbers as integers, the sample rate as a
// floating-point number once it has been fitted to the encoder).
using OutputSettings = QVariantMap;

namespace settings_key {
inline const QString formatId = QStringLiteral("AVFormatIDKey");
inline const QString bitRate = QStringLiteral("AVEncoderBitRateKey");
inline const QString sampleRate = QStringLiteral("AVSampleRateKey");
inline const QString numberOfChannels = QStringLiteral("AVNumberOfChannelsKey");
inline const QString quality = QStringLiteral("AVEncoderAudioQualityKey");
inline const QString bitDepth = QStringLiteral("AVLinearPCMBitDepthKey");
inline const QString isFloat = QStringLiteral("AVLinearPCMIsFloatKey");
inline const QString isBigEndian = QStringLiteral("AVLinearPCMIsBigEndianKey");
inline const QString isNonInterleaved = QStringLiteral("AVLinearPCMIsNonInterleaved");
} // namespace settings_key

namespace format_id {
using platform::fourCharCode;
inline constexpr quint32 aac = fourCharCode("aac ");
inline constexpr quint32 aacEld = fourCharCode("aace");
inline constexpr quint32 aacHe = fourCharCode("aach");
inline constexpr quint32 aacHeV2 = fourCharCode("aacp");
inline constexpr quint32 amr = fourCharCode("samr");
inline constexpr quint32 amrWb = fourCharCode("sawb");
inline constexpr quint32 opus = fourCharCode("opus");
inline constexpr quint32 flac = fourCharCode("flac");
inline constexpr quint32 linearPcm = fourCharCode("lpcm");
} // namespace format_id

// AVAudioQuality's high.
inline constexpr int kQualityHigh = 96;

enum class AudioFileType { wave, coreAudioFormat, threeGpp, appleM4A };

// What this system encodes a format with, for buffers from the device side: the rates
// the encoder accepts (empty: any). Nothing when it has no encoder for the format or
// the channel count.
struct FileEncoderLimits {
    QList<double> sampleRates;
    QList<double> bitRates;
};
std::optional<FileEncoderLimits> fileConverter(const platform::AudioFormat &input, const OutputSettings &output);

// The settings for the configuration's encoder before they are fitted to the device
// and the encoder.
OutputSettings initialOutputSettings(const RecordConfig &config);
OutputSettings aacSettings(quint32 formatId, const RecordConfig &config);
OutputSettings amrNbSettings(const RecordConfig &config);
OutputSettings opusSettings(const RecordConfig &config);
OutputSettings flacSettings(const RecordConfig &config);
OutputSettings pcmSettings(const RecordConfig &config);

// No more channels than the device has, and at least one.
void adjustChannelCount(OutputSettings &settings, std::optional<int> deviceChannels);
// The device side: 16-bit samples at the device's rate (the configuration's when it is
// not known) and its channel count (the configuration's, at most 2, when not known).
platform::AudioFormat getInputSettings(platform::AudioSystem &audio, const RecordConfig &config, std::optional<int> deviceChannels);
// The encoder's nearest accepted rate, when it lists any.
void adjustSampleRate(OutputSettings &settings, const FileEncoderLimits &converter);
void adjustBitRate(OutputSettings &settings, const FileEncoderLimits &converter);

// Settings for the configuration fitted to its device and to the encoder; writes the
// channel count, sample rate and bit rate it settled on back into `config`.
// RecorderError when the formats cannot be made or converted.
OutputSettings getOutputSettings(platform::AudioSystem &audio, RecordConfig &config);
AudioFileType getFileTypeFromSettings(const OutputSettings &settings);

// The element of `values` nearest to `to` (the first of equals), logging the change on
// standard output; `to` itself when the list is empty or holds only 0 (any value).
double nearestValue(double to, const QList<double> &values, const QString &key);

// "AVFormatIDKey='aac ' AVSampleRateKey=16000 ...", for logs and tests.
QString describeSettings(const OutputSettings &settings);

} // namespace qv::capturio_macos

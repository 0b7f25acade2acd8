#include "record_config.h"

#include "packages/capturio_platform_interface/capture_map_reading.h"

#include <QStringList>

namespace qv {

namespace {

constexpr QLatin1StringView kEncoder("encoder");
constexpr QLatin1StringView kBitRate("bitRate");
constexpr QLatin1StringView kSampleRate("sampleRate");
constexpr QLatin1StringView kNumChannels("numChannels");
constexpr QLatin1StringView kDevice("device");
constexpr QLatin1StringView kAutoGain("autoGain");
constexpr QLatin1StringView kEchoCancel("echoCancel");
constexpr QLatin1StringView kNoiseSuppress("noiseSuppress");
constexpr QLatin1StringView kAndroidConfig("androidConfig");
constexpr QLatin1StringView kIosConfig("iosConfig");
constexpr QLatin1StringView kAudioInterruption("audioInterruption");
constexpr QLatin1StringView kStreamBufferSize("streamBufferSize");

} // namespace

QCborMap AndroidRecordConfig::toMap() const
{
    QCborMap map;
    map.insert(QLatin1StringView("useLegacy"), useLegacy);
    map.insert(QLatin1StringView("muteAudio"), muteAudio);
    map.insert(QLatin1StringView("manageBluetooth"), manageBluetooth);
    map.insert(QLatin1StringView("audioSource"), captureEnumName(audioSource));
    map.insert(QLatin1StringView("speakerphone"), speakerphone);
    map.insert(QLatin1StringView("audioManagerMode"), captureEnumName(audioManagerMode));
    return map;
}

QCborMap IosRecordConfig::toMap() const
{
    QStringList options;
    for (IosAudioCategoryOption option : categoryOptions) {
        options.append(captureEnumName(option));
    }
    QCborMap map;
    map.insert(QLatin1StringView("categoryOptions"), options.join(QLatin1Char(',')));
    map.insert(QLatin1StringView("allowHapticsAndSystemSoundsDuringRecording"), allowHapticsAndSystemSoundsDuringRecording);
    return map;
}

QCborMap RecordConfig::toMap() const
{
    QCborMap map;
    map.insert(kEncoder, captureEnumName(encoder));
    map.insert(kBitRate, bitRate);
    map.insert(kSampleRate, sampleRate);
    map.insert(kNumChannels, numChannels);
    map.insert(kDevice, device ? QCborValue(device->toMap()) : QCborValue(nullptr));
    map.insert(kAutoGain, autoGain);
    map.insert(kEchoCancel, echoCancel);
    map.insert(kNoiseSuppress, noiseSuppress);
    map.insert(kAndroidConfig, androidConfig.toMap());
    map.insert(kIosConfig, iosConfig.toMap());
    map.insert(kAudioInterruption, qint64(audioInterruption));
    map.insert(kStreamBufferSize, streamBufferSize ? QCborValue(*streamBufferSize) : QCborValue(nullptr));
    return map;
}

RecordConfig RecordConfig::fromMap(const QCborMap &map)
{
    using namespace capture_map;
    RecordConfig config;

    if (const auto name = optionalText(map, kEncoder)) {
        // An encoder this side does not know falls back to the default one.
        config.encoder = captureEnumFromName<AudioEncoder>(*name).value_or(AudioEncoder::aacLc);
    }
    config.bitRate = optionalInteger(map, kBitRate).value_or(config.bitRate);
    config.sampleRate = optionalInteger(map, kSampleRate).value_or(config.sampleRate);
    config.numChannels = optionalInteger(map, kNumChannels).value_or(config.numChannels);

    const QCborValue device = map.value(kDevice);
    if (!isMissing(device)) {
        if (!device.isMap()) {
            wrongType(kDevice, "a device map");
        }
        config.device = InputDevice::fromMap(device.toMap());
    }

    config.autoGain = optionalBool(map, kAutoGain).value_or(false);
    config.echoCancel = optionalBool(map, kEchoCancel).value_or(false);
    config.noiseSuppress = optionalBool(map, kNoiseSuppress).value_or(false);

    if (const auto index = optionalInteger(map, kAudioInterruption)) {
        const auto mode = captureEnumFromIndex<AudioInterruptionMode>(*index);
        if (!mode) {
            wrongType(kAudioInterruption, "an audio interruption mode index");
        }
        config.audioInterruption = *mode;
    }

    config.streamBufferSize = optionalInteger(map, kStreamBufferSize);
    return config;
}

} // namespace qv

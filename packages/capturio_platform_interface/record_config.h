#pragma once

#include "packages/capturio_platform_interface/capture_enums.h"
#include "packages/capturio_platform_interface/input_device.h"

#include <QCborMap>
#include <QList>

#include <optional>

namespace qv {

// Settings the native end reads on other platforms; this app always sends them as they are.
struct AndroidRecordConfig {
    bool useLegacy = false;
    bool muteAudio = false;
    bool manageBluetooth = true;
    AndroidAudioSource audioSource = AndroidAudioSource::defaultSource;
    bool speakerphone = false;
    AudioManagerMode audioManagerMode = AudioManagerMode::modeNormal;

    QCborMap toMap() const;
    friend bool operator==(const AndroidRecordConfig &, const AndroidRecordConfig &) = default;
};

struct IosRecordConfig {
    QList<IosAudioCategoryOption> categoryOptions{
        IosAudioCategoryOption::defaultToSpeaker,
        IosAudioCategoryOption::allowBluetooth,
        IosAudioCategoryOption::allowBluetoothA2DP,
    };
    bool allowHapticsAndSystemSoundsDuringRecording = false;

    // "categoryOptions" travels as the option names joined with ",".
    QCborMap toMap() const;
    friend bool operator==(const IosRecordConfig &, const IosRecordConfig &) = default;
};

// What a recorder is started with. Travels to the native end as a map, and comes back
// the same way (with the numbers the hardware settled on) after a start.
struct RecordConfig {
    AudioEncoder encoder = AudioEncoder::aacLc;
    int bitRate = 128000;
    int sampleRate = 44100;
    int numChannels = 2;
    // None records from the system's default microphone.
    std::optional<InputDevice> device{};
    bool autoGain = false;
    bool echoCancel = false;
    bool noiseSuppress = false;
    AndroidRecordConfig androidConfig{};
    IosRecordConfig iosConfig{};
    AudioInterruptionMode audioInterruption = AudioInterruptionMode::pause;
    std::optional<int> streamBufferSize{};

    // Exactly the twelve keys, in field order.
    QCborMap toMap() const;
    // Missing keys and null take the defaults above; the platform sub-maps are not read.
    // CaptureMapError for a value of the wrong type or an interruption index out of range.
    static RecordConfig fromMap(const QCborMap &map);

    friend bool operator==(const RecordConfig &, const RecordConfig &) = default;
};

} // namespace qv

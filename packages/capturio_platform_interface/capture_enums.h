#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace qv {

// Enumerations of the capture plugin. Members travel by name or by index (declaration
// order), whichever the native end expects for that enumeration.

enum class AudioEncoder { aacLc, aacEld, aacHe, amrNb, amrWb, opus, flac, wav, pcm16bits };

// Travels as its index.
enum class AudioInterruptionMode { none, pause, pauseResume };

// Travels as its index: the native state events send 0, 1, 2.
enum class RecordState { pause, record, stop };

enum class InputDeviceType {
    builtIn,
    wiredHeadset,
    lineIn,
    bluetoothSco,
    bluetoothA2dp,
    bluetoothLe,
    usb,
    hdmi,
    airPlay,
    thunderbolt,
    displayPort,
    unknown,
};

// The next three carry only the members this app sends.
enum class AndroidAudioSource { defaultSource };
enum class AudioManagerMode { modeNormal };
enum class IosAudioCategoryOption { defaultToSpeaker, allowBluetooth, allowBluetoothA2DP };

template <typename E>
struct CaptureEnumNames;

#define QV_CAPTURE_ENUM_NAMES(Type, ...)                                              \
    template <>                                                                       \
    struct CaptureEnumNames<Type> {                                                   \
        static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
    };

QV_CAPTURE_ENUM_NAMES(AudioEncoder, "aacLc", "aacEld", "aacHe", "amrNb", "amrWb", "opus", "flac", "wav", "pcm16bits")
QV_CAPTURE_ENUM_NAMES(AudioInterruptionMode, "none", "pause", "pauseResume")
QV_CAPTURE_ENUM_NAMES(RecordState, "pause", "record", "stop")
QV_CAPTURE_ENUM_NAMES(InputDeviceType, "builtIn", "wiredHeadset", "lineIn", "bluetoothSco", "bluetoothA2dp",
                      "bluetoothLe", "usb", "hdmi", "airPlay", "thunderbolt", "displayPort", "unknown")
QV_CAPTURE_ENUM_NAMES(AndroidAudioSource, "defaultSource")
QV_CAPTURE_ENUM_NAMES(AudioManagerMode, "modeNormal")
QV_CAPTURE_ENUM_NAMES(IosAudioCategoryOption, "defaultToSpeaker", "allowBluetooth", "allowBluetoothA2DP")

#undef QV_CAPTURE_ENUM_NAMES

template <typename E>
concept CaptureEnum = requires { CaptureEnumNames<E>::names; };

template <CaptureEnum E>
QString captureEnumName(E value)
{
    const std::string_view name = CaptureEnumNames<E>::names[static_cast<std::size_t>(value)];
    return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

// The member whose name equals `name` exactly.
template <CaptureEnum E>
std::optional<E> captureEnumFromName(QStringView name)
{
    const auto &names = CaptureEnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (name == QLatin1StringView(names[i].data(), qsizetype(names[i].size()))) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

// The member at `index` in declaration order.
template <CaptureEnum E>
std::optional<E> captureEnumFromIndex(qint64 index)
{
    if (index < 0 || index >= qint64(CaptureEnumNames<E>::names.size())) {
        return std::nullopt;
    }
    return static_cast<E>(index);
}

// The device type named `name`; unknown for an absent or unmatched name.
InputDeviceType inputDeviceTypeFromString(const std::optional<QString> &name);

} // namespace qv

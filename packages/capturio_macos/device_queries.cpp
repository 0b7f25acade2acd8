#include "device_queries.h"

#include <cmath>
#include <limits>
#include <set>

namespace qv::capturio_macos {

using platform::AudioObjectId;

namespace {

std::optional<AudioObjectId> deviceObjectFor(platform::AudioSystem &audio, const std::optional<Device> &device)
{
    if (device) {
        return getAudioDeviceIDFromUID(audio, device->id);
    }
    return audio.defaultInputDevice();
}

// Bounds that are not finite or do not fit an integer are not real rates.
std::optional<int> wholeHertz(double rate)
{
    if (!std::isfinite(rate) || rate < double(std::numeric_limits<int>::min()) || rate >= double(std::numeric_limits<int>::max()) + 1.0) {
        return std::nullopt;
    }
    return int(std::trunc(rate));
}

} // namespace

QList<platform::CaptureDeviceInfo> listInputDevices(platform::AudioSystem &audio)
{
    return audio.captureDevices();
}

QList<Device> listInputs(platform::AudioSystem &audio)
{
    QList<Device> devices;
    for (const platform::CaptureDeviceInfo &info : listInputDevices(audio)) {
        Device device{info.uniqueId, info.localizedName};
        if (const auto id = getAudioDeviceIDFromUID(audio, info.uniqueId)) {
            device.type = getInputTransportType(audio, *id);
            device.sampleRates = getInputSampleRates(audio, *id);
        }
        devices.append(device);
    }
    return devices;
}

std::unique_ptr<platform::CaptureInput> getInputDevice(platform::AudioSystem &audio, const std::optional<Device> &device)
{
    if (!device) {
        const auto fallback = audio.defaultCaptureDevice();
        return fallback ? audio.makeCaptureInput(*fallback) : nullptr;
    }
    for (const platform::CaptureDeviceInfo &info : listInputDevices(audio)) {
        if (info.uniqueId == device->id) {
            return audio.makeCaptureInput(info);
        }
    }
    return nullptr;
}

std::optional<AudioObjectId> getAudioDeviceIDFromUID(platform::AudioSystem &audio, const QString &uid)
{
    const auto ids = audio.deviceObjectIds();
    if (!ids) {
        return std::nullopt;
    }
    for (AudioObjectId id : *ids) {
        if (QString::number(id) == uid) {
            return id;
        }
        if (const auto deviceUid = audio.deviceUid(id); deviceUid && *deviceUid == uid) {
            return id;
        }
    }
    return std::nullopt;
}

QString getInputTransportType(platform::AudioSystem &audio, AudioObjectId device)
{
    namespace transport = platform::transport;
    switch (audio.transportType(device).value_or(0)) {
    case transport::builtIn:
        return QStringLiteral("builtIn");
    case transport::usb:
        return QStringLiteral("usb");
    case transport::bluetooth:
        return QStringLiteral("bluetoothSco");
    case transport::bluetoothLe:
        return QStringLiteral("bluetoothLe");
    case transport::airPlay:
        return QStringLiteral("airPlay");
    case transport::hdmi:
        return QStringLiteral("hdmi");
    case transport::displayPort:
        return QStringLiteral("displayPort");
    case transport::thunderbolt:
        return QStringLiteral("thunderbolt");
    default:
        return QStringLiteral("unknown");
    }
}

QList<int> getInputSampleRates(platform::AudioSystem &audio, AudioObjectId device)
{
    const auto ranges = audio.availableSampleRates(device);
    if (!ranges) {
        return {};
    }
    std::set<int> rates;
    for (const platform::SampleRateRange &range : *ranges) {
        if (const auto minimum = wholeHertz(range.minimum)) {
            rates.insert(*minimum);
        }
        if (range.maximum != range.minimum) {
            if (const auto maximum = wholeHertz(range.maximum)) {
                rates.insert(*maximum);
            }
        }
    }
    return QList<int>(rates.begin(), rates.end());
}

std::optional<int> getInputChannelCount(platform::AudioSystem &audio, const std::optional<Device> &device)
{
    const auto id = deviceObjectFor(audio, device);
    if (!id) {
        return std::nullopt;
    }
    const auto streams = audio.inputStreamChannels(*id);
    if (!streams || streams->isEmpty()) {
        return std::nullopt;
    }
    int channels = 0;
    for (int count : *streams) {
        channels += count;
    }
    return channels >= 1 ? std::optional<int>(channels) : std::nullopt;
}

std::optional<double> getInputSampleRate(platform::AudioSystem &audio, const std::optional<Device> &device)
{
    const auto id = deviceObjectFor(audio, device);
    if (!id) {
        return std::nullopt;
    }
    const auto rate = audio.nominalSampleRate(*id);
    if (!rate || !(*rate > 0)) {
        return std::nullopt;
    }
    return rate;
}

} // namespace qv::capturio_macos

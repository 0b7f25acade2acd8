#pragma once

#include "packages/capturio_macos/record_config.h"
#include "platform/audio/audio_system.h"

#include <memory>
#include <optional>

namespace qv::capturio_macos {

// The device questions the capture back-ends ask the audio system. None keeps state;
// none fails except getInputDevice, whose failure is the system's own.

// The capture devices that can record audio, in the system's order.
QList<platform::CaptureDeviceInfo> listInputDevices(platform::AudioSystem &audio);

// Each capture device with its transport name and available rates.
QList<Device> listInputs(platform::AudioSystem &audio);

// The capture input for the device, matched by unique id only; the default input
// without a device; nothing when no capture device matches.
std::unique_ptr<platform::CaptureInput> getInputDevice(platform::AudioSystem &audio, const std::optional<Device> &device);

// The device store's id of a device named by its unique id or by that id in decimal.
std::optional<platform::AudioObjectId> getAudioDeviceIDFromUID(platform::AudioSystem &audio, const QString &uid);

// "builtIn", "usb", ... or "unknown".
QString getInputTransportType(platform::AudioSystem &audio, platform::AudioObjectId device);

// Every bound of the available ranges, whole Hz, ascending, without duplicates.
QList<int> getInputSampleRates(platform::AudioSystem &audio, platform::AudioObjectId device);

// Input channels of the device (the default input without one); nothing for a device
// without input.
std::optional<int> getInputChannelCount(platform::AudioSystem &audio, const std::optional<Device> &device);
std::optional<double> getInputSampleRate(platform::AudioSystem &audio, const std::optional<Device> &device);

} // namespace qv::capturio_macos

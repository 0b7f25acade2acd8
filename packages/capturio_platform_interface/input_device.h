#pragma once

#include "packages/capturio_platform_interface/capture_enums.h"

#include <QCborMap>
#include <QList>
#include <QString>

namespace qv {

// A microphone as the capture plugin lists it.
struct InputDevice {
    QString id;
    QString label;
    InputDeviceType type = InputDeviceType::unknown;
    // Supported sample rates in Hz; empty when the plugin does not tell.
    QList<int> sampleRates{};

    // "id", "label" and "type" always; "sampleRates" only when there are any.
    QCborMap toMap() const;
    // CaptureMapError when "id" or "label" is not a text, or a value has the wrong type.
    static InputDevice fromMap(const QCborMap &map);

    // The four fields, one per line, for logs.
    QString toString() const;

    // A device is named by its id and label; type and sample rates may change between
    // listings of the same microphone.
    friend bool operator==(const InputDevice &a, const InputDevice &b) { return a.id == b.id && a.label == b.label; }
};

size_t qHash(const InputDevice &device, size_t seed = 0) noexcept;

} // namespace qv

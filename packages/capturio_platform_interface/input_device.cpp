#include "input_device.h"

#include "packages/capturio_platform_interface/capture_map_reading.h"

#include <QCborArray>
#include <QHash>

namespace qv {

namespace {

constexpr QLatin1StringView kId("id");
constexpr QLatin1StringView kLabel("label");
constexpr QLatin1StringView kType("type");
constexpr QLatin1StringView kSampleRates("sampleRates");

QString requiredText(const QCborMap &map, QLatin1StringView key)
{
    const QCborValue value = map.value(key);
    if (!value.isString()) {
        throw CaptureMapError(QStringLiteral("The input device has no text under \"%1\".").arg(key).toStdString());
    }
    return value.toString();
}

} // namespace

QCborMap InputDevice::toMap() const
{
    QCborMap map;
    map.insert(kId, id);
    map.insert(kLabel, label);
    map.insert(kType, captureEnumName(type));
    if (!sampleRates.isEmpty()) {
        QCborArray rates;
        for (int rate : sampleRates) {
            rates.append(rate);
        }
        map.insert(kSampleRates, rates);
    }
    return map;
}

InputDevice InputDevice::fromMap(const QCborMap &map)
{
    InputDevice device;
    device.id = requiredText(map, kId);
    device.label = requiredText(map, kLabel);
    device.type = inputDeviceTypeFromString(capture_map::optionalText(map, kType));
    const QCborValue rates = map.value(kSampleRates);
    if (!capture_map::isMissing(rates)) {
        if (!rates.isArray()) {
            capture_map::wrongType(kSampleRates, "a list of integers");
        }
        for (const QCborValue &rate : rates.toArray()) {
            device.sampleRates.append(capture_map::integerIn(rate, kSampleRates));
        }
    }
    return device;
}

QString InputDevice::toString() const
{
    QStringList rates;
    for (int rate : sampleRates) {
        rates.append(QString::number(rate));
    }
    return QStringLiteral("id: %1\nlabel: %2\ntype: %3\nsampleRates: [%4]")
        .arg(id, label, captureEnumName(type), rates.join(QStringLiteral(", ")));
}

size_t qHash(const InputDevice &device, size_t seed) noexcept
{
    return qHash(device.id, seed) ^ qHash(device.label, seed);
}

} // namespace qv

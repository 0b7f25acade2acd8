#include "record_config.h"

#include "packages/capturio_macos/recorder_error.h"

#include <QCborArray>
#include <QCborValue>

#include <array>
#include <limits>

namespace qv::capturio_macos {

namespace {

constexpr std::array<const char *, 9> kEncoderNames = {"aacLc", "aacEld", "aacHe", "amrNb", "amrWb",
                                                       "opus",  "flac",   "pcm16bits", "wav"};

constexpr QLatin1StringView kEncoder("encoder");
constexpr QLatin1StringView kBitRate("bitRate");
constexpr QLatin1StringView kSampleRate("sampleRate");
constexpr QLatin1StringView kNumChannels("numChannels");

std::optional<int> integerOf(const QCborValue &value)
{
    if (!value.isInteger()) {
        return std::nullopt;
    }
    const qint64 number = value.toInteger();
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return int(number);
}

bool boolOf(const QCborValue &value) { return value.isBool() && value.toBool(); }

// True when every key of the map is a text, as every call's arguments must be.
bool hasTextKeys(const QCborMap &map)
{
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (!it.key().isString()) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<AudioEncoder> audioEncoderFromName(QStringView name)
{
    for (size_t i = 0; i < kEncoderNames.size(); ++i) {
        if (name == QLatin1StringView(kEncoderNames[i])) {
            return static_cast<AudioEncoder>(i);
        }
    }
    return std::nullopt;
}

QString audioEncoderName(AudioEncoder encoder)
{
    return QString::fromLatin1(kEncoderNames[size_t(encoder)]);
}

Device Device::fromMap(const QCborMap &map)
{
    const QCborValue id = map.value(QLatin1StringView("id"));
    const QCborValue label = map.value(QLatin1StringView("label"));
    if (!id.isString() || !label.isString()) {
        throw RecorderError(QStringLiteral("Call has an invalid device: it needs a text id and label."));
    }
    Device device{id.toString(), label.toString()};
    if (const QCborValue type = map.value(QLatin1StringView("type")); type.isString()) {
        device.type = type.toString();
    }
    if (const QCborValue rates = map.value(QLatin1StringView("sampleRates")); rates.isArray()) {
        QList<int> read;
        for (const QCborValue &rate : rates.toArray()) {
            const auto value = integerOf(rate);
            if (!value) {
                // Not a list of integers: no rates at all.
                read.clear();
                break;
            }
            read.append(*value);
        }
        device.sampleRates = read;
    }
    return device;
}

QCborMap Device::toMap() const
{
    QCborMap map;
    map.insert(QLatin1StringView("id"), id);
    map.insert(QLatin1StringView("label"), label);
    map.insert(QLatin1StringView("type"), type);
    if (!sampleRates.isEmpty()) {
        QCborArray rates;
        for (int rate : sampleRates) {
            rates.append(rate);
        }
        map.insert(QLatin1StringView("sampleRates"), rates);
    }
    return map;
}

RecordConfig::RecordConfig(QString encoder, int bitRate, int sampleRate, int numChannels, std::optional<Device> device,
                           bool autoGain, bool echoCancel, bool noiseSuppress, std::optional<int> streamBufferSize)
    : encoder(std::move(encoder))
    , bitRate(bitRate)
    , sampleRate(sampleRate)
    , numChannels(numChannels)
    , device(std::move(device))
    , autoGain(autoGain)
    , echoCancel(echoCancel)
    , noiseSuppress(noiseSuppress)
    , streamBufferSize(streamBufferSize)
{
}

std::shared_ptr<RecordConfig> RecordConfig::fromMap(const QCborMap &map)
{
    const QCborValue encoder = map.value(kEncoder);
    if (!encoder.isString()) {
        throw RecorderError(QStringLiteral("Call missing mandatory parameter encoder."));
    }
    std::optional<Device> device;
    if (const QCborValue value = map.value(QLatin1StringView("device")); value.isMap() && hasTextKeys(value.toMap())) {
        device = Device::fromMap(value.toMap());
    }
    auto config = std::make_shared<RecordConfig>(
        encoder.toString(), integerOf(map.value(kBitRate)).value_or(defaultBitRate),
        integerOf(map.value(kSampleRate)).value_or(defaultSampleRate),
        integerOf(map.value(kNumChannels)).value_or(defaultNumChannels), std::move(device),
        boolOf(map.value(QLatin1StringView("autoGain"))), boolOf(map.value(QLatin1StringView("echoCancel"))),
        boolOf(map.value(QLatin1StringView("noiseSuppress"))), integerOf(map.value(QLatin1StringView("streamBufferSize"))));
    config->m_args = map;
    return config;
}

QCborMap RecordConfig::toMap() const
{
    QCborMap map = m_args;
    map.insert(kBitRate, bitRate);
    map.insert(kSampleRate, sampleRate);
    map.insert(kNumChannels, numChannels);
    return map;
}

bool RecordConfig::isModified() const
{
    return bitRate != integerOf(m_args.value(kBitRate)).value_or(defaultBitRate)
        || sampleRate != integerOf(m_args.value(kSampleRate)).value_or(defaultSampleRate)
        || numChannels != integerOf(m_args.value(kNumChannels)).value_or(defaultNumChannels);
}

} // namespace qv::capturio_macos

#pragma once

#include <QCborMap>
#include <QList>
#include <QString>
#include <QStringView>

#include <memory>
#include <optional>

namespace qv::capturio_macos {

// The encoder names a capture request may carry.
enum class AudioEncoder { aacLc, aacEld, aacHe, amrNb, amrWb, opus, flac, pcm16bits, wav };

// Exact, case-sensitive match of the name.
std::optional<AudioEncoder> audioEncoderFromName(QStringView name);
QString audioEncoderName(AudioEncoder encoder);

// One input device, as listed and as named in a capture request.
struct Device {
    QString id;
    QString label;
    // Transport name, "unknown" when the system does not tell.
    QString type = QStringLiteral("unknown");
    // Available nominal rates in Hz, ascending; empty when not known.
    QList<int> sampleRates{};

    // RecorderError when "id" or "label" is not a text.
    static Device fromMap(const QCborMap &map);
    // "sampleRates" only when there are any.
    QCborMap toMap() const;

    friend bool operator==(const Device &, const Device &) = default;
};

// One capture request. Shared between the recorder and the back-end recording it;
// only the three numbers change after parsing, when a back-end settles on others.
class RecordConfig {
public:
    static constexpr int defaultBitRate = 128000;
    static constexpr int defaultSampleRate = 44100;
    static constexpr int defaultNumChannels = 2;

    RecordConfig(QString encoder, int bitRate, int sampleRate, int numChannels, std::optional<Device> device, bool autoGain,
                 bool echoCancel, bool noiseSuppress, std::optional<int> streamBufferSize);

    // Reads a whole call's arguments; every key other than "encoder" is forgiving
    // (missing, null or of another kind takes its default). RecorderError without a
    // text "encoder", or for a device map without a text id and label.
    static std::shared_ptr<RecordConfig> fromMap(const QCborMap &map);

    // The map it was read from, every key kept, with the three numbers as they are now.
    QCborMap toMap() const;
    // True when a number differs from what the map asked for.
    bool isModified() const;

    const QString encoder;
    int bitRate;
    int sampleRate;
    int numChannels;
    const std::optional<Device> device;
    const bool autoGain;
    const bool echoCancel;
    const bool noiseSuppress;
    const std::optional<int> streamBufferSize;

private:
    QCborMap m_args;
};

} // namespace qv::capturio_macos

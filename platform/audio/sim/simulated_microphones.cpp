#include "simulated_microphones.h"

#include <QFileInfo>

namespace qv::platform {

namespace {

[[noreturn]] void unknownDescription(const QString &description)
{
    throw AudioSystemError(
        QStringLiteral("Unknown microphone \"%1\": use tone, tone:<hertz>, silence or wav:<path>.").arg(description).toStdString());
}

} // namespace

SimAudioDevice simulatedMicrophone(const QString &description, AudioObjectId objectId)
{
    SimAudioDevice device;
    device.objectId = objectId;
    device.sampleRates = QList<SampleRateRange>{{8000, 48000}};
    device.nominalRate = 48000;
    device.inputChannels = QList<int>{1};

    const QString kind = description.section(QLatin1Char(':'), 0, 0);
    const QString value = description.section(QLatin1Char(':'), 1);
    if (kind == QLatin1String("tone")) {
        double frequency = 440;
        if (description.contains(QLatin1Char(':'))) {
            bool ok = false;
            frequency = value.toDouble(&ok);
            if (!ok || !(frequency > 0) || frequency > 20000) {
                throw AudioSystemError(
                    QStringLiteral("The tone of microphone \"%1\" needs a frequency between 0 and 20000 Hz.").arg(description).toStdString());
            }
        }
        device.uniqueId = QStringLiteral("sim-%1-tone").arg(objectId);
        device.name = QStringLiteral("Simulated tone %1 Hz").arg(frequency);
        device.source = std::make_shared<ToneSource>(frequency);
    } else if (description == QLatin1String("silence")) {
        device.uniqueId = QStringLiteral("sim-%1-silence").arg(objectId);
        device.name = QStringLiteral("Simulated silence");
        device.source = std::make_shared<SilenceSource>();
    } else if (kind == QLatin1String("wav") && !value.isEmpty()) {
        auto source = WavFileSource::load(value);
        device.uniqueId = QStringLiteral("sim-%1-wav").arg(objectId);
        device.name = QStringLiteral("Simulated file %1").arg(QFileInfo(value).fileName());
        device.nominalRate = source->format().sampleRate;
        device.inputChannels = QList<int>{source->format().channelCount};
        device.source = std::move(source);
    } else {
        unknownDescription(description);
    }
    return device;
}

void addSimulatedMicrophones(SimAudioSystem &system, const QStringList &descriptions)
{
    AudioObjectId next = 1;
    for (const QString &description : descriptions) {
        SimAudioDevice device = simulatedMicrophone(description, next++);
        if (next == 2) {
            system.setDefaultInput(device.uniqueId);
        }
        system.addDevice(std::move(device));
    }
}

} // namespace qv::platform

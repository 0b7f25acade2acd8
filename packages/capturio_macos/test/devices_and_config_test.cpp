#include "packages/capturio_macos/device_queries.h"
#include "packages/capturio_macos/record_config.h"
#include "packages/capturio_macos/recorder_error.h"
#include "packages/capturio_macos/test/capture_test_support.h"

#include <limits>

namespace qv::capturio_macos::test {
namespace {

using platform::SampleRateRange;
using platform::SimAudioDevice;

class DeviceQueriesTest : public ::testing::Test {
protected:
    DeviceQueriesTest()
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        audio.addDevice({.objectId = 10, .uniqueId = QStringLiteral("built-in"), .name = QStringLiteral("MacBook Microphone"),
                         .transport = platform::transport::builtIn,
                         .sampleRates = QList<SampleRateRange>{{44100, 48000}, {96000, 96000}, {48000, 48000}},
                         .nominalRate = 48000, .inputChannels = QList<int>{1}});
        audio.addDevice({.objectId = 11, .uniqueId = QStringLiteral("usb-headset"), .name = QStringLiteral("USB Headset"),
                         .transport = platform::transport::usb, .inputChannels = QList<int>{1, 1}});
        audio.addDevice({.objectId = 12, .uniqueId = QStringLiteral("aggregate"), .name = QStringLiteral("Aggregate"),
                         .transport = platform::transport::aggregate,
                         .sampleRates = QList<SampleRateRange>{{nan, 32000}, {8000.9, 8000.9}, {1e12, 1e12}}});
        audio.addDevice({.objectId = 13, .uniqueId = QStringLiteral("ghost"), .name = QStringLiteral("Ghost"),
                         .transport = platform::transport::bluetooth, .uidReadable = false});
        audio.addDevice({.objectId = 14, .uniqueId = QStringLiteral("display-mic"), .name = QStringLiteral("Display"),
                         .transport = platform::transport::displayPort, .sampleRates = QList<SampleRateRange>{}});
        audio.addDevice({.objectId = 20, .uniqueId = QStringLiteral("speakers"), .name = QStringLiteral("Speakers"),
                         .canCapture = false, .transport = platform::transport::builtIn, .nominalRate = 44100,
                         .inputChannels = QList<int>{}});
        audio.setDefaultInput(QStringLiteral("usb-headset"));
    }

    FakeClock clock;
    platform::SimAudioSystem audio{clock};
};

TEST_F(DeviceQueriesTest, ListedDevicesCarryTransportAndRates)
{
    QStringList maps;
    for (const Device &device : listInputs(audio)) {
        maps << QCborValue(device.toMap()).toDiagnosticNotation();
    }
    EXPECT_EQ(maps, (QStringList{
                        R"({"id": "built-in", "label": "MacBook Microphone", "type": "builtIn", "sampleRates": [44100, 48000, 96000]})",
                        R"({"id": "usb-headset", "label": "USB Headset", "type": "usb"})",
                        R"({"id": "aggregate", "label": "Aggregate", "type": "unknown", "sampleRates": [8000, 32000]})",
                        R"({"id": "ghost", "label": "Ghost", "type": "unknown"})",
                        R"({"id": "display-mic", "label": "Display", "type": "displayPort"})",
                    }));

    audio.setDeviceListReadable(false);
    for (const Device &device : listInputs(audio)) {
        EXPECT_EQ(device.type, QStringLiteral("unknown")) << device.id.toStdString();
        EXPECT_TRUE(device.sampleRates.isEmpty()) << device.id.toStdString();
    }
}

TEST_F(DeviceQueriesTest, TheNumericAliasNamesADeviceForTheStoreButNotForCapture)
{
    struct Case {
        QString name;
        std::optional<platform::AudioObjectId> storeId;
        bool capturable;
    };
    const Case cases[] = {
        {QStringLiteral("usb-headset"), 11, true},
        {QStringLiteral("11"), 11, false},
        {QStringLiteral("13"), 13, false},
        {QStringLiteral("ghost"), std::nullopt, true},
        {QStringLiteral("speakers"), 20, false},
        {QStringLiteral("nobody"), std::nullopt, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(getAudioDeviceIDFromUID(audio, c.name), c.storeId) << c.name.toStdString();
        const Device device{c.name, QStringLiteral("label")};
        EXPECT_EQ(getInputDevice(audio, device) != nullptr, c.capturable) << c.name.toStdString();
    }
    auto fallback = getInputDevice(audio, std::nullopt);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->uniqueId(), QStringLiteral("usb-headset"));
    audio.refuseCaptureInput(QStringLiteral("built-in"), QStringLiteral("Access denied."));
    EXPECT_THROW(getInputDevice(audio, Device{QStringLiteral("built-in"), {}}), platform::AudioSystemError);
}

TEST_F(DeviceQueriesTest, ChannelsAndNominalRate)
{
    const auto named = [](const char *id) { return std::optional<Device>(Device{QString::fromUtf8(id), {}}); };
    EXPECT_EQ(getInputChannelCount(audio, named("usb-headset")), 2);
    EXPECT_EQ(getInputChannelCount(audio, std::nullopt), 2) << "the default input";
    EXPECT_EQ(getInputChannelCount(audio, named("speakers")), std::nullopt) << "outputs only";
    EXPECT_EQ(getInputChannelCount(audio, named("nobody")), std::nullopt);
    EXPECT_EQ(getInputSampleRate(audio, named("10")), 48000.0);
    EXPECT_EQ(getInputSampleRate(audio, named("usb-headset")), std::nullopt);
}

TEST(NativeRecordConfig, ReadsForgivinglyAndWritesBackEveryKey)
{
    const auto config = RecordConfig::fromMap(cbor(R"({"recorderId": "r", "encoder": "pcm16bits"})").toMap());
    EXPECT_EQ(config->bitRate, 128000);
    EXPECT_EQ(config->sampleRate, 44100);
    EXPECT_EQ(config->numChannels, 2);
    EXPECT_FALSE(config->device);
    EXPECT_FALSE(config->autoGain || config->echoCancel || config->noiseSuppress);
    EXPECT_EQ(config->streamBufferSize, std::nullopt);

    const QCborMap sent = cbor(R"({"recorderId": "r", "encoder": "aacLc", "bitRate": 64000.0, "sampleRate": 16000,
        "numChannels": "one", "device": {"id": "usb", "label": "USB", "sampleRates": [16000, "x"]}, "autoGain": 1,
        "echoCancel": true, "streamBufferSize": null, "androidConfig": {"useLegacy": false}, "audioInterruption": 1})").toMap();
    const auto read = RecordConfig::fromMap(sent);
    EXPECT_EQ(read->bitRate, 128000) << "a fraction is no integer";
    EXPECT_EQ(read->numChannels, 2);
    EXPECT_EQ(read->device, (Device{QStringLiteral("usb"), QStringLiteral("USB"), QStringLiteral("unknown"), {}}));
    EXPECT_FALSE(read->autoGain);
    EXPECT_TRUE(read->echoCancel);
    // Every key kept, in order; the numbers as they are now.
    EXPECT_EQ(show(read->toMap()), show(cbor(R"({"recorderId": "r", "encoder": "aacLc", "bitRate": 128000, "sampleRate": 16000,
        "numChannels": 2, "device": {"id": "usb", "label": "USB", "sampleRates": [16000, "x"]}, "autoGain": 1,
        "echoCancel": true, "streamBufferSize": null, "androidConfig": {"useLegacy": false}, "audioInterruption": 1})")));
    EXPECT_FALSE(read->isModified());
    read->sampleRate = 48000;
    EXPECT_TRUE(read->isModified());
    EXPECT_EQ(show(read->toMap().value(QLatin1StringView("sampleRate"))), "48000");

    EXPECT_FALSE(RecordConfig::fromMap(cbor(R"({"encoder": "wav", "device": "usb"})").toMap())->device);
    for (const char *bad : {"{}", R"({"encoder": 3})", R"({"encoder": null})"}) {
        try {
            RecordConfig::fromMap(cbor(bad).toMap());
            ADD_FAILURE() << bad;
        } catch (const RecorderError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Call missing mandatory parameter encoder.")) << bad;
        }
    }
    const RecordConfig built(QStringLiteral("wav"), 1, 2, 3, std::nullopt, false, false, false, std::nullopt);
    EXPECT_EQ(show(built.toMap()), R"({"bitRate": 1, "sampleRate": 2, "numChannels": 3})");
}

} // namespace
} // namespace qv::capturio_macos::test

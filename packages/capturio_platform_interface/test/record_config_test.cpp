#include "packages/capturio_platform_interface/capture_errors.h"
#include "packages/capturio_platform_interface/record_config.h"

#include "runtime/core/json.h"

#include <QCborArray>
#include <QCborMap>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Maps are written as JSON for readability, keeping key order; integers stay integers.
QCborValue cborOf(const Json &json)
{
    if (json.is_object()) {
        QCborMap map;
        for (const auto &[key, value] : json.items()) {
            map.insert(fromStd(key), cborOf(value));
        }
        return map;
    }
    if (json.is_array()) {
        QCborArray array;
        for (const Json &value : json) {
            array.append(cborOf(value));
        }
        return array;
    }
    if (json.is_string()) {
        return fromStd(json.get<std::string>());
    }
    if (json.is_boolean()) {
        return json.get<bool>();
    }
    if (json.is_number_integer()) {
        return json.get<qint64>();
    }
    if (json.is_number_float()) {
        return json.get<double>();
    }
    return nullptr;
}

QCborMap mapOf(const char *json) { return cborOf(Json::parse(json)).toMap(); }

std::string show(const QCborMap &map) { return QCborValue(map).toDiagnosticNotation().toStdString(); }

// What the realtime capture asks for: 16 kHz mono PCM from a chosen microphone.
RecordConfig realtimeCapture()
{
    return RecordConfig{
        .encoder = AudioEncoder::pcm16bits,
        .bitRate = 128000,
        .sampleRate = 16000,
        .numChannels = 1,
        .device = InputDevice{.id = QStringLiteral("mic-2"), .label = QStringLiteral("USB Mic")},
        .autoGain = true,
        .echoCancel = true,
        .noiseSuppress = true,
    };
}

TEST(RecordConfigMap, WritesTheTwelveKeysInOrderAndReadsThemBack)
{
    const QCborMap map = realtimeCapture().toMap();
    QStringList keys;
    for (const QCborValue &key : map.keys()) {
        keys.append(key.toString());
    }
    EXPECT_EQ(keys.join(QLatin1Char(',')).toStdString(),
              "encoder,bitRate,sampleRate,numChannels,device,autoGain,echoCancel,noiseSuppress,androidConfig,iosConfig,"
              "audioInterruption,streamBufferSize");
    EXPECT_EQ(show(map), show(mapOf(R"({
        "encoder": "pcm16bits", "bitRate": 128000, "sampleRate": 16000, "numChannels": 1,
        "device": {"id": "mic-2", "label": "USB Mic", "type": "unknown"},
        "autoGain": true, "echoCancel": true, "noiseSuppress": true,
        "androidConfig": {"useLegacy": false, "muteAudio": false, "manageBluetooth": true,
                          "audioSource": "defaultSource", "speakerphone": false, "audioManagerMode": "modeNormal"},
        "iosConfig": {"categoryOptions": "defaultToSpeaker,allowBluetooth,allowBluetoothA2DP",
                      "allowHapticsAndSystemSoundsDuringRecording": false},
        "audioInterruption": 1, "streamBufferSize": null})")));

    EXPECT_EQ(RecordConfig::fromMap(map), realtimeCapture());
    const RecordConfig withBuffer{.audioInterruption = AudioInterruptionMode::pauseResume, .streamBufferSize = 2048};
    EXPECT_EQ(RecordConfig::fromMap(withBuffer.toMap()), withBuffer);
}

TEST(RecordConfigMap, AChangedConfigurationKeepsEverythingItWasSentWith)
{
    // The native end echoes the map it was given with the numbers the hardware settled on.
    QCborMap changed = realtimeCapture().toMap();
    changed.insert(QStringLiteral("sampleRate"), 48000);
    RecordConfig expected = realtimeCapture();
    expected.sampleRate = 48000;
    const RecordConfig read = RecordConfig::fromMap(changed);
    EXPECT_EQ(read, expected);
    EXPECT_EQ(read.device->label, "USB Mic");
}

TEST(RecordConfigMap, MissingAndNullValuesTakeTheDefaults)
{
    struct Case {
        const char *map;
        RecordConfig expected;
    };
    const Case cases[] = {
        {"{}", RecordConfig{}},
        {R"({"device": null, "bitRate": null, "autoGain": null, "streamBufferSize": null})", RecordConfig{}},
        {R"({"encoder": "pcm16bits"})", RecordConfig{.encoder = AudioEncoder::pcm16bits}},
        {R"({"encoder": "mp3"})", RecordConfig{}},
        {R"({"audioInterruption": 0})", RecordConfig{.audioInterruption = AudioInterruptionMode::none}},
        // The platform sub-maps are never read.
        {R"({"androidConfig": {"useLegacy": true}, "iosConfig": 7})", RecordConfig{}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(RecordConfig::fromMap(mapOf(c.map)), c.expected) << c.map;
    }
    const RecordConfig defaults = RecordConfig::fromMap({});
    EXPECT_EQ(defaults.encoder, AudioEncoder::aacLc);
    EXPECT_EQ(defaults.sampleRate, 44100);
    EXPECT_EQ(defaults.numChannels, 2);
    EXPECT_FALSE(defaults.device.has_value());
    EXPECT_EQ(defaults.audioInterruption, AudioInterruptionMode::pause);
}

TEST(RecordConfigMap, RefusesValuesOfTheWrongType)
{
    QCborMap doubleRate;
    doubleRate.insert(QStringLiteral("sampleRate"), 16000.0);
    QCborMap doubleInList;
    QCborMap device = mapOf(R"({"id": "a", "label": "A"})");
    device.insert(QStringLiteral("sampleRates"), QCborArray{48000, 44100.0});
    doubleInList.insert(QStringLiteral("device"), device);

    const std::pair<QCborMap, const char *> cases[] = {
        {mapOf(R"({"sampleRate": "16000"})"), "The value under \"sampleRate\" is not an integer."},
        {doubleRate, "The value under \"sampleRate\" is not an integer."},
        {mapOf(R"({"numChannels": 4294967296})"), "The value under \"numChannels\" is not an integer in range."},
        {mapOf(R"({"autoGain": 1})"), "The value under \"autoGain\" is not a boolean."},
        {mapOf(R"({"encoder": 3})"), "The value under \"encoder\" is not a text."},
        {mapOf(R"({"device": "mic-2"})"), "The value under \"device\" is not a device map."},
        {mapOf(R"({"device": {"label": "A"}})"), "The input device has no text under \"id\"."},
        {mapOf(R"({"device": {"id": "a", "label": 5}})"), "The input device has no text under \"label\"."},
        {mapOf(R"({"device": {"id": "a", "label": "A", "type": 2}})"), "The value under \"type\" is not a text."},
        {doubleInList, "The value under \"sampleRates\" is not an integer."},
        {mapOf(R"({"audioInterruption": 3})"),
         "The value under \"audioInterruption\" is not an audio interruption mode index."},
        {mapOf(R"({"streamBufferSize": true})"), "The value under \"streamBufferSize\" is not an integer."},
    };
    for (const auto &[map, message] : cases) {
        try {
            RecordConfig::fromMap(map);
            ADD_FAILURE() << "accepted " << show(map);
        } catch (const CaptureMapError &e) {
            EXPECT_STREQ(e.what(), message) << show(map);
        }
    }
}

TEST(InputDeviceMap, ReadsTypesAndSampleRates)
{
    struct Case {
        const char *map;
        InputDeviceType type;
        QList<int> sampleRates;
    };
    const Case cases[] = {
        {R"({"id": "a", "label": "A", "type": "displayPort", "sampleRates": [44100, 48000]})",
         InputDeviceType::displayPort, {44100, 48000}},
        {R"({"id": "a", "label": "A", "type": "builtIn"})", InputDeviceType::builtIn, {}},
        {R"({"id": "a", "label": "A", "type": "hdmiX"})", InputDeviceType::unknown, {}},
        {R"({"id": "a", "label": "A", "type": null, "sampleRates": null})", InputDeviceType::unknown, {}},
        {R"({"id": "a", "label": "A"})", InputDeviceType::unknown, {}},
    };
    for (const Case &c : cases) {
        const InputDevice device = InputDevice::fromMap(mapOf(c.map));
        EXPECT_EQ(device.id, "a") << c.map;
        EXPECT_EQ(device.type, c.type) << c.map;
        EXPECT_EQ(device.sampleRates, c.sampleRates) << c.map;
    }
}

TEST(InputDeviceMap, WritesSampleRatesOnlyWhenThereAreAny)
{
    const InputDevice bare = InputDevice::fromMap(mapOf(R"({"id": "a", "label": "A", "type": "usb"})"));
    EXPECT_EQ(show(bare.toMap()), show(mapOf(R"({"id": "a", "label": "A", "type": "usb"})")));

    const InputDevice full{.id = "b", .label = "B", .type = InputDeviceType::airPlay, .sampleRates = {16000, 48000}};
    const QCborMap written = full.toMap();
    EXPECT_EQ(show(written), show(mapOf(R"({"id": "b", "label": "B", "type": "airPlay", "sampleRates": [16000, 48000]})")));
    const InputDevice back = InputDevice::fromMap(written);
    EXPECT_EQ(back.type, InputDeviceType::airPlay);
    EXPECT_EQ(back.sampleRates, full.sampleRates);
    EXPECT_EQ(back.toString(), "id: b\nlabel: B\ntype: airPlay\nsampleRates: [16000, 48000]");
}

TEST(InputDeviceMap, DevicesAreNamedByIdAndLabel)
{
    const InputDevice builtIn{.id = "a", .label = "A", .type = InputDeviceType::builtIn, .sampleRates = {48000}};
    const InputDevice usb{.id = "a", .label = "A", .type = InputDeviceType::usb};
    EXPECT_EQ(builtIn, usb);
    EXPECT_EQ(qHash(builtIn), qHash(usb));
    EXPECT_NE(builtIn, (InputDevice{.id = "a", .label = "A2"}));
    EXPECT_NE(builtIn, (InputDevice{.id = "a2", .label = "A"}));
}

TEST(CaptureEnums, NamesIndicesAndTheDeviceTypeFallback)
{
    EXPECT_EQ(captureEnumName(AudioEncoder::pcm16bits), "pcm16bits");
    EXPECT_EQ(captureEnumFromIndex<RecordState>(1), RecordState::record);
    EXPECT_FALSE(captureEnumFromIndex<RecordState>(3).has_value());
    EXPECT_FALSE(captureEnumFromIndex<RecordState>(-1).has_value());
    EXPECT_EQ(inputDeviceTypeFromString(QStringLiteral("bluetoothLe")), InputDeviceType::bluetoothLe);
    EXPECT_EQ(inputDeviceTypeFromString(QStringLiteral("BuiltIn")), InputDeviceType::unknown);
    EXPECT_EQ(inputDeviceTypeFromString(std::nullopt), InputDeviceType::unknown);
}

} // namespace
} // namespace qv

#pragma once

#include "packages/capturio_macos/capturio_macos_plugin.h"
#include "platform/audio/sim/sim_audio_system.h"
#include "runtime/async/fake_clock.h"
#include "runtime/channels/binary_messenger.h"
#include "runtime/channels/channel_errors.h"
#include "runtime/channels/event_channel.h"
#include "runtime/channels/method_channel.h"
#include "runtime/core/json.h"
#include "testkit/testkit.h"

#include <QCborArray>
#include <QCborMap>

#include <gtest/gtest.h>

#include <memory>

namespace qv::capturio_macos::test {

using qv::test::pumpUntil;
using qv::test::runTask;

// Maps written as JSON for readability; key order is kept and integers stay integers.
inline QCborValue cborOf(const Json &json)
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

inline QCborValue cbor(const char *json) { return cborOf(Json::parse(json)); }

inline std::string show(const QCborValue &value) { return value.toDiagnosticNotation().toStdString(); }

// What a channel call came back with, as one line: "= value", "! message | details"
// (code "record" implied; another code is shown) or "not implemented".
inline std::string outcomeOf(const std::function<QCborValue()> &call)
{
    try {
        return "= " + show(call());
    } catch (const MethodNotImplemented &) {
        return "not implemented";
    } catch (const PlatformException &e) {
        std::string line = "! ";
        if (e.code() != QLatin1String("record")) {
            line += "[" + e.code().toStdString() + "] ";
        }
        line += e.message().toStdString();
        if (!e.details().isNull() && !e.details().isUndefined()) {
            line += " | " + e.details().toString().toStdString();
        }
        return line;
    }
}

// Everything that arrived on one of a recorder's event channels, in order.
struct Received {
    QList<QCborValue> values;
    bool done = false;
};

// The capture plugin on a scripted audio system, served on the host end of a linked
// messenger pair; tests talk to it from the app end.
class CapturePluginTest : public ::testing::Test {
protected:
    CapturePluginTest()
    {
        BinaryMessenger::link(app, host);
        audio.addDevice({.objectId = 41, .uniqueId = QStringLiteral("mic-usb"), .name = QStringLiteral("USB Mic"),
                         .transport = platform::transport::usb,
                         .sampleRates = QList<platform::SampleRateRange>{{16000, 48000}}});
        audio.addDevice({.objectId = 7, .uniqueId = QStringLiteral("mic-built-in"), .name = QStringLiteral("Built-in Mic"),
                         .transport = platform::transport::builtIn});
        audio.setDefaultInput(QStringLiteral("mic-built-in"));
    }

    void SetUp() override { startPlugin(defaultRecorderBackends(audio)); }
    // Lets the cancels of the test's subscriptions reach the plugin while it is there.
    void TearDown() override { qv::test::pumpPending(); }

    void startPlugin(RecorderBackends backends)
    {
        plugin = std::make_unique<CapturioMacOsPlugin>(audio, std::move(backends));
        plugin->registerWith(host);
    }

    QCborValue call(const QString &method, const QCborValue &arguments)
    {
        MethodChannel channel(QString(kMessagesChannel), app);
        return runTask(channel.invokeMethod(method, arguments));
    }

    std::string outcome(const QString &method, const QCborValue &arguments)
    {
        return outcomeOf([&] { return call(method, arguments); });
    }

    static QCborValue idArgs(const QString &id)
    {
        QCborMap map;
        map.insert(QLatin1StringView("recorderId"), id);
        return map;
    }

    // "startStream" arguments: 16-bit PCM at `rate` Hz from the USB microphone.
    static QCborValue streamArgs(const QString &id, int rate = 16000, int channels = 1, const char *device = "mic-usb")
    {
        QCborMap map = idArgs(id).toMap();
        map.insert(QLatin1StringView("encoder"), QStringLiteral("pcm16bits"));
        map.insert(QLatin1StringView("sampleRate"), rate);
        map.insert(QLatin1StringView("numChannels"), channels);
        if (device) {
            QCborMap deviceMap;
            deviceMap.insert(QLatin1StringView("id"), QString::fromUtf8(device));
            deviceMap.insert(QLatin1StringView("label"), QStringLiteral("USB Mic"));
            map.insert(QLatin1StringView("device"), deviceMap);
        }
        return map;
    }

    // Listens on a recorder's state ("events/") or data ("eventsRecord/") channel.
    StreamSubscription listen(QLatin1StringView prefix, const QString &id, Received &into)
    {
        auto channel = std::make_shared<EventChannel>(prefix + id, app);
        _listening.push_back(channel);
        return channel->receiveBroadcastStream().listen([&into](const QCborValue &value) { into.values.append(value); }, {},
                                                        [&into] { into.done = true; });
    }

    FakeClock clock;
    platform::SimAudioSystem audio{clock};
    BinaryMessenger app;
    BinaryMessenger host;
    std::unique_ptr<CapturioMacOsPlugin> plugin;

private:
    std::vector<std::shared_ptr<EventChannel>> _listening;
};

} // namespace qv::capturio_macos::test

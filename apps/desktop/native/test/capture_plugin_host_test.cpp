#include "apps/desktop/native/generated_plugin_registrant.h"
#include "apps/desktop/native/test/native_host_fixture.h"

#include <QCborMap>

namespace qv::test {
namespace {

const QString kCapture = QStringLiteral("com.brenmarsk.capturio/messages");

QCborValue recorder(const char *id)
{
    QCborMap arguments;
    arguments.insert(QLatin1StringView("recorderId"), QString::fromUtf8(id));
    return arguments;
}

class CapturePluginHostTest : public NativeHostTest {};

// Each instance gets its own capture channel; a recorder made through one instance
// is unknown to the other.
TEST_F(CapturePluginHostTest, EveryInstanceHasItsOwnRecorders)
{
    audio.addDevice({.objectId = 1, .uniqueId = QStringLiteral("mic"), .name = QStringLiteral("Mic")});
    UiInstance &main = start(generatedPlugins(facilities()));
    UiInstance &indicator = createIndicator();
    for (UiInstance *instance : {&main, &indicator}) {
        EXPECT_TRUE(instance->hostMessenger().hasMessageHandler(kCapture)) << instance->windowId();
    }

    EXPECT_EQ(call(main, kCapture, QStringLiteral("create"), recorder("dictation")), QCborValue(nullptr));
    EXPECT_EQ(call(main, kCapture, QStringLiteral("isRecording"), recorder("dictation")), QCborValue(false));
    const auto unknown = errorOf([&] { call(indicator, kCapture, QStringLiteral("isRecording"), recorder("dictation")); });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->code, QStringLiteral("record"));
    EXPECT_EQ(unknown->message, QStringLiteral("Recorder has not yet been created or has already been disposed."));
    EXPECT_EQ(call(indicator, kCapture, QStringLiteral("hasPermission"), recorder("any")), QCborValue(true));
}

} // namespace
} // namespace qv::test

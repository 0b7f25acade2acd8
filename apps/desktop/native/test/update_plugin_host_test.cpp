#include "apps/desktop/native/generated_plugin_registrant.h"
#include "apps/desktop/native/test/native_host_fixture.h"

#include <QCborMap>

namespace qv::test {
namespace {

const QString kUpdrover = QStringLiteral("updrover");

class UpdatePluginHostTest : public NativeHostTest {};

// The update channel is served on every instance the host registers its plugins on,
// and it answers from the running program (a test binary outside any bundle).
TEST_F(UpdatePluginHostTest, EveryInstanceServesTheUpdateChannel)
{
    UiInstance &main = start(generatedPlugins(facilities()));
    UiInstance &indicator = createIndicator();
    for (UiInstance *instance : {&main, &indicator}) {
        EXPECT_TRUE(instance->hostMessenger().hasMessageHandler(kUpdrover)) << instance->windowId();
    }
    const QCborValue executable = call(main, kUpdrover, QStringLiteral("getExecutablePath"), {});
    EXPECT_EQ(executable.toString(), QCoreApplication::applicationFilePath());
    const auto refused = errorOf([&] { call(indicator, kUpdrover, QStringLiteral("queryInstallTransaction"), QCborMap{}); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, QStringLiteral("InvalidArguments"));
    EXPECT_EQ(refused->message, QStringLiteral("transactionId must be a string."));
}

} // namespace
} // namespace qv::test

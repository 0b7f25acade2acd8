// The microphone gate as the product composes it: the app's check over the native host's
// capture plugin, on the simulated desktop whose commands take the permission away.

#include "apps/desktop/features/permissions/services/microphone_permission.h"
#include "apps/desktop/features/permissions/services/permissions_service.h"
#include "apps/desktop/native/generated_plugin_registrant.h"
#include "apps/desktop/native/simulated_desktop.h"
#include "apps/desktop/native/test/native_host_fixture.h"

namespace {

using namespace qv;

class DesktopMicrophoneGate : public test::NativeHostTest {
protected:
    void SetUp() override
    {
        const NativePlatform platform = desktop.facilities(facilities());
        window = std::make_unique<MainWindow>(platform, generatedPlugins(platform));
        hostRuntime = std::make_unique<Runtime>(nullptr);
        main = &window->setUpMainInstance(*hostRuntime);
    }

    void TearDown() override
    {
        hostRuntime.reset();
        window.reset();
        NativeHostTest::TearDown();
    }

    SimulatedDesktop desktop{{kOwnPid, QStringLiteral("quorvane")}, clock};
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<Runtime> hostRuntime;
    UiInstance *main = nullptr;
};

// "revoke microphone" is what the permissions screen's check sees, so the screen stands in
// for the app instead of a dictation failing on the refused microphone.
TEST_F(DesktopMicrophoneGate, TheDesktopsRevokeAndGrantReachThePermissionsCheck)
{
    PermissionsServiceMacos service(main->appMessenger(), std::make_shared<DesktopMicrophonePermission>(main->appMessenger()),
                                    [](const QUrl &) {});
    EXPECT_TRUE(test::runTask(service.isGranted(Permission::microphone)));

    EXPECT_EQ(desktop.execute(QStringLiteral("revoke microphone")), "ok");
    EXPECT_FALSE(test::runTask(service.isGranted(Permission::microphone)));
    // Decided: no prompt to show; asking changes nothing.
    EXPECT_FALSE(test::runTask(service.canPrompt(Permission::microphone)));
    test::runTask(service.request(Permission::microphone));
    EXPECT_FALSE(test::runTask(service.isGranted(Permission::microphone)));

    EXPECT_EQ(desktop.execute(QStringLiteral("grant microphone")), "ok");
    EXPECT_TRUE(test::runTask(service.isGranted(Permission::microphone)));
}

} // namespace

#include "apps/desktop/native/test/native_host_fixture.h"

namespace {

using namespace qv;
using namespace qv::test;
using platform::ListenEventAccess;
using platform::LoginItemStatus;

const QString kPermissions = QStringLiteral("quorvane/macos_permissions");
const QString kLaunchAtStartup = QStringLiteral("quorvane/launch_at_startup");

class NativeChannelsTest : public NativeHostTest {};

TEST_F(NativeChannelsTest, PermissionMethodsAnswerTheSystemsStateAtTheMomentOfTheCall)
{
    UiInstance &main = start();
    struct Case {
        const char *method;
        bool trusted;
        ListenEventAccess access;
        bool expected;
    };
    const Case cases[] = {
        {"accessibilityStatus", false, ListenEventAccess::Granted, false},
        {"accessibilityStatus", true, ListenEventAccess::Unknown, true},
        {"requestAccessibility", false, ListenEventAccess::Granted, false},
        {"requestAccessibility", true, ListenEventAccess::Unknown, true},
        {"inputMonitoringStatus", true, ListenEventAccess::Unknown, false},
        {"inputMonitoringStatus", false, ListenEventAccess::Denied, false},
        {"inputMonitoringStatus", false, ListenEventAccess::Granted, true},
        {"requestInputMonitoring", true, ListenEventAccess::Denied, false},
        {"requestInputMonitoring", false, ListenEventAccess::Granted, true},
        {"inputMonitoringCanPrompt", false, ListenEventAccess::Unknown, true},
        {"inputMonitoringCanPrompt", false, ListenEventAccess::Granted, false},
        {"inputMonitoringCanPrompt", false, ListenEventAccess::Denied, false},
    };
    for (const Case &c : cases) {
        permissions.accessibilityTrusted = c.trusted;
        permissions.listenAccess = c.access;
        const QCborValue answer = call(main, kPermissions, QString::fromLatin1(c.method), QStringLiteral("ignored"));
        EXPECT_TRUE(answer.isBool()) << c.method;
        EXPECT_EQ(answer.toBool(), c.expected) << c.method << " trusted=" << c.trusted << " access=" << int(c.access);
    }
    EXPECT_TRUE(notImplemented([&] { call(main, kPermissions, QStringLiteral("microphoneStatus")); }));
}

TEST_F(NativeChannelsTest, AskingForPermissionsPromptsAndAnswersWhatTheUserDecided)
{
    UiInstance &main = start();
    // Granting accessibility later is seen only by a later status call.
    EXPECT_FALSE(call(main, kPermissions, QStringLiteral("requestAccessibility")).toBool());
    permissions.accessibilityTrusted = true;
    EXPECT_TRUE(call(main, kPermissions, QStringLiteral("accessibilityStatus")).toBool());
    EXPECT_EQ(permissions.accessibilityPrompts, 1);

    permissions.userAllowsListening = false;
    EXPECT_TRUE(call(main, kPermissions, QStringLiteral("inputMonitoringCanPrompt")).toBool());
    EXPECT_FALSE(call(main, kPermissions, QStringLiteral("requestInputMonitoring")).toBool());
    EXPECT_FALSE(call(main, kPermissions, QStringLiteral("inputMonitoringCanPrompt")).toBool());
    EXPECT_EQ(permissions.listenEventPrompts, 1);
}

TEST_F(NativeChannelsTest, LaunchAtStartupReadsTheLoginItemAsEnabledOnlyWhenTheSystemSaysSo)
{
    UiInstance &main = start();
    const std::pair<LoginItemStatus, bool> cases[] = {
        {LoginItemStatus::NotRegistered, false},
        {LoginItemStatus::Enabled, true},
        {LoginItemStatus::RequiresApproval, false},
        {LoginItemStatus::NotFound, false},
    };
    for (const auto &[status, expected] : cases) {
        loginItem.itemStatus = status;
        const QCborValue answer = call(main, kLaunchAtStartup, QStringLiteral("isEnabled"));
        EXPECT_TRUE(answer.isBool());
        EXPECT_EQ(answer.toBool(), expected) << int(status);
    }
}

TEST_F(NativeChannelsTest, SettingLaunchAtStartupRegistersOrUnregisters)
{
    UiInstance &main = start();
    EXPECT_TRUE(call(main, kLaunchAtStartup, QStringLiteral("setEnabled"), true).isNull());
    EXPECT_EQ(loginItem.itemStatus, LoginItemStatus::Enabled);
    EXPECT_TRUE(call(main, kLaunchAtStartup, QStringLiteral("isEnabled")).toBool());
    EXPECT_TRUE(call(main, kLaunchAtStartup, QStringLiteral("setEnabled"), false).isNull());
    EXPECT_EQ(loginItem.itemStatus, LoginItemStatus::NotRegistered);
    EXPECT_EQ(loginItem.registerCalls, 1);
    EXPECT_EQ(loginItem.unregisterCalls, 1);
}

TEST_F(NativeChannelsTest, LaunchAtStartupErrorsCarryTheirCodeTextAndNullDetails)
{
    UiInstance &main = start();
    struct Case {
        const char *name;
        bool supported;
        std::optional<QString> failure;
        const char *method;
        QCborValue arguments;
        QString code;
        QString message;
    };
    const Case cases[] = {
        {"unsupported system, isEnabled", false, std::nullopt, "isEnabled", {}, "unsupported",
         "Launch at startup requires macOS 13 or later."},
        {"unsupported system, setEnabled", false, std::nullopt, "setEnabled", true, "unsupported",
         "Launch at startup requires macOS 13 or later."},
        {"unsupported system, unknown method", false, std::nullopt, "toggle", {}, "unsupported",
         "Launch at startup requires macOS 13 or later."},
        {"no argument", true, std::nullopt, "setEnabled", {}, "invalid-arguments", "Expected a boolean value."},
        {"the text true", true, std::nullopt, "setEnabled", QStringLiteral("true"), "invalid-arguments",
         "Expected a boolean value."},
        {"the number 1", true, std::nullopt, "setEnabled", 1, "invalid-arguments", "Expected a boolean value."},
        {"registering fails", true, QStringLiteral("The autostart folder /x cannot be created."), "setEnabled", true,
         "launch-at-startup-failed", "The autostart folder /x cannot be created."},
        {"unregistering fails", true, QStringLiteral("The autostart entry /x cannot be removed: denied."), "setEnabled",
         false, "launch-at-startup-failed", "The autostart entry /x cannot be removed: denied."},
    };
    for (const Case &c : cases) {
        loginItem.supported = c.supported;
        loginItem.failure = c.failure;
        loginItem.itemStatus = LoginItemStatus::RequiresApproval;
        const auto error = errorOf([&] { call(main, kLaunchAtStartup, QString::fromLatin1(c.method), c.arguments); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->code, c.code) << c.name;
        EXPECT_EQ(error->message, c.message) << c.name;
        EXPECT_TRUE(error->details.isNull()) << c.name;
        // Nothing changed on the way.
        EXPECT_EQ(loginItem.itemStatus, LoginItemStatus::RequiresApproval) << c.name;
    }
    EXPECT_EQ(loginItem.registerCalls + loginItem.unregisterCalls, 2) << "only the two failing attempts reached the system";

    loginItem.supported = true;
    loginItem.failure.reset();
    EXPECT_TRUE(notImplemented([&] { call(main, kLaunchAtStartup, QStringLiteral("toggle")); }));
}

} // namespace

#pragma once

#include "apps/desktop/native/main_window.h"
#include "platform/audio/sim/sim_audio_system.h"
#include "platform/accessibility/sim/sim_text_application.h"
#include "platform/diagnostics/sim/recorded_diagnostic_log.h"
#include "platform/keyboard/sim/sim_keyboard.h"
#include "platform/pasteboard/sim/sim_pasteboard.h"
#include "platform/push_to_talk/command_push_to_talk_source.h"
#include "platform/login_item/sim/sim_login_item_service.h"
#include "platform/permissions/sim/sim_permission_checks.h"
#include "platform/pointer/sim/sim_pointer.h"
#include "platform/screens/sim/sim_screens.h"
#include "platform/workspace/sim/sim_workspace.h"
#include "runtime/async/fake_clock.h"
#include "runtime/channels/channel_errors.h"
#include "runtime/channels/method_channel.h"
#include "runtime/instance/runtime.h"
#include "runtime/instance/ui_instance.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <memory>

namespace qv::test {

// The native host on scripted facilities, with no app library: tests talk to its
// channels from the app's end of each instance.
class NativeHostTest : public ::testing::Test {
protected:
    static constexpr qint64 kOwnPid = 4242;

    void TearDown() override { shutDown(); }

    // What quitting does to the host: the instances go, then the window with its adapters.
    void shutDown()
    {
        _runtime.reset();
        _window.reset();
    }

    NativePlatform facilities()
    {
        std::vector<platform::PushToTalkSource *> sources{&pushToTalkCommands};
        sources.insert(sources.end(), extraSources.begin(), extraSources.end());
        return {permissions, loginItem, screens, workspace, pointer, clock, keyboard, accessibilityInUse(), pasteboard, primarySelection, log, audio,
                sources, pasteRoutes, waylandSession, keyboardDevices};
    }
    // The scripted accessibility unless a test reads over a bus.
    virtual platform::Accessibility &accessibilityInUse() { return accessibility; }

    UiInstance &start(PluginRegistrations plugins = {})
    {
        _window = std::make_unique<MainWindow>(facilities(), std::move(plugins));
        _runtime = std::make_unique<Runtime>(nullptr);
        return _window->setUpMainInstance(*_runtime);
    }

    UiInstance &createIndicator()
    {
        const int id = runTask(_runtime->createWindow(QStringLiteral("dictation-indicator")));
        return *_runtime->instance(id);
    }

    // A call from the app's end of `instance`.
    static QCborValue call(UiInstance &instance, const QString &channel, const QString &method, QCborValue arguments = {})
    {
        MethodChannel appSide(channel, instance.appMessenger());
        return runTask(appSide.invokeMethod(method, std::move(arguments)));
    }

    MainWindow &window() { return *_window; }
    Runtime &runtime() { return *_runtime; }

    platform::SimPermissionChecks permissions;
    platform::SimLoginItemService loginItem;
    platform::SimScreens screens;
    platform::SimWorkspace workspace{{kOwnPid, QStringLiteral("quorvane")}};
    platform::SimPointer pointer;
    FakeClock clock;
    platform::SimKeyboard keyboard;
    platform::SimAccessibility accessibility;
    platform::SimPasteboard pasteboard;
    platform::SimPasteboard primarySelection;
    platform::RecordedDiagnosticLog log;
    platform::SimAudioSystem audio{clock};
    platform::CommandPushToTalkSource pushToTalkCommands;
    // Sources besides the desktop's shortcut command.
    std::vector<platform::PushToTalkSource *> extraSources;
    std::vector<platform::PasteRoute *> pasteRoutes;
    bool waylandSession = false;
    KeyboardDevicesPreference *keyboardDevices = nullptr;

private:
    std::unique_ptr<MainWindow> _window;
    std::unique_ptr<Runtime> _runtime;
};

// What an error answer carried.
struct ErrorAnswer {
    QString code;
    QString message;
    QCborValue details;
};

// Runs `work`, expecting a PlatformException.
template <typename Work>
std::optional<ErrorAnswer> errorOf(Work &&work)
{
    try {
        work();
    } catch (const PlatformException &e) {
        return ErrorAnswer{e.code(), e.message(), e.details()};
    }
    return std::nullopt;
}

template <typename Work>
bool notImplemented(Work &&work)
{
    try {
        work();
    } catch (const MethodNotImplemented &) {
        return true;
    }
    return false;
}

} // namespace qv::test

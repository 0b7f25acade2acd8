// The shortcut monitor, the paste and the copy on a real X server (a private Xvfb): the
// user's keys are the server's own, injected through its test extension, and the other
// application is a separate process with a focused line edit, so the window system's
// key routing and clipboard hand-over are what is tested. The clock is a fake one that
// the test moves once the X server has done its part.

#include "apps/desktop/native/main_window.h"
#include "apps/desktop/native/test/x_test_keyboard.h"
#include "platform/accessibility/real/no_accessibility.h"
#include "platform/audio/sim/sim_audio_system.h"
#include "platform/diagnostics/sim/recorded_diagnostic_log.h"
#include "platform/keyboard/real/x11_keyboard.h"
#include "platform/login_item/sim/sim_login_item_service.h"
#include "platform/pasteboard/real/qt_pasteboard.h"
#include "platform/permissions/real/desktop_permission_checks.h"
#include "platform/pointer/sim/sim_pointer.h"
#include "platform/screens/sim/sim_screens.h"
#include "platform/workspace/sim/sim_workspace.h"
#include "runtime/async/fake_clock.h"
#include "runtime/channels/method_channel.h"
#include "runtime/instance/runtime.h"
#include "runtime/instance/ui_instance.h"
#include "testkit/testkit.h"

#include <QCborArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

using namespace qv;
using namespace std::chrono_literals;
using qv::test::pumpUntil;

// The host with the real keyboard and clipboard of the X session.
class XSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            GTEST_SKIP() << "no X server (Xvfb) to run on";
        }
        keyboard = std::make_unique<platform::X11Keyboard>(clock);
        ASSERT_TRUE(keyboard->canMonitor() && keyboard->canPost()) << "the X server lacks XInput2 or XTEST";
        ASSERT_TRUE(user.usable());
        const NativePlatform facilities{permissions, loginItem, screens, workspace, pointer, clock,
                                        *keyboard,   accessibility, pasteboard, log, audio};
        window = std::make_unique<MainWindow>(facilities, PluginRegistrations{});
        runtime = std::make_unique<Runtime>(nullptr);
        main = &window->setUpMainInstance(*runtime);
    }

    void TearDown() override
    {
        if (field.state() != QProcess::NotRunning) {
            field.closeWriteChannel();
            field.waitForFinished(5000);
        }
        runtime.reset();
        window.reset();
    }

    // Starts the other application and waits until its field has the keyboard focus.
    bool startField(const QString &text, int selectionStart, int selectionLength)
    {
        field.start(QStringLiteral(TEXT_FIELD_BINARY),
                    {text, QString::number(selectionStart), QString::number(selectionLength)});
        if (!pumpUntil([&] { return fieldOutput().contains("ready\n"); }, 10s)) {
            return false;
        }
        // Which application is in front is not the X server's to say; the session says so.
        workspace.bringToFront({field.processId(), QStringLiteral("text field")});
        return true;
    }

    QByteArray fieldOutput()
    {
        _fieldOutput += field.readAllStandardOutput();
        return _fieldOutput;
    }

    // Runs a call on the text insertion channel while the test drives the clock.
    struct Running {
        bool done = false;
        QCborValue value;
        QString errorCode;
    };
    static QCoro::Task<void> run(std::shared_ptr<MethodChannel> channel, QString method, QCborValue arguments,
                                 std::shared_ptr<Running> state)
    {
        try {
            state->value = co_await channel->invokeMethod(std::move(method), std::move(arguments));
        } catch (const PlatformException &e) {
            state->errorCode = e.code();
        }
        state->done = true;
    }
    std::shared_ptr<Running> begin(const QString &method, QCborValue arguments = {})
    {
        auto channel = std::make_shared<MethodChannel>(QStringLiteral("quorvane/text_insertion"), main->appMessenger());
        auto state = std::make_shared<Running>();
        run(channel, method, std::move(arguments), state);
        return state;
    }

    FakeClock clock;
    platform::DesktopPermissionChecks permissions;
    platform::SimLoginItemService loginItem;
    platform::SimScreens screens;
    platform::SimWorkspace workspace{{QCoreApplication::applicationPid(), QStringLiteral("quorvane")}};
    platform::SimPointer pointer;
    std::unique_ptr<platform::X11Keyboard> keyboard;
    platform::NoAccessibility accessibility;
    platform::QtPasteboard pasteboard;
    platform::RecordedDiagnosticLog log;
    platform::SimAudioSystem audio{clock};
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<Runtime> runtime;
    UiInstance *main = nullptr;
    XTestKeyboard user;
    QProcess field;

private:
    QByteArray _fieldOutput;
};

TEST_F(XSessionTest, TheCombinationTypedOnTheServersKeyboardReachesTheApp)
{
    QStringList heard;
    MethodChannel appSide(QStringLiteral("quorvane/dictation_shortcut"), main->appMessenger());
    appSide.setMethodCallHandler([&heard](MethodCall call) -> QCoro::Task<QCborValue> {
        heard.append(call.method);
        co_return QCborValue(nullptr);
    });
    qv::test::runTask(appSide.invokeMethod(QStringLiteral("setCombo"), QCborArray{QStringLiteral("Control"), QStringLiteral("A")}));
    const auto heardNow = [&](const QStringList &expected) {
        return pumpUntil([&] { return heard == expected; }, 5s);
    };

    user.press("Control_L");
    user.press("a");
    EXPECT_TRUE(heardNow({"pressed"})) << heard.join(' ').toStdString();
    user.press("b");
    EXPECT_TRUE(heardNow({"pressed", "cancelled"})) << heard.join(' ').toStdString();
    user.release("b");
    user.release("a");
    user.release("Control_L");
    // The right-hand Control serves as well, once the spoilt combination was let go.
    user.press("Control_R");
    user.press("a");
    user.release("a");
    EXPECT_TRUE(heardNow({"pressed", "cancelled", "pressed", "released"})) << heard.join(' ').toStdString();
    user.release("Control_R");

    // The host's own paste keystroke (Control and V here) is no press of a Control combination.
    qv::test::runTask(appSide.invokeMethod(QStringLiteral("setCombo"), QCborArray{QStringLiteral("Control")}));
    heard.clear();
    ASSERT_TRUE(keyboard->postKeystroke(platform::VirtualKey::v, platform::ModifierFlag::Command));
    // The user's keys come from another connection, which the server may serve first: let
    // the keystroke come back before the user types on.
    ASSERT_TRUE(pumpUntil([&] { return !keyboard->awaitsOwnEchoes(); }, 5s));
    user.press("Shift_L");
    user.release("Shift_L");
    user.press("Control_L");
    user.release("Control_L");
    EXPECT_TRUE(heardNow({"pressed", "released"})) << heard.join(' ').toStdString();
}

TEST_F(XSessionTest, APasteIsReadByTheOtherApplicationThroughTheServerAndTheClipboardComesBack)
{
    QGuiApplication::clipboard()->setText(QStringLiteral("Vortext"));
    ASSERT_TRUE(startField(QStringLiteral("Hallo Welt"), 6, 4)) << "the other application did not get the focus";

    const auto insertion = begin(QStringLiteral("insertText"), QStringLiteral("Mond"));
    ASSERT_TRUE(pumpUntil([&] { return fieldOutput().contains("text:Hallo Mond\n"); }, 10s)) << fieldOutput().toStdString();
    EXPECT_FALSE(insertion->done) << "the paste is done only after a quiet period";
    clock.advance(200ms);
    ASSERT_TRUE(pumpUntil([&] { return insertion->done; }));
    EXPECT_TRUE(insertion->value.isNull());
    EXPECT_TRUE(insertion->errorCode.isEmpty()) << insertion->errorCode.toStdString();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Vortext"));
}

TEST_F(XSessionTest, TheOtherApplicationsSelectionIsCopiedAndTheClipboardComesBack)
{
    QGuiApplication::clipboard()->setText(QStringLiteral("Vortext"));
    ASSERT_TRUE(startField(QStringLiteral("Hallo Welt"), 0, 5)) << "the other application did not get the focus";
    const qint64 before = pasteboard.changeCount();

    const auto selection = begin(QStringLiteral("selectedText"));
    // The copy reaches this process as a change of the clipboard's owner.
    ASSERT_TRUE(pumpUntil([&] { return pasteboard.changeCount() != before; }, 10s));
    clock.advance(100ms);
    ASSERT_TRUE(pumpUntil([&] { return selection->done; }));
    EXPECT_EQ(selection->value, QCborValue(QStringLiteral("Hallo")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Vortext"));
}

} // namespace

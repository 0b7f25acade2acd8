// The shortcut monitor, the paste and the copy on a real X server (a private Xvfb): the
// user's keys are the server's own, injected through its test extension, and the other
// application is a separate process with a focused line edit, so the window system's
// key routing and clipboard hand-over are what is tested. The clock is a fake one that
// the test moves once the X server has done its part.

#include "apps/desktop/native/clipboard.h"
#include "apps/desktop/native/main_window.h"
#include "apps/desktop/native/test/x_clipboard_rival.h"
#include "apps/desktop/native/test/x_test_keyboard.h"
#include "apps/desktop/native/test/x_test_pointer.h"
#include "apps/desktop/native/test/x_window_tree.h"
#include "apps/desktop/native/focused_element.h"
#include "platform/accessibility/real/atspi_accessibility.h"
#include "platform/accessibility/real/no_accessibility.h"
#include "platform/audio/sim/sim_audio_system.h"
#include "platform/diagnostics/sim/recorded_diagnostic_log.h"
#include "platform/keyboard/real/x11_keyboard.h"
#include "platform/login_item/sim/sim_login_item_service.h"
#include "platform/pasteboard/real/qt_pasteboard.h"
#include "platform/process_info/real/proc_process_info.h"
#include "platform/permissions/real/desktop_permission_checks.h"
#include "platform/pointer/sim/sim_pointer.h"
#include "platform/screens/sim/sim_screens.h"
#include "platform/workspace/real/qt_workspace.h"
#include "platform/workspace/real/x11_window_system.h"
#include "platform/workspace/sim/sim_workspace.h"
#include "runtime/async/fake_clock.h"
#include "runtime/channels/method_channel.h"
#include "runtime/instance/runtime.h"
#include "runtime/instance/ui_instance.h"
#include "testkit/testkit.h"

#include <QCborArray>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace qv;
using namespace std::chrono_literals;
using qv::test::pumpUntil;
using qv::test::pumpPending;

// The clipboard keepers running on this test's X server.
QList<qint64> clipboardKeepers()
{
    QList<qint64> found;
    const QByteArray display = "DISPLAY=" + qgetenv("DISPLAY");
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(entry)).symLinkTarget().endsWith(QLatin1String("/ClipboardKeeper"))) {
            QFile environment(QStringLiteral("/proc/%1/environ").arg(entry));
            if (environment.open(QIODevice::ReadOnly) && environment.readAll().split('\0').contains(display)) {
                found.append(entry.toLongLong());
            }
        }
    }
    return found;
}

// The host with the real keyboard and clipboard of the X session.
class XSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            QV_SKIP_MISSING() << "no X server (Xvfb) to run on";
        }
        keyboard = std::make_unique<platform::X11Keyboard>(clock);
        ASSERT_TRUE(keyboard->canMonitor() && keyboard->canPost()) << "the X server lacks XInput2 or XTEST";
        ASSERT_TRUE(user.usable());
        const NativePlatform facilities{permissions, loginItem,          screens,    workspaceInUse(), pointer, clock,
                                        *keyboard,   accessibilityInUse(), pasteboard, primarySelection, log, audio};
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
        shortcutApp.reset();
        runtime.reset();
        window.reset();
    }

    virtual platform::Accessibility &accessibilityInUse() { return accessibility; }
    virtual platform::Workspace &workspaceInUse() { return workspace; }

    // Starts the other application and waits until its field has the keyboard focus.
    bool startField(const QString &text, int selectionStart, int selectionLength, const QStringList &options = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        field.setProcessEnvironment(environment);
        field.start(QStringLiteral(TEXT_FIELD_BINARY),
                    options + QStringList{text, QString::number(selectionStart), QString::number(selectionLength)});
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

    void forgetFieldOutput() { _fieldOutput.clear(); }

    // The other application's text as it last printed it.
    QString fieldText()
    {
        const QList<QByteArray> lines = fieldOutput().split('\n');
        QString text;
        for (const QByteArray &line : lines) {
            if (line.startsWith("text:")) {
                text = QString::fromUtf8(line.mid(5));
            }
        }
        return text;
    }

    // The shortcut channel's app side: what the monitor told, once `combo` is set.
    void watchCombo(const QStringList &combo)
    {
        shortcutApp = std::make_unique<MethodChannel>(QStringLiteral("quorvane/dictation_shortcut"), main->appMessenger());
        shortcutApp->setMethodCallHandler([this](MethodCall call) -> QCoro::Task<QCborValue> {
            heard.append(call.method);
            co_return QCborValue(nullptr);
        });
        QCborArray keys;
        for (const QString &key : combo) {
            keys.append(key);
        }
        qv::test::runTask(shortcutApp->invokeMethod(QStringLiteral("setCombo"), keys));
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
    platform::QtPasteboard primarySelection{QClipboard::Selection};
    platform::RecordedDiagnosticLog log;
    platform::SimAudioSystem audio{clock};
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<Runtime> runtime;
    UiInstance *main = nullptr;
    XTestKeyboard user;
    QProcess field;
    std::unique_ptr<MethodChannel> shortcutApp;
    QStringList heard;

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

// An application busy past the copy's bound answers the copy keystroke only after the
// host gave up on it (and the user's content is in place): its copy lands on the X
// server's clipboard, and the host puts the user's content back over it.
TEST_F(XSessionTest, ACopyTheApplicationMakesAfterTheAnswerIsUndone)
{
    QGuiApplication::clipboard()->setText(QStringLiteral("Vortext"));
    ASSERT_TRUE(startField(QStringLiteral("Hallo Welt"), 0, 5, {QStringLiteral("--copy-late"), QStringLiteral("1000")}))
        << "the other application did not get the focus";

    const auto selection = begin(QStringLiteral("selectedText"));
    ASSERT_TRUE(pumpUntil([&] { return fieldOutput().contains("key:Ctrl+C\n"); }, 10s)) << fieldOutput().toStdString();
    for (auto waited = Clipboard::copyDelay; waited <= Clipboard::copyWait; waited += Clipboard::copyDelay) {
        clock.advance(Clipboard::copyDelay);
        pumpPending(10);
    }
    ASSERT_TRUE(pumpUntil([&] { return selection->done; }));
    EXPECT_TRUE(selection->value.isNull()) << "nothing was copied in time";
    EXPECT_FALSE(fieldOutput().contains("copied\n"));

    const qint64 before = pasteboard.changeCount();
    ASSERT_TRUE(pumpUntil([&] { return fieldOutput().contains("copied\n"); }, 10s)) << fieldOutput().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return pasteboard.changeCount() != before; }, 10s)) << "the late copy reached the server";
    clock.advance(Clipboard::copyDelay);
    pumpPending(10);
    EXPECT_TRUE(QGuiApplication::clipboard()->ownsClipboard()) << "the user's content is back in place";
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Vortext"));
}

// The application holding the user's clipboard is stopped (SIGSTOP) during a dictation:
// the host asks it on a connection of its own and does not read through Qt, whose read
// would hold the host's thread, its windows and its pill, until Qt's own time-out. At
// the bound the copy brings nothing and the paste fails, with no keystroke and the
// clipboard still the stopped application's, the user's content; it pastes it again once
// it goes on.
TEST_F(XSessionTest, AStoppedClipboardOwnerCostsTheCopyAndThePasteTheirBoundNotTheHostsThread)
{
    const QString content = QStringLiteral("Befund vom Montag");
    ASSERT_TRUE(startField(QStringLiteral("Hallo Welt"), 0, 5, {QStringLiteral("--clipboard"), content}))
        << "the other application did not get the focus";
    ASSERT_TRUE(pumpUntil([&] { return QGuiApplication::clipboard()->text() == content; }, 10s));
    ASSERT_EQ(::kill(pid_t(field.processId()), SIGSTOP), 0);
    struct Row {
        const char *name;
        QString method;
        QCborValue argument;
        QString errorCode;
    };
    const Row rows[] = {
        {"the selection's copy", QStringLiteral("selectedText"), {}, QString()},
        {"the text's paste", QStringLiteral("insertText"), QStringLiteral("Mond"), QStringLiteral("not-read")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto call = begin(row.method, row.argument);
        // The host's thread goes on: the test's own pumping is on it.
        pumpUntil([] { return false; }, 300ms);
        EXPECT_FALSE(call->done) << "answered before the bound";
        clock.advance(Clipboard::ownerAnswerLimit);
        ASSERT_TRUE(pumpUntil([&] { return call->done; }, 5s));
        EXPECT_EQ(call->errorCode, row.errorCode);
        if (row.errorCode.isEmpty()) {
            EXPECT_TRUE(call->value.isNull()) << "no selection";
        }
        EXPECT_FALSE(QGuiApplication::clipboard()->ownsClipboard()) << "nothing was put on the clipboard";
    }
    ASSERT_EQ(::kill(pid_t(field.processId()), SIGCONT), 0);
    EXPECT_TRUE(pumpUntil([&] { return QGuiApplication::clipboard()->text() == content; }, 10s));
    EXPECT_FALSE(fieldOutput().contains("key:Ctrl+C")) << fieldOutput().toStdString();
    EXPECT_FALSE(fieldOutput().contains("key:Ctrl+V")) << fieldOutput().toStdString();
}

// The user still holds keys of the push-to-talk combination while the host copies the
// selection and pastes the edit: the other application gets exactly Control-C and
// Control-V, the edit replaces exactly the selection, and the keys are down again after.
TEST_F(XSessionTest, ASelectionEditReplacesExactlyTheSelectionWhateverModifiersAreHeld)
{
    struct Row {
        const char *name;
        std::vector<const char *> held;
    };
    const Row rows[] = {
        {"none", {}},
        {"Shift", {"Shift_L"}},
        {"Alt", {"Alt_L"}},
        {"Super", {"Super_L"}},
        {"Control+Shift", {"Control_L", "Shift_L"}},
    };
    // The monitor watches (as it does whenever a combination is set), for none of these.
    watchCombo({QStringLiteral("Control"), QStringLiteral("Alt"), QStringLiteral("Shift"), QStringLiteral("Meta"),
                QStringLiteral("Q")});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QGuiApplication::clipboard()->setText(QStringLiteral("Vortext"));
        ASSERT_TRUE(startField(QStringLiteral("Hallo Welt, wie geht es"), 6, 4)) << "no focus";
        for (const char *key : row.held) {
            ASSERT_TRUE(user.press(key));
        }
        const qint64 before = pasteboard.changeCount();
        const auto selection = begin(QStringLiteral("selectedText"));
        ASSERT_TRUE(pumpUntil([&] { return pasteboard.changeCount() != before; }, 10s)) << fieldOutput().toStdString();
        clock.advance(100ms);
        ASSERT_TRUE(pumpUntil([&] { return selection->done; }));
        EXPECT_EQ(selection->value, QCborValue(QStringLiteral("Welt")));

        const auto insertion = begin(QStringLiteral("insertText"), QStringLiteral("Mond"));
        ASSERT_TRUE(pumpUntil([&] { return !fieldText().isEmpty(); }, 10s)) << fieldOutput().toStdString();
        clock.advance(200ms);
        ASSERT_TRUE(pumpUntil([&] { return insertion->done; }));
        EXPECT_TRUE(insertion->errorCode.isEmpty()) << insertion->errorCode.toStdString();
        EXPECT_EQ(fieldText(), QStringLiteral("Hallo Mond, wie geht es"));
        const QByteArray output = fieldOutput();
        EXPECT_TRUE(output.contains("key:Ctrl+C\n") && output.contains("key:Ctrl+V\n")) << output.toStdString();
        for (const char *key : row.held) {
            EXPECT_TRUE(user.isDown(key)) << key << " is no longer held";
        }
        for (const char *key : row.held) {
            user.release(key);
        }
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Vortext"));
        field.closeWriteChannel();
        field.waitForFinished(5000);
        forgetFieldOutput();
    }
}

// A press of the push-to-talk combination that ends as a tap sends no copy keystroke to
// the frontmost application; one held past the tap threshold does, and so does a tap
// that a second press locks, at that press.
TEST_F(XSessionTest, ATapSendsNoCopyAndAHoldOrALockDoes)
{
    watchCombo({QStringLiteral("Control"), QStringLiteral("Alt")});
    ASSERT_TRUE(startField(QStringLiteral("Hallo Welt"), 0, 5)) << "no focus";
    QStringList expected;
    const auto heardNow = [&](const char *method) {
        expected.append(QString::fromLatin1(method));
        return pumpUntil([&] { return heard == expected; }, 5s);
    };
    const auto press = [&] {
        user.press("Control_L");
        user.press("Alt_L");
        return heardNow("pressed");
    };
    const auto release = [&] {
        user.release("Alt_L");
        user.release("Control_L");
        return heardNow("released");
    };

    ASSERT_TRUE(press()) << heard.join(' ').toStdString();
    const auto tap = begin(QStringLiteral("selectedText"));
    clock.advance(100ms);
    ASSERT_TRUE(release()) << heard.join(' ').toStdString();
    // Nothing is copied while a second press could still lock the tap's dictation.
    pumpUntil([] { return false; }, 300ms);
    EXPECT_FALSE(tap->done);
    clock.advance(400ms);
    ASSERT_TRUE(pumpUntil([&] { return tap->done; }));
    EXPECT_TRUE(tap->value.isNull());
    EXPECT_EQ(fieldOutput().count("key:Ctrl+C\n"), 0) << fieldOutput().toStdString();

    ASSERT_TRUE(press()) << heard.join(' ').toStdString();
    const auto locked = begin(QStringLiteral("selectedText"));
    clock.advance(100ms);
    ASSERT_TRUE(release()) << heard.join(' ').toStdString();
    clock.advance(300ms);
    qint64 before = pasteboard.changeCount();
    ASSERT_TRUE(press()) << heard.join(' ').toStdString();
    ASSERT_TRUE(pumpUntil([&] { return pasteboard.changeCount() != before; }, 10s)) << fieldOutput().toStdString();
    clock.advance(100ms);
    ASSERT_TRUE(pumpUntil([&] { return locked->done; }));
    EXPECT_EQ(locked->value, QCborValue(QStringLiteral("Hallo")));
    ASSERT_TRUE(release()) << heard.join(' ').toStdString();
    clock.advance(1s);

    ASSERT_TRUE(press()) << heard.join(' ').toStdString();
    before = pasteboard.changeCount();
    const auto hold = begin(QStringLiteral("selectedText"));
    clock.advance(250ms);
    ASSERT_TRUE(pumpUntil([&] { return pasteboard.changeCount() != before; }, 10s)) << fieldOutput().toStdString();
    clock.advance(100ms);
    ASSERT_TRUE(pumpUntil([&] { return hold->done; }));
    EXPECT_EQ(hold->value, QCborValue(QStringLiteral("Hallo")));
    ASSERT_TRUE(release()) << heard.join(' ').toStdString();

    // Exactly two copies reached the application: the lock's and the hold's.
    EXPECT_EQ(fieldOutput().count("key:Ctrl+C\n"), 2) << fieldOutput().toStdString();
}

// An application slow on the accessibility bus: a read is answered only when the test
// says, and finds no element (so the selection would be copied).
class SlowAccessibility final : public platform::Accessibility {
public:
    std::shared_ptr<platform::AccessibilityElement> applicationElement(qint64) override { return nullptr; }
    void read(std::function<void()> read, std::function<void()> done) override
    {
        read();
        _pending.push_back(std::move(done));
    }
    bool asked() const { return !_pending.empty(); }
    void answer()
    {
        for (auto &done : std::exchange(_pending, {})) {
            done();
        }
    }

private:
    std::vector<std::function<void()>> _pending;
};

class XSlowBusTest : public XSessionTest {
protected:
    platform::Accessibility &accessibilityInUse() override { return slow; }

    SlowAccessibility slow;
};

// The selection is copied only while the user holds the push-to-talk keys: a read that
// answers after they let go sends no Control-C into the application (whose next key
// would get Control with it), also when the release has reached the server but the host
// has not read it yet.
TEST_F(XSlowBusTest, NoCopyGoesOutOnceTheUserHasLetGo)
{
    watchCombo({QStringLiteral("Control"), QStringLiteral("Alt")});
    ASSERT_TRUE(startField(QStringLiteral("Hallo Welt"), 0, 5)) << "no focus";
    struct Row {
        const char *name;
        bool hostHeardTheRelease;
    };
    const Row rows[] = {{"the host heard the release", true}, {"the release is still on its way to the host", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        heard.clear();
        user.press("Control_L");
        user.press("Alt_L");
        ASSERT_TRUE(pumpUntil([&] { return heard == QStringList{"pressed"}; }, 5s)) << heard.join(' ').toStdString();
        const auto selection = begin(QStringLiteral("selectedText"));
        ASSERT_TRUE(pumpUntil([&] { return slow.asked(); }, 5s));
        // Past the tap threshold: the copy would be allowed, but the read is not done.
        clock.advance(300ms);
        user.release("Alt_L");
        user.release("Control_L");
        if (row.hostHeardTheRelease) {
            ASSERT_TRUE(pumpUntil([&] { return heard == QStringList{"pressed", "released"}; }, 5s));
        }
        slow.answer();
        clock.advance(Clipboard::copyWait);
        ASSERT_TRUE(pumpUntil([&] { return selection->done; }));
        EXPECT_TRUE(selection->value.isNull());
        pumpUntil([] { return false; }, 300ms);
        EXPECT_EQ(fieldOutput().count("key:Ctrl+C\n"), 0) << fieldOutput().toStdString();
        EXPECT_TRUE(user.keysDown().empty());
        pumpUntil([&] { return heard.size() == 2; }, 5s);
    }
}

// The user's clipboard content outlives quorvane: after quorvane took the clipboard
// (to put the user's content back after a paste) and ended, an application started
// afterwards still pastes that content, though its first owner has gone too.
TEST_F(XSessionTest, TheClipboardContentIsStillReadableAfterQuorvaneEnds)
{
    const QString content = QStringLiteral("Befund vom Montag");
    ASSERT_TRUE(startField(QStringLiteral("Hallo"), 0, 0, {QStringLiteral("--clipboard"), content})) << "no focus";
    ASSERT_TRUE(pumpUntil([&] { return QGuiApplication::clipboard()->text() == content; }, 10s));

    QProcess quorvane;
    quorvane.start(QStringLiteral(CLIPBOARD_OWNER_BINARY));
    ASSERT_TRUE(quorvane.waitForFinished(30000));
    ASSERT_EQ(quorvane.exitCode(), 0) << quorvane.readAllStandardError().toStdString();
    ASSERT_EQ(quorvane.readAllStandardOutput(), QByteArray("owner\n"));
    field.closeWriteChannel();
    ASSERT_TRUE(field.waitForFinished(5000));

    forgetFieldOutput();
    ASSERT_TRUE(startField(QStringLiteral("Hallo"), 0, 0, {QStringLiteral("--print-clipboard")})) << "no focus";
    ASSERT_TRUE(pumpUntil([&] { return fieldOutput().contains("\nclipboard:"); }, 10s));
    EXPECT_TRUE(fieldOutput().contains("clipboard:" + content.toUtf8() + "\n")) << fieldOutput().toStdString();
    field.closeWriteChannel();
    ASSERT_TRUE(field.waitForFinished(5000));

    // The keeper gives way to the next copy and ends.
    ASSERT_EQ(clipboardKeepers().size(), 1);
    forgetFieldOutput();
    ASSERT_TRUE(startField(QStringLiteral("Hallo"), 0, 0, {QStringLiteral("--clipboard"), QStringLiteral("neu")}));
    field.closeWriteChannel();
    ASSERT_TRUE(field.waitForFinished(5000));
    EXPECT_TRUE(pumpUntil([] { return clipboardKeepers().isEmpty(); }, 10s)) << "the keeper stayed";
}

// The server accepts a new owner that gives the very time the keeper took the clipboard
// with, as an application may whose last event told of the keeper's own take-over: the
// keeper gives way to it too, rather than stay on for good.
TEST_F(XSessionTest, TheKeeperGivesWayToAnOwnerWithItsOwnTime)
{
    XClipboardRival rival;
    ASSERT_TRUE(rival.usable());
    QGuiApplication::clipboard()->setText(QStringLiteral("Befund vom Montag"));
    QProcess quorvane;
    quorvane.start(QStringLiteral(CLIPBOARD_OWNER_BINARY));
    // It reads the clipboard from this process, which answers while it waits.
    ASSERT_TRUE(pumpUntil([&] { return quorvane.state() == QProcess::NotRunning; }, 30s));
    ASSERT_EQ(quorvane.readAllStandardOutput(), QByteArray("owner\n")) << quorvane.readAllStandardError().toStdString();
    ASSERT_TRUE(pumpUntil([] { return clipboardKeepers().size() == 1; }, 10s)) << "no keeper holds the clipboard";

    const unsigned long keepersTime = rival.ownersTime();
    ASSERT_NE(keepersTime, 0UL) << "the keeper did not tell its time";
    ASSERT_TRUE(rival.take(keepersTime)) << "the server refused the time";
    EXPECT_TRUE(pumpUntil([] { return clipboardKeepers().isEmpty(); }, 10s)) << "the keeper stayed";
}

// A Qt editor under a window manager, as users have them: Qt moves the keyboard focus to
// the menu bar on an Alt pressed and released with no other key between. Whatever the user
// holds while the host pastes, the modifiers it lifts and puts back leave no such tap
// behind: the user lets go, types on, and the letter lands in the text.
TEST_F(XSessionTest, ModifiersPutBackAfterAPasteLeaveAQtEditorsFocusInItsText)
{
    WindowManager manager;
    ASSERT_EQ(manager.start(), "");

    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString document = home.filePath(QStringLiteral("notes.txt"));
    QProcess editor;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    editor.setProcessEnvironment(environment);
    editor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    editor.start(QStringLiteral("featherpad"), {document});
    ASSERT_TRUE(editor.waitForStarted()) << "featherpad is not installed (scripts/setup --tests installs it)";
    // The editor's own window, once openbox manages it: activating a window shown but not
    // yet taken by the manager can fail on a loaded machine.
    const XWindowTree server;
    QList<unsigned long> windows;
    ASSERT_TRUE(pumpUntil([&] { return !(windows = server.managedWindowsOf(editor.processId())).isEmpty(); }, 60s))
        << "featherpad's window did not come up";
    QProcess activate;
    activate.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    activate.start(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                                               QString::number(windows.first())});
    ASSERT_TRUE(activate.waitForFinished(60000) && activate.exitCode() == 0) << "featherpad's window was not activated";
    workspace.bringToFront({editor.processId(), QStringLiteral("featherpad")});
    // The monitor watches, as it does whenever a combination is set: only then are the
    // held keys put back.
    watchCombo({QStringLiteral("Control"), QStringLiteral("Meta")});

    const auto type = [this](const char *key, std::initializer_list<const char *> with = {}) {
        for (const char *modifier : with) {
            user.press(modifier);
        }
        user.press(key);
        user.release(key);
        for (auto it = std::rbegin(with); it != std::rend(with); ++it) {
            user.release(*it);
        }
    };
    // The text as the editor saves it, without the line end it adds at each save.
    const auto saved = [&document] {
        QFile file(document);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).remove(QLatin1Char('\n')) : QString();
    };
    // The editor takes keys once its text has the focus, which can come well after its
    // window is active on a loaded machine: until the text is saved, all of it is selected
    // and typed again.
    ASSERT_TRUE(qv::test::pumpUntil([&] {
        type("a", {"Control_L"});
        type("a");
        type("b");
        type("s", {"Control_L"});
        return qv::test::pumpUntil([&] { return saved() == QLatin1String("ab"); }, 5s);
    }, 90s)) << "the editor took no keys";

    struct Row {
        const char *name;
        std::vector<const char *> pressed;    // before the paste
        std::vector<const char *> letGoFirst; // still before the paste
        const char *letter;                   // typed once everything is let go
    };
    const Row rows[] = {
        {"the combination let go and Alt kept", {"Control_L", "Super_L", "Alt_L"}, {"Super_L", "Control_L"}, "x"},
        {"Alt alone", {"Alt_L"}, {}, "y"},
        {"Shift and Alt", {"Shift_L", "Alt_L"}, {}, "z"},
    };
    QString expected = QStringLiteral("ab");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QGuiApplication::clipboard()->setText(QStringLiteral("Vortext"));
        for (const char *key : row.pressed) {
            ASSERT_TRUE(user.press(key));
        }
        for (const char *key : row.letGoFirst) {
            user.release(key);
        }
        // The paste writes the clipboard, then sends its keystroke; the user lets go once
        // the keystroke has come back from the server.
        const qint64 before = pasteboard.changeCount();
        const auto insertion = begin(QStringLiteral("insertText"), QStringLiteral("Mond"));
        ASSERT_TRUE(pumpUntil([&] { return pasteboard.changeCount() != before && !keyboard->awaitsOwnEchoes(); }, 10s));
        for (const char *key : row.pressed) {
            if (user.isDown(key)) {
                user.release(key);
            }
        }
        type(row.letter);
        type("s", {"Control_L"});
        expected += QStringLiteral("Mond") + QLatin1String(row.letter);
        EXPECT_TRUE(qv::test::pumpUntil([&] { return saved() == expected; }, 20s)) << saved().toStdString();
        expected = saved();
        clock.advance(200ms);
        ASSERT_TRUE(pumpUntil([&] { return insertion->done; }));
        EXPECT_TRUE(insertion->errorCode.isEmpty()) << insertion->errorCode.toStdString();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Vortext"));
    }

    editor.terminate();
    editor.waitForFinished(10000);
    EXPECT_TRUE(manager.stop());
}

// Other applications' text read over the desktop's accessibility bus (a private one the
// test program starts, see its main).
class XAccessibleSessionTest : public XSessionTest {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            QV_SKIP_MISSING() << "no session bus with the accessibility bus launcher";
        }
        XSessionTest::SetUp();
    }

    platform::Accessibility &accessibilityInUse() override { return atspi; }

    // Waits until the other application answers on the accessibility bus with a focused element.
    bool fieldIsAccessible()
    {
        return pumpUntil([&] { return FocusedElement::current(workspace, atspi).has_value(); }, 20s);
    }

    platform::AtspiAccessibility atspi;
};

TEST_F(XAccessibleSessionTest, TheSelectionAndTheTextAroundAreReadWithoutAnyKeystroke)
{
    QGuiApplication::clipboard()->setText(QStringLiteral("Vortext"));
    ASSERT_TRUE(startField(QStringLiteral("Der Patient ist müde und blass"), 16, 4)) << "no focus";
    ASSERT_TRUE(fieldIsAccessible()) << "the application is not on the accessibility bus";
    const qint64 before = pasteboard.changeCount();

    const auto selection = begin(QStringLiteral("selectedText"));
    ASSERT_TRUE(pumpUntil([&] { return selection->done; }));
    EXPECT_EQ(selection->value, QCborValue(QStringLiteral("müde")));
    const auto around = begin(QStringLiteral("textAround"));
    ASSERT_TRUE(pumpUntil([&] { return around->done; }));
    EXPECT_EQ(around->value, QCborValue(QCborArray{QStringLiteral("Der Patient ist "), QStringLiteral(" und blass")}));
    // Where the window system does not say which application is in front, the one with
    // the active window on the bus is read.
    workspace.frontmost.reset();
    const auto unnamed = begin(QStringLiteral("selectedText"));
    ASSERT_TRUE(pumpUntil([&] { return unnamed->done; }));
    EXPECT_EQ(unnamed->value, QCborValue(QStringLiteral("müde")));

    // Nothing typed into the application, nothing on the clipboard.
    pumpUntil([] { return false; }, 300ms);
    EXPECT_FALSE(fieldOutput().contains("key:")) << fieldOutput().toStdString();
    EXPECT_EQ(pasteboard.changeCount(), before);
}

// The window system names the application in front; its process picks the application
// on the bus whose focused field is read.
TEST_F(XAccessibleSessionTest, TheWindowSystemsFrontApplicationIsTheOneReadOnTheBus)
{
    ASSERT_TRUE(startField(QStringLiteral("Der Patient ist müde und blass"), 16, 4)) << "no focus";
    ASSERT_TRUE(fieldIsAccessible()) << "the application is not on the accessibility bus";
    platform::QtWorkspace windowSystem;
    ASSERT_TRUE(pumpUntil([&] {
        const auto front = windowSystem.frontmostApplication();
        return front && front->pid == field.processId();
    }, 10s)) << "the window system does not name the field's application";
    const auto window = windowSystem.frontWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->executable, QStringLiteral(TEXT_FIELD_BINARY));
    const auto element = FocusedElement::current(windowSystem, atspi);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->selectedText(), QStringLiteral("müde"));
}

TEST_F(XAccessibleSessionTest, APasswordFieldIsRecognisedAndNotReadOut)
{
    ASSERT_TRUE(startField(QStringLiteral("geheim123"), 0, 6, {QStringLiteral("--password")})) << "no focus";
    ASSERT_TRUE(fieldIsAccessible()) << "the application is not on the accessibility bus";
    const auto application = atspi.applicationElement(field.processId());
    ASSERT_TRUE(application);
    const auto focused = application->copyAttribute(platform::AccessibilityAttribute::focusedElement());
    ASSERT_TRUE(focused);
    const auto element = std::get<std::shared_ptr<platform::AccessibilityElement>>(*focused);
    EXPECT_EQ(element->copyAttribute(platform::AccessibilityAttribute::subrole()),
              std::optional<platform::AccessibilityValue>(platform::AccessibilityRole::secureTextField()));
    EXPECT_FALSE(element->copyAttribute(platform::AccessibilityAttribute::value()));
    EXPECT_FALSE(element->copyAttribute(platform::AccessibilityAttribute::selectedText()));
    EXPECT_FALSE(element->copyAttribute(platform::AccessibilityAttribute::selectedTextRange()));
}

TEST_F(XAccessibleSessionTest, ATerminalGetsNoCopyKeystroke)
{
    ASSERT_TRUE(startField(QString(), 0, 0, {QStringLiteral("--terminal")})) << "no focus";
    ASSERT_TRUE(fieldIsAccessible()) << "the application is not on the accessibility bus";
    const auto focused = atspi.applicationElement(field.processId())->copyAttribute(platform::AccessibilityAttribute::focusedElement());
    ASSERT_TRUE(focused);
    EXPECT_EQ(std::get<std::shared_ptr<platform::AccessibilityElement>>(*focused)->copyAttribute(platform::AccessibilityAttribute::role()),
              std::optional<platform::AccessibilityValue>(platform::AccessibilityRole::terminal()));

    const auto selection = begin(QStringLiteral("selectedText"));
    ASSERT_TRUE(pumpUntil([&] { return selection->done; }));
    EXPECT_TRUE(selection->value.isNull());
    pumpUntil([] { return false; }, 300ms);
    EXPECT_FALSE(fieldOutput().contains("key:")) << fieldOutput().toStdString();
}

// What the job in the terminal fills its screen with: one word per line.
const QString kScreenWord = QStringLiteral("Befund").repeated(12);

// A real xterm under a window manager, the front application as the window system says
// it: xterm publishes nothing on the accessibility bus. The job running in it records
// every interrupt it gets and writes every byte it reads to a file.
class XTerminalTest : public XSessionTest {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            QV_SKIP_MISSING() << "no X server (Xvfb) to run on";
        }
        ASSERT_EQ(manager.start(), "");
        XSessionTest::SetUp();
    }

    void TearDown() override
    {
        if (terminal.state() != QProcess::NotRunning) {
            terminal.kill();
            terminal.waitForFinished(5000);
        }
        XSessionTest::TearDown();
        manager.stop();
    }

    platform::Workspace &workspaceInUse() override { return windowSystem; }

    // Starts xterm with the job; true once the job runs and xterm has the focus.
    bool startTerminal()
    {
        const QString job = QStringLiteral(
            "trap 'echo GOT_SIGINT >> sig.log' INT; stty -icanon -echo; "
            "for i in $(seq 1 24); do echo %1; done; "
            "touch ready; while :; do cat >> got.txt; done").arg(kScreenWord);
        terminal.setWorkingDirectory(folder.path());
        terminal.start(QStringLiteral("xterm"), {QStringLiteral("-geometry"), QStringLiteral("80x30+0+0"),
                                                  QStringLiteral("-e"), QStringLiteral("bash"), QStringLiteral("-c"), job});
        if (!terminal.waitForStarted()) {
            return false;
        }
        return pumpUntil([&] { return QFile::exists(folder.filePath(QStringLiteral("ready"))); }, 20s) && pumpUntil([&] {
                   const auto front = windowSystem.frontWindow();
                   return front && front->className == QLatin1String("XTerm") && front->application &&
                       front->application->pid == terminal.processId();
               }, 20s);
    }

    // Lets the fake time run, in steps, while the session works.
    bool passTimeUntil(const std::function<bool()> &condition)
    {
        return pumpUntil([&] {
            clock.advance(10ms);
            return condition();
        }, 10s);
    }

    QByteArray fileContents(const char *name) const
    {
        QFile file(folder.filePath(QString::fromLatin1(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Double-clicks the screen full of the word until xterm holds it as the user's current
    // selection: a click before xterm has read the job's lines selects blanks. xterm
    // counts clicks within its multi-click time (250 ms) as one sequence, which selects
    // the line, then more: a new double click comes after that time.
    bool selectScreenWord()
    {
        XTestPointer pointer;
        if (!pointer.usable()) {
            return false;
        }
        const auto held = [&] {
            const auto front = windowSystem.frontWindow();
            return front && isCurrent(*front) && QGuiApplication::clipboard()->text(QClipboard::Selection) == kScreenWord;
        };
        QElapsedTimer tried;
        tried.start();
        while (tried.elapsed() < 20000) {
            if (_sinceClicks.isValid()) {
                pumpUntil([&] { return _sinceClicks.elapsed() > 500; }, 10s);
            }
            _sinceClicks.start();
            pointer.moveTo(QPoint(200, 200));
            pointer.click();
            pointer.click();
            // (Between the clicks xterm may hold an empty selection for a moment.)
            if (pumpUntil(held, 2s)) {
                return true;
            }
        }
        return false;
    }

    // Whether the window system takes the selection for the user's current one in `window`.
    bool isCurrent(const platform::FrontWindow &window)
    {
        std::optional<bool> current;
        windowSystem.primarySelectionIsCurrent(window, [&](bool answer) { current = answer; });
        pumpUntil([&] { return current.has_value(); }, 10s);
        return current.value_or(false);
    }

    WindowManager manager;
    QProcess terminal;
    QTemporaryDir folder;
    platform::QtWorkspace windowSystem;

private:
    QElapsedTimer _sinceClicks;
};

// The case: the push-to-talk combination held over xterm. No interrupt reaches
// the job, the dictated text lands, and the user's clipboard and selection are theirs.
TEST_F(XTerminalTest, AHoldOverXtermInterruptsNothingAndTheTextLands)
{
    ASSERT_TRUE(startTerminal()) << "xterm did not start or get the focus";
    const auto front = windowSystem.frontWindow();
    EXPECT_EQ(front->instanceName, QStringLiteral("xterm"));
    EXPECT_EQ(front->application->name, QStringLiteral("xterm"));
    EXPECT_EQ(windowSystem.frontmostApplication(), front->application);
    QGuiApplication::clipboard()->setText(QStringLiteral("Vortext"));
    QGuiApplication::clipboard()->setText(QStringLiteral("Vorauswahl"), QClipboard::Selection);

    watchCombo({QStringLiteral("Control"), QStringLiteral("Meta")});
    user.press("Control_L");
    user.press("Super_L");
    ASSERT_TRUE(pumpUntil([&] { return heard == QStringList{"pressed"}; }, 5s)) << heard.join(' ').toStdString();
    const auto selection = begin(QStringLiteral("selectedText"));
    // The hold outlasts the tap threshold, and a copy would have its time.
    ASSERT_TRUE(passTimeUntil([&] { return selection->done; }));
    EXPECT_TRUE(selection->value.isNull()) << "the selection is another application's";
    user.release("Super_L");
    user.release("Control_L");

    const auto insertion = begin(QStringLiteral("insertText"), QStringLiteral("hallo welt"));
    ASSERT_TRUE(pumpUntil([&] { return fileContents("got.txt") == "hallo welt"; }, 10s))
        << "read: " << fileContents("got.txt").toHex().toStdString() << ", " << fileContents("sig.log").toStdString();
    clock.advance(200ms);
    ASSERT_TRUE(pumpUntil([&] { return insertion->done; }));
    EXPECT_TRUE(insertion->errorCode.isEmpty()) << insertion->errorCode.toStdString();
    // An interrupt sent before the text would have been recorded before the text was read.
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("sig.log")))) << "the job was interrupted";
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Vortext"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), QStringLiteral("Vorauswahl"));
}

// What is selected in xterm is its X selection: read without any keystroke.
TEST_F(XTerminalTest, WhatIsSelectedInXtermIsReadFromItsSelectionWithoutAKeystroke)
{
    ASSERT_TRUE(startTerminal()) << "xterm did not start or get the focus";
    ASSERT_TRUE(selectScreenWord()) << "xterm did not take the selection";

    const auto selection = begin(QStringLiteral("selectedText"));
    ASSERT_TRUE(passTimeUntil([&] { return selection->done; }));
    EXPECT_EQ(selection->value, QCborValue(kScreenWord));
    // Whatever reached the job before this text was read before it.
    const auto insertion = begin(QStringLiteral("insertText"), QStringLiteral("ok"));
    ASSERT_TRUE(pumpUntil([&] { return fileContents("got.txt") == "ok"; }, 10s)) << fileContents("got.txt").toStdString();
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("sig.log")))) << "the job was interrupted";
    clock.advance(200ms);
    ASSERT_TRUE(pumpUntil([&] { return insertion->done; }));
    // The user's selection is back: the same text, now held by quorvane.
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), kScreenWord);
}

// A selection counts while the user has not moved on from it: after a key typed into the
// terminal it is no longer theirs, though xterm goes on holding it; a new one is.
TEST_F(XTerminalTest, ASelectionTheUserTypedAfterIsNoLongerTheirs)
{
    ASSERT_TRUE(startTerminal()) << "xterm did not start or get the focus";
    const auto selected = [&] {
        const auto selection = begin(QStringLiteral("selectedText"));
        passTimeUntil([&] { return selection->done; });
        return selection->value;
    };
    ASSERT_TRUE(selectScreenWord()) << "xterm did not take the selection";
    EXPECT_EQ(selected(), QCborValue(kScreenWord));

    user.press("x");
    user.release("x");
    ASSERT_TRUE(pumpUntil([&] { return fileContents("got.txt") == "x"; }, 10s)) << "the job read nothing";
    EXPECT_TRUE(pumpUntil([&] {
        const auto front = windowSystem.frontWindow();
        return front && !isCurrent(*front);
    }, 10s));
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), kScreenWord) << "xterm no longer holds it";
    EXPECT_TRUE(selected().isNull());

    // The user selects something elsewhere, then in the terminal again (xterm keeps the
    // time it took its selection at while it holds it).
    QGuiApplication::clipboard()->setText(QStringLiteral("elsewhere"), QClipboard::Selection);
    ASSERT_TRUE(selectScreenWord()) << "xterm did not take the new selection";
    EXPECT_EQ(selected(), QCborValue(kScreenWord));
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("sig.log")))) << "the job was interrupted";
}

int gOtherConnectionErrors = 0;

int countOtherConnectionErrors(Display *, XErrorEvent *)
{
    ++gOtherConnectionErrors;
    return 0;
}

// The front-window reader keeps its own connection's errors quiet and hands every other
// connection's to the handler it found, however often readers come and go.
TEST(X11WindowSystemErrors, AnotherConnectionsErrorReachesItsOwnHandlerAfterReadersCameAndWent)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        QV_SKIP_MISSING() << "no X server (Xvfb) to run on";
    }
    const XErrorHandler before = XSetErrorHandler(countOtherConnectionErrors);
    const platform::ProcProcessInfo processes;
    {
        platform::X11WindowSystem first(processes);
        ASSERT_TRUE(first.usable());
    }
    platform::X11WindowSystem second(processes);
    ASSERT_TRUE(second.usable());

    Display *other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    gOtherConnectionErrors = 0;
    // A window that does not exist: the server answers BadWindow.
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char *data = nullptr;
    XGetWindowProperty(other, Window(0x1fffffe), XA_WM_NAME, 0, 1, False, AnyPropertyType, &type, &format, &count,
                       &remaining, &data);
    if (data) {
        XFree(data);
    }
    XSync(other, False);
    EXPECT_EQ(gOtherConnectionErrors, 1);
    XCloseDisplay(other);
    XSetErrorHandler(before);
}

} // namespace

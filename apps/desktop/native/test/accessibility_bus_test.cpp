// Other applications read over a real accessibility bus (a private dbus-daemon) as the
// program reads them: the host's text insertion channel over AT-SPI, with a registry and
// applications (processes of their own) that stand in for a desktop's, this process
// playing quorvane.

#include "apps/desktop/native/clipboard.h"
#include "apps/desktop/native/push_to_talk_hold.h"
#include "apps/desktop/native/test/fake_accessible_desktop.h"
#include "apps/desktop/native/test/native_host_fixture.h"
#include "apps/desktop/native/test/x_session.h"
#include "platform/accessibility/real/atspi_accessibility.h"
#include "testkit/strict.h"

#include <QCborArray>
#include <QDBusConnection>
#include <QProcess>

#include <cstdlib>

namespace {

using namespace qv;
using namespace qv::test;
using namespace std::chrono_literals;
using platform::SimKey;

struct RunningCall {
    bool done = false;
    QCborValue value;
};

QCoro::Task<void> runCall(std::shared_ptr<MethodChannel> channel, QString method, std::shared_ptr<RunningCall> state)
{
    state->value = co_await channel->invokeMethod(std::move(method));
    state->done = true;
}

// Another application on the bus, a process of its own.
class OtherApplication {
public:
    OtherApplication(const std::string &bus, const QStringList &arguments)
    {
        _process.start(QStringLiteral(FAKE_ACCESSIBLE_APPLICATION), QStringList{QString::fromStdString(bus)} + arguments);
        pumpUntil([&] { return said("name "); });
        const qsizetype start = _output.indexOf("name ") + 5;
        name = QString::fromUtf8(_output.mid(start, _output.indexOf('\n', start) - start));
    }
    ~OtherApplication()
    {
        _process.kill();
        _process.waitForFinished();
    }

    bool said(const QByteArray &text)
    {
        _output += _process.readAllStandardOutput();
        return _output.contains(text);
    }
    bool running() const { return _process.state() == QProcess::Running; }
    qint64 pid() const { return _process.processId(); }
    // What the application was asked for, as "<path> <member>" lines.
    QByteArray asked()
    {
        said({});
        return _output;
    }
    // A line on the application's input ("focus <element>").
    void tell(const QByteArray &line) { _process.write(line + '\n'); }
    // As a process that hangs ends: the bus answers its callers' waits with an error.
    void end()
    {
        _process.kill();
        _process.waitForFinished();
    }

    QString name;

private:
    QProcess _process;
    QByteArray _output;
};

class AccessibilityBusTest : public NativeHostTest {
protected:
    void SetUp() override
    {
        if (bus.address().empty()) {
            QV_SKIP_MISSING() << "no dbus-daemon to run a private bus";
        }
        ::setenv("AT_SPI_BUS_ADDRESS", bus.address().c_str(), 1);
        permissions.accessibilityTrusted = true;
        permissions.listenAccess = platform::ListenEventAccess::Granted;
    }

    void TearDown() override
    {
        NativeHostTest::TearDown();
        atspi.reset();
        for (const QString &name : std::exchange(connections, {})) {
            QDBusConnection::disconnectFromBus(name);
        }
        ::unsetenv("AT_SPI_BUS_ADDRESS");
    }

    platform::Accessibility &accessibilityInUse() override { return *atspi; }

    // A connection of this process to the bus.
    QDBusConnection connect(const QString &name)
    {
        connections << name;
        return QDBusConnection::connectToBus(QString::fromStdString(bus.address()), name);
    }

    // The host reading over the bus, each read under `deadline`.
    UiInstance &startHost(std::chrono::milliseconds deadline = platform::AtspiAccessibility::readDeadline)
    {
        atspi = std::make_unique<platform::AtspiAccessibility>(deadline);
        UiInstance &main = start();
        shortcut = std::make_unique<MethodChannel>(QStringLiteral("quorvane/dictation_shortcut"), main.appMessenger());
        shortcut->setMethodCallHandler([this](MethodCall call) -> QCoro::Task<QCborValue> {
            heard << call.method;
            co_return QCborValue(nullptr);
        });
        call(main, QStringLiteral("quorvane/dictation_shortcut"), QStringLiteral("setCombo"),
             QCborArray{QStringLiteral("Control")});
        return main;
    }

    static std::shared_ptr<RunningCall> begin(UiInstance &main, const QString &method)
    {
        auto channel = std::make_shared<MethodChannel>(QStringLiteral("quorvane/text_insertion"), main.appMessenger());
        auto state = std::make_shared<RunningCall>();
        runCall(channel, method, state);
        return state;
    }

    BusDaemon bus;
    QStringList connections;
    std::unique_ptr<platform::AtspiAccessibility> atspi;
    std::unique_ptr<MethodChannel> shortcut;
    QStringList heard;
};

TEST_F(AccessibilityBusTest, QuorvanesOwnApplicationIsNeverAskedWhateverTheRegistryLists)
{
    // quorvane's windows as its toolkit publishes them, on a connection of this process,
    // listed first; the other application has its field focused too.
    QDBusConnection toolkit = connect(QStringLiteral("toolkit"));
    FakeAccessibleApplication own(toolkit, {QStringLiteral("quorvane's own text"), 0, 9});
    OtherApplication editor(bus.address(), {QStringLiteral("field"), QStringLiteral("Der Patient ist müde"),
                                            QStringLiteral("16"), QStringLiteral("20")});
    ASSERT_FALSE(editor.name.isEmpty());
    OtherApplication registry(bus.address(), {QStringLiteral("registry"), toolkit.baseService(), editor.name});
    UiInstance &main = startHost();

    const struct {
        const char *name;
        std::optional<platform::RunningApplication> frontmost;
    } cases[] = {
        {"the window system names no application", std::nullopt},
        {"the window system names the editor", platform::RunningApplication{editor.pid(), QStringLiteral("editor")}},
    };
    for (const auto &c : cases) {
        workspace.frontmost = c.frontmost;
        const auto selection = begin(main, QStringLiteral("selectedText"));
        const auto around = begin(main, QStringLiteral("textAround"));
        ASSERT_TRUE(pumpUntil([&] { return selection->done && around->done; })) << c.name;
        EXPECT_EQ(selection->value, QCborValue(QStringLiteral("müde"))) << c.name;
        EXPECT_EQ(around->value, QCborValue(QCborArray{QStringLiteral("Der Patient ist "), QString()})) << c.name;
    }
    // Nor when the window system says quorvane is in front and something asks for it.
    const auto element = atspi->applicationElement(QCoreApplication::applicationPid());
    EXPECT_FALSE(element);

    // This process's event loop was free to answer all along: nothing asked it.
    EXPECT_EQ(own.asked, QStringList{});
    EXPECT_TRUE(keyboard.posted.empty()) << "no copy keystroke";
}

TEST_F(AccessibilityBusTest, AnApplicationThatHangsHoldsUpNeitherTheKeysNorATapsDecision)
{
    OtherApplication hung(bus.address(), {QStringLiteral("silent")});
    OtherApplication registry(bus.address(), {QStringLiteral("registry"), hung.name});
    // A deadline so far off that only the application's end finishes the read.
    UiInstance &main = startHost(1h);
    workspace.frontmost.reset();
    const qint64 clipboard = pasteboard.changeCount();

    keyboard.press(SimKey::control());
    ASSERT_TRUE(pumpUntil([&] { return heard == QStringList{"pressed"}; }));
    const auto selection = begin(main, QStringLiteral("selectedText"));
    const auto around = begin(main, QStringLiteral("textAround"));
    ASSERT_TRUE(pumpUntil([&] { return hung.said("asked "); })) << "the read reached the hung application";

    // A tap: let go before the hold threshold, while the read still waits.
    keyboard.release(SimKey::control());
    ASSERT_TRUE(pumpUntil([&] { return heard == QStringList{"pressed", "released"}; }));
    EXPECT_FALSE(selection->done);
    EXPECT_FALSE(around->done);

    // The read ends with nothing found; the tap's selection is not copied once no second
    // press has locked it.
    hung.end();
    ASSERT_TRUE(pumpUntil([&] { return around->done; }));
    clock.advance(PushToTalkHold::lockWindow);
    ASSERT_TRUE(pumpUntil([&] { return selection->done; }));
    clock.advance(1s);
    pumpPending(10);
    EXPECT_TRUE(selection->value.isNull());
    EXPECT_TRUE(around->value.isNull());
    EXPECT_TRUE(keyboard.posted.empty()) << "no copy keystroke for a tap";
    EXPECT_EQ(pasteboard.changeCount(), clipboard);
}

TEST_F(AccessibilityBusTest, EveryCallOfOneReadKeepsItsOneDeadline)
{
    OtherApplication first(bus.address(), {QStringLiteral("silent")});
    OtherApplication second(bus.address(), {QStringLiteral("silent")});
    OtherApplication registry(bus.address(), {QStringLiteral("registry"), first.name, second.name});
    // Shorter than one call may wait: once the first application has used it up, the
    // walk does not go on to the next.
    UiInstance &main = startHost(platform::AtspiAccessibility::callLimit / 4);
    workspace.frontmost.reset();

    const auto selection = begin(main, QStringLiteral("selectedText"));
    const auto around = begin(main, QStringLiteral("textAround"));
    ASSERT_TRUE(pumpUntil([&] { return around->done && !keyboard.posted.empty(); }));
    EXPECT_TRUE(around->value.isNull());
    // Accessibility gave nothing: the selection is copied, as without a bus.
    clock.advance(Clipboard::copyWait);
    ASSERT_TRUE(pumpUntil([&] { return selection->done; }));
    EXPECT_TRUE(selection->value.isNull());

    EXPECT_TRUE(first.running() && second.running()) << "neither application ever answered";
    EXPECT_FALSE(second.said("asked ")) << "nothing was asked past the deadline";
}

const QByteArray kElements = "/org/a11y/atspi/accessible/";

// Toolkits mark the containers around the focused field focused too (a Qt editor's
// filler, its tab bar's current tab): the field itself is read, not a container without
// text, so that no copy goes out (an editor copies its current line when nothing is
// selected).
TEST_F(AccessibilityBusTest, TheFocusedElementIsTheDeepestFocusedOneWithText)
{
    OtherApplication editor(bus.address(), {QStringLiteral("filler"), QStringLiteral("Der Patient ist müde"),
                                            QStringLiteral("16"), QStringLiteral("16")});
    OtherApplication registry(bus.address(), {QStringLiteral("registry"), editor.name});
    UiInstance &main = startHost();
    workspace.frontmost = platform::RunningApplication{editor.pid(), QStringLiteral("kwrite")};

    const auto selection = begin(main, QStringLiteral("selectedText"));
    const auto around = begin(main, QStringLiteral("textAround"));
    ASSERT_TRUE(pumpUntil([&] { return selection->done && around->done; }));
    // Only a caret: no selection, and nothing copied.
    EXPECT_TRUE(selection->value.isNull());
    EXPECT_EQ(around->value, QCborValue(QCborArray{QStringLiteral("Der Patient ist "), QStringLiteral("müde")}));
    EXPECT_TRUE(keyboard.posted.empty()) << "no copy keystroke";
    for (const char *container : {"editor", "inner", "tab"}) {
        EXPECT_FALSE(editor.asked().contains(kElements + container + " GetText")) << container;
    }
}

// A focused element without text does not end the search for the one with text: the
// current cell of a side panel's list that the toolkit reports focused, announced or
// not, while the editor beside it has the keyboard (Kate); nor does a container that is
// visible but not yet showing hide the editor below it (GTK 4). Taking either for the
// focus would send a copy keystroke, and KDE's editor moves its caret on a copy.
TEST_F(AccessibilityBusTest, TheFocusedElementWithTextIsFoundPastFocusedElementsWithoutTextAndUnshownContainers)
{
    const struct {
        const char *name;
        const char *layout;
        const char *announced; // the element that announces it took the focus, if any
        int selectionStart;
        int selectionEnd;
        QCborValue selection;
    } cases[] = {
        {"a side panel's cell announced, a caret in the editor", "side-panel", "cell", 16, 16, QCborValue(nullptr)},
        {"a side panel's cell announced, a word selected", "side-panel", "cell", 16, 20, QCborValue(QStringLiteral("müde"))},
        {"a side panel's cell focused, nothing announced", "side-panel", nullptr, 16, 20, QCborValue(QStringLiteral("müde"))},
        {"below a container not yet showing, a caret", "unshown-container", nullptr, 16, 16, QCborValue(nullptr)},
        {"below a container not yet showing, a word selected", "unshown-container", nullptr, 16, 20,
         QCborValue(QStringLiteral("müde"))},
    };
    std::vector<std::unique_ptr<OtherApplication>> editors;
    QStringList listed{QStringLiteral("registry")};
    for (const auto &c : cases) {
        editors.push_back(std::make_unique<OtherApplication>(
            bus.address(), QStringList{QString::fromLatin1(c.layout), QStringLiteral("Der Patient ist müde"),
                                       QString::number(c.selectionStart), QString::number(c.selectionEnd)}));
        listed << editors.back()->name;
    }
    OtherApplication registry(bus.address(), listed);
    UiInstance &main = startHost();
    ASSERT_TRUE(pumpUntil([&] { return registry.said("asked RegisterEvent object:state-changed:focused"); }));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        OtherApplication &editor = *editors[i];
        workspace.frontmost = platform::RunningApplication{editor.pid(), QStringLiteral("kate")};
        if (c.announced) {
            // Heard by the reads once a read has asked the editor something after it.
            editor.tell(QByteArray("focus ") + c.announced);
            ASSERT_TRUE(pumpUntil([&] { return editor.said("announced "); })) << c.name;
            const qsizetype announced = editor.asked().indexOf("announced ");
            const auto around = begin(main, QStringLiteral("textAround"));
            ASSERT_TRUE(pumpUntil([&] { return around->done; })) << c.name;
            ASSERT_TRUE(editor.asked().indexOf("asked ", announced) >= 0) << c.name;
        }

        const auto selection = begin(main, QStringLiteral("selectedText"));
        const auto around = begin(main, QStringLiteral("textAround"));
        ASSERT_TRUE(pumpUntil([&] { return selection->done && around->done; })) << c.name;
        EXPECT_EQ(selection->value, c.selection) << c.name;
        EXPECT_EQ(around->value, QCborValue(QCborArray{QStringLiteral("Der Patient ist "),
                                                       c.selectionEnd > 16 ? QString() : QStringLiteral("müde")}))
            << c.name;
        EXPECT_TRUE(keyboard.posted.empty()) << c.name << ": no copy keystroke";
    }
}

// What a word processor's document (see FakeAccessibleApplication) was asked shows that
// neither its unfocused paragraphs nor the menu bar's closed menus were walked.
void expectOnlyTheFocusedParagraphEntered(OtherApplication &writer)
{
    const QByteArray asked = writer.asked();
    for (const char *other : {"paragraph0", "paragraph2"}) {
        EXPECT_FALSE(asked.contains(kElements + other + " GetChildren")) << other;
    }
    EXPECT_FALSE(asked.contains("-item")) << "a closed menu's items were asked";
}

// A word processor's document text makes its paragraphs on demand and says so: it is
// entered through its focused paragraph. The menu bar's closed menus, hundreds of items
// in a real one, are not walked either.
TEST_F(AccessibilityBusTest, ADocumentThatManagesItsDescendantsIsEnteredThroughItsFocusedParagraph)
{
    OtherApplication writer(bus.address(), {QStringLiteral("document"), QStringLiteral("Der Patient ist müde"),
                                            QStringLiteral("16"), QStringLiteral("20")});
    OtherApplication registry(bus.address(), {QStringLiteral("registry"), writer.name});
    UiInstance &main = startHost();
    workspace.frontmost = platform::RunningApplication{writer.pid(), QStringLiteral("soffice")};

    const auto selection = begin(main, QStringLiteral("selectedText"));
    const auto around = begin(main, QStringLiteral("textAround"));
    ASSERT_TRUE(pumpUntil([&] { return selection->done && around->done; }));
    EXPECT_EQ(selection->value, QCborValue(QStringLiteral("müde")));
    EXPECT_EQ(around->value, QCborValue(QCborArray{QStringLiteral("Der Patient ist "), QString()}));
    EXPECT_TRUE(keyboard.posted.empty()) << "no copy keystroke";
    expectOnlyTheFocusedParagraphEntered(writer);
}

// A document too large to list its paragraphs is never listed: its focused paragraph is
// the one that announced it took the focus.
TEST_F(AccessibilityBusTest, ADocumentTooLargeToListIsEnteredThroughTheParagraphThatAnnouncedTheFocus)
{
    OtherApplication writer(bus.address(), {QStringLiteral("large-document"), QStringLiteral("Der Patient ist müde"),
                                            QStringLiteral("16"), QStringLiteral("20")});
    OtherApplication registry(bus.address(), {QStringLiteral("registry"), writer.name});
    UiInstance &main = startHost();
    workspace.frontmost = platform::RunningApplication{writer.pid(), QStringLiteral("soffice")};
    const auto readAround = [&] {
        const auto around = begin(main, QStringLiteral("textAround"));
        pumpUntil([&] { return around->done; });
        return around->value;
    };

    // Nothing announced yet: the paragraph is not found.
    EXPECT_TRUE(readAround().isNull());
    // quorvane listens for the announcements; the paragraph makes one.
    ASSERT_TRUE(pumpUntil([&] { return registry.said("asked RegisterEvent object:state-changed:focused"); }));
    writer.tell("focus paragraph1");
    const QCborValue expected(QCborArray{QStringLiteral("Der Patient ist "), QString()});
    ASSERT_TRUE(pumpUntil([&] { return readAround() == expected; })) << writer.asked().toStdString();
    const auto selection = begin(main, QStringLiteral("selectedText"));
    ASSERT_TRUE(pumpUntil([&] { return selection->done; }));
    EXPECT_EQ(selection->value, QCborValue(QStringLiteral("müde")));
    EXPECT_TRUE(keyboard.posted.empty()) << "no copy keystroke";

    EXPECT_FALSE(writer.asked().contains(kElements + "document GetChildren"));
    expectOnlyTheFocusedParagraphEntered(writer);
}

} // namespace

namespace {

// On a Wayland desktop where nothing sees the combination in native windows, the first
// time each application's native window takes the focus the app is told, once; an X
// window with the focus is seen by X's keys, and tells nothing.
TEST_F(AccessibilityBusTest, ANativeWindowTakingTheFocusWhereNothingSeesTheKeysIsToldOncePerApplication)
{
    OtherApplication first(bus.address(), {QStringLiteral("field"), QStringLiteral("Befund"), QStringLiteral("0"),
                                           QStringLiteral("0")});
    OtherApplication second(bus.address(), {QStringLiteral("field"), QStringLiteral("Brief"), QStringLiteral("0"),
                                            QStringLiteral("0")});
    OtherApplication registry(bus.address(), {QStringLiteral("registry"), first.name, second.name});
    waylandSession = true;
    startHost();
    ASSERT_TRUE(pumpUntil([&] { return registry.said("asked RegisterEvent object:state-changed:focused"); }));
    // Setting the combination said it once already.
    ASSERT_TRUE(pumpUntil([&] { return heard.contains(QStringLiteral("unseen")); }));
    heard.clear();

    // The host heard the focus (as this test does), then its window settled.
    QList<qint64> focused;
    const StreamSubscription watch = atspi->focusedApplications()->listen([&](const qint64 &pid) { focused << pid; });
    const auto focus = [&](OtherApplication &application, std::optional<platform::FrontWindow> xWindow) {
        workspace.window = std::move(xWindow);
        focused.clear();
        application.tell("focus field");
        ASSERT_TRUE(pumpUntil([&] { return focused.contains(application.pid()); }));
        clock.advance(MainWindow::kFocusSettle);
        pumpPending();
    };
    const auto told = [&] { return heard.count(QStringLiteral("unseen")); };

    focus(second, platform::FrontWindow{0x400001, QStringLiteral("xterm"), QStringLiteral("XTerm"), std::nullopt, {}});
    EXPECT_EQ(told(), 0) << "an X window";
    focus(first, std::nullopt);
    EXPECT_EQ(told(), 1);
    focus(first, std::nullopt);
    EXPECT_EQ(told(), 1) << "once per application";
    focus(second, std::nullopt);
    EXPECT_EQ(told(), 2);
    EXPECT_TRUE(log.lines.join(u'\n').contains(QStringLiteral("[quorvane] Shortcut: a Wayland window of process %1 has "
                                                               "the focus and nothing sees the combination there")
                                                   .arg(second.pid())));
}

} // namespace

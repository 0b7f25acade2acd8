/*
 * Plays both ends of the dictation shortcut's channel: a simulated keyboard and push-to-talk
 * commands go in, and the method names sent to the app (pressed, released, cancelled) come out. A
 * test starts the app, sets a combination with setCombo, moves keys with type and compares what
 * heard takes from the shared list. Permissions and monitors are looked at when a combination is
 * set, so they have to be changed before setCombo. The cases of a table share one running app, so
 * each has to let go of whatever it pressed.
 */
#include "apps/desktop/native/test/native_host_fixture.h"

#include <QCborArray>
#include <QStringList>

namespace {

using namespace qv;
using namespace qv::test;
using platform::ListenEventAccess;
using platform::SimKey;

const QString kShortcut = QStringLiteral("quorvane/dictation_shortcut");

class ShortcutChannelTest : public NativeHostTest {
protected:
    UiInstance &startListening()
    {
        permissions.accessibilityTrusted = true;
        permissions.listenAccess = ListenEventAccess::Granted;
        UiInstance &main = start();
        // Kept in a member so that the handler is still there after this returns. The member is
        // declared after received and so is destroyed before the list its handler writes to.
        _appSide = std::make_unique<MethodChannel>(kShortcut, main.appMessenger());
        _appSide->setMethodCallHandler([this](MethodCall call) -> QCoro::Task<QCborValue> {
            received.append(call.method);
            co_return QCborValue(nullptr);
        });
        return main;
    }

    void setCombo(UiInstance &main, const QStringList &names)
    {
        QCborArray list;
        for (const QString &name : names) {
            list.append(name);
        }
        // Null says that the call was taken, not that anything listens now: the answer is the same
        // when permissions are missing or the monitors are refused, and then only the log tells.
        EXPECT_TRUE(call(main, kShortcut, QStringLiteral("setCombo"), list).isNull());
    }

    // Steps: "+key" presses (again: its auto-repeat), "-key" releases; keys by name.
    void type(const QStringList &steps)
    {
        for (const QString &step : steps) {
            // Only the first character is the sign, so "-control-right" releases the key named
            // "control-right".
            const auto key = SimKey::named(step.mid(1));
            // An unknown name ends type but not the test that called it: the steps left are not
            // played, and the caller goes on to its own checks.
            ASSERT_TRUE(key) << step.toStdString();
            if (step.startsWith(QLatin1Char('+'))) {
                keyboard.press(*key);
            } else {
                keyboard.release(*key);
            }
        }
    }

    // What the app heard since the last look, once every message has arrived, e.g. "pressed released".
    std::string heard()
    {
        pumpPending(10);
        // Taking the list leaves an empty one behind, so each look covers only what came since the
        // last, and "" means that no message came.
        return std::exchange(received, {}).join(QLatin1Char(' ')).toStdString();
    }

    QStringList received;

private:
    std::unique_ptr<MethodChannel> _appSide;
};

TEST_F(ShortcutChannelTest, TheCombinationIsPressedReleasedAndCancelledAsTheKeysGo)
{
    UiInstance &main = startListening();
    struct Case {
        const char *name;
        QStringList combo;
        QStringList steps;
        QStringList expected;
    };
    const QStringList pressedReleased{"pressed", "released"};
    // A combination with a character is pressed only when the character goes down after its
    // modifiers, and auto-repeat adds nothing. Another key then cancels it, and it stays dead
    // until the modifier has been let go: with Control and A, "+control +a +b" gives pressed and
    // cancelled, a second "+a" with control still down gives nothing, but after "-control
    // +control" the next "+a" is a new press. A combination of modifiers alone is not disturbed by
    // other keys.
    const Case cases[] = {
        {"fn alone", {"Fn"}, {"+fn", "-fn"}, pressedReleased},
        {"fn with another key between", {"Fn"}, {"+fn", "+x", "-x", "-fn"}, pressedReleased},
        {"fn with shift pressed meanwhile", {"Fn"}, {"+fn", "+shift", "-shift", "-fn"}, pressedReleased},
        {"fn with shift held before", {"Fn"}, {"+shift", "+fn", "-fn", "-shift"}, pressedReleased},
        {"empty combination", {}, {"+fn", "+control", "+a", "-a", "-control", "-fn"}, {}},
        {"modifiers in either order", {"Control", "Shift"}, {"+shift", "+control", "-shift", "-control"}, pressedReleased},
        {"right-hand modifier", {"Control"}, {"+control-right", "-control-right"}, pressedReleased},
        {"left and right of one modifier", {"Control"}, {"+control", "+control-right", "-control", "-control-right"},
         pressedReleased},
        {"modifiers then character", {"Control", "Shift", "A"}, {"+control", "+shift", "+a", "+a", "+a", "-shift", "-a", "-control"},
         pressedReleased},
        {"character let go first", {"Control", "Shift", "A"}, {"+control", "+shift", "+a", "-a", "-shift", "-control"},
         pressedReleased},
        {"character before the modifiers", {"Control", "A"}, {"+a", "+control", "-control", "-a"}, {}},
        {"character pressed again after letting it go", {"Control", "A"}, {"+control", "+a", "-a", "+a", "-control", "-a"},
         {"pressed", "released", "pressed", "released"}},
        {"another key spoils it", {"Control", "A"}, {"+control", "+a", "+b", "-b", "-a", "+a", "-a", "-control"}, {"pressed", "cancelled"}},
        {"held again after letting the modifier go", {"Control", "A"},
         {"+control", "+a", "+b", "-b", "-a", "-control", "+control", "+a", "-a", "-control"},
         {"pressed", "cancelled", "pressed", "released"}},
        {"spoilt, then the modifier let go with the character still held", {"Control", "A"},
         {"+control", "+a", "+b", "-control", "-b", "-a"}, {"pressed", "cancelled"}},
        {"another key while not held", {"Control", "A"}, {"+control", "+b", "-b", "+a", "-a", "-control"}, pressedReleased},
        {"typing while a modifier-only combination is held", {"Control"}, {"+control", "+b", "-b", "-control"},
         pressedReleased},
        {"digit", {"Meta", "1"}, {"+meta", "+1", "-1", "-meta"}, pressedReleased},
        {"space", {"Alt", " "}, {"+alt", "+space", "-space", "-alt"}, pressedReleased},
        {"names in any case", {"CONTROL", "a"}, {"+control", "+a", "-a", "-control"}, pressedReleased},
        {"tab by its name never counts as held", {"Control", "Tab"}, {"+control", "+tab", "-tab", "-control"}, {}},
        {"a key the app has no label for never counts", {"Control", ""}, {"+control", "+f1", "-f1", "-control"}, {}},
        {"character alone", {"A"}, {"+a", "+b", "-b", "-a"}, {"pressed", "cancelled"}},
    };
    for (const Case &c : cases) {
        // All cases run in the same app, so this also replaces the combination of the case before.
        // That one must no longer be held, or its release would be heard as part of this case.
        setCombo(main, c.combo);
        type(c.steps);
        EXPECT_EQ(heard(), c.expected.join(QLatin1Char(' ')).toStdString()) << c.name;
        // A modifier left down would count towards the combinations of the cases that follow and
        // make them fail for a reason of this one.
        EXPECT_EQ(keyboard.flags(), platform::ModifierFlags()) << c.name << ": the case left a modifier held";
    }
}

TEST_F(ShortcutChannelTest, KeysTypedIntoThisApplicationCountToo)
{
    UiInstance &main = startListening();
    setCombo(main, {"Control", "A"});
    keyboard.typingIntoOwnApp = true;
    type({"+control", "+a"});
    // The change comes between press and release: a hold begun while typing into this application
    // has to end with keys let go outside it.
    keyboard.typingIntoOwnApp = false;
    type({"-a", "-control"});
    EXPECT_EQ(heard(), "pressed released");
}

TEST_F(ShortcutChannelTest, ANewCombinationWhileTheOldOneIsHeldReleasesItFirst)
{
    UiInstance &main = startListening();
    setCombo(main, {"Fn"});
    type({"+fn"});
    EXPECT_EQ(heard(), "pressed");
    // No key moves here, fn is still down. Setting the combination has to send the release itself,
    // or the app would be left with a press that nothing ends.
    setCombo(main, {"Control"});
    EXPECT_EQ(heard(), "released");
    // The new combination starts from scratch: fn means nothing now.
    type({"-fn", "+control", "-control"});
    EXPECT_EQ(heard(), "pressed released");
}

TEST_F(ShortcutChannelTest, DesktopCommandsAndHeldKeysMakeOnePressBetweenThem)
{
    UiInstance &main = startListening();
    setCombo(main, {"Control", "Meta"});
    struct Case {
        const char *name;
        // "+key"/"-key" on the keyboard; "press", "release", "toggle" as commands.
        QStringList steps;
        const char *expected;
    };
    // Keys and commands feed one held state, and the app hears only its changes. Four toggles make
    // two presses, since each toggle turns the state round. With "+control +meta toggle -meta
    // -control" the keys start the press, the toggle ends it, and letting the keys go afterwards
    // says nothing more.
    const Case cases[] = {
        {"command press and release", {"press", "release"}, "pressed released"},
        {"a repeated press changes nothing", {"press", "press", "release"}, "pressed released"},
        {"a release of nothing held changes nothing", {"release", "press", "release", "release"}, "pressed released"},
        {"toggles start and end a press", {"toggle", "toggle", "toggle", "toggle"}, "pressed released pressed released"},
        {"a toggle ends a press of the keys", {"+control", "+meta", "toggle", "-meta", "-control"}, "pressed released"},
        {"keys and command together: held until both let go",
         {"+control", "+meta", "press", "-meta", "-control", "release"}, "pressed released"},
        {"a command release while the keys are held waits for them", {"press", "+control", "+meta", "release", "-meta", "-control"},
         "pressed released"},
        {"a spoilt hold of the keys while a command holds it stays held", {"press", "+control", "+meta", "+x", "-x", "-meta", "-control", "release"},
         "pressed released"},
    };
    for (const Case &c : cases) {
        for (const QString &step : c.steps) {
            // Only the command words parse to an edge. A step such as "+control" gives none and
            // goes to the keyboard, which lets one list mix both in the order they happen.
            if (const auto edge = platform::CommandPushToTalkSource::parseAction(step)) {
                pushToTalkCommands.receive(*edge);
            } else {
                type({step});
            }
        }
        EXPECT_EQ(heard(), c.expected) << c.name;
    }
    // A new combination ends a press held by a command.
    pushToTalkCommands.receive(platform::PushToTalkEdge::pressed);
    setCombo(main, {"Fn"});
    EXPECT_EQ(heard(), "pressed released");
    pushToTalkCommands.receive(platform::PushToTalkEdge::released);
    // The press this release belongs to was already ended by the new combination, so it finds
    // nothing held and the app must not hear a second release.
    EXPECT_EQ(heard(), "");
}

TEST_F(ShortcutChannelTest, WithoutPermissionsOrMonitorsNothingListensAndTheLogSaysWhy)
{
    struct Case {
        bool trusted;
        ListenEventAccess access;
        bool refuseLocal;
        bool refuseGlobal;
        QString line;
    };
    // Unknown access is logged as false, just like Denied. The last two rows have both
    // permissions, so the line names the monitors instead, and one refused monitor of the two is
    // enough for it.
    const Case cases[] = {
        {true, ListenEventAccess::Denied, false, false,
         "[quorvane] Shortcut: not listening, accessibility=true inputMonitoring=false"},
        {false, ListenEventAccess::Granted, false, false,
         "[quorvane] Shortcut: not listening, accessibility=false inputMonitoring=true"},
        {false, ListenEventAccess::Unknown, false, false,
         "[quorvane] Shortcut: not listening, accessibility=false inputMonitoring=false"},
        {true, ListenEventAccess::Granted, true, false, "[quorvane] Shortcut: not listening, event monitors unavailable"},
        {true, ListenEventAccess::Granted, false, true, "[quorvane] Shortcut: not listening, event monitors unavailable"},
    };
    UiInstance &main = startListening();
    for (const Case &c : cases) {
        permissions.accessibilityTrusted = c.trusted;
        permissions.listenAccess = c.access;
        keyboard.refuseLocalMonitors = c.refuseLocal;
        keyboard.refuseGlobalMonitors = c.refuseGlobal;
        // Emptied before the combination is set, so the comparison below allows exactly one line
        // from this call.
        log.lines.clear();
        setCombo(main, {"Fn"});
        EXPECT_EQ(log.lines, QStringList{c.line});
        // Holds also where only one kind of monitor was refused: the other must not be left
        // running by itself.
        EXPECT_FALSE(keyboard.hasMonitor()) << c.line.toStdString();
        type({"+fn", "-fn"});
        EXPECT_EQ(heard(), "") << c.line.toStdString();
        // The desktop's own shortcut needs none of them.
        pushToTalkCommands.receive(platform::PushToTalkEdge::toggled);
        pushToTalkCommands.receive(platform::PushToTalkEdge::toggled);
        EXPECT_EQ(heard(), "pressed released") << c.line.toStdString();
    }

    // A permission granted later counts from the next combination on.
    permissions.accessibilityTrusted = true;
    permissions.listenAccess = ListenEventAccess::Granted;
    keyboard.refuseLocalMonitors = keyboard.refuseGlobalMonitors = false;
    log.lines.clear();
    setCombo(main, {"Fn"});
    // Listening that succeeds writes nothing; the log speaks only when it fails.
    EXPECT_TRUE(log.lines.isEmpty());
    type({"+fn", "-fn"});
    EXPECT_EQ(heard(), "pressed released");
}

TEST_F(ShortcutChannelTest, CallsOtherThanAListOfNamesAreNotImplementedAndChangeNothing)
{
    UiInstance &main = startListening();
    setCombo(main, {"Fn"});
    // In turn: a list with a number among the names, a bare string, null, undefined, and a good
    // list under a method the channel does not know. One wrong element is enough to refuse the
    // whole list.
    const std::pair<const char *, QCborValue> calls[] = {
        {"setCombo", QCborArray{QStringLiteral("Control"), 1}},
        {"setCombo", QStringLiteral("Control")},
        {"setCombo", QCborValue(nullptr)},
        {"setCombo", QCborValue()},
        {"setShortcut", QCborArray{QStringLiteral("Control")}},
    };
    for (const auto &[method, arguments] : calls) {
        EXPECT_TRUE(notImplemented([&] { call(main, kShortcut, QString::fromLatin1(method), arguments); }))
            << method << " " << arguments.toDiagnosticNotation().toStdString();
    }
    type({"+control", "-control", "+fn", "-fn"});
    EXPECT_EQ(heard(), "pressed released") << "fn is still the combination";
}

TEST_F(ShortcutChannelTest, AMessageNobodyListensForIsLost)
{
    permissions.accessibilityTrusted = true;
    permissions.listenAccess = ListenEventAccess::Granted;
    // Uses start and not startListening, so the app's side has no handler yet when the first press
    // and release are sent.
    UiInstance &main = start();
    setCombo(main, {"Fn"});
    type({"+fn", "-fn"});
    pumpPending(10);
    // And the monitor goes on working once someone listens.
    MethodChannel appSide(kShortcut, main.appMessenger());
    QStringList late;
    appSide.setMethodCallHandler([&late](MethodCall call) -> QCoro::Task<QCborValue> {
        late.append(call.method);
        co_return QCborValue(nullptr);
    });
    type({"+fn"});
    // fn stays down, so a single pressed is expected, without the earlier pair before it.
    EXPECT_TRUE(pumpUntil([&] { return late == QStringList{"pressed"}; }));
}

} // namespace

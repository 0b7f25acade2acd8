/*
 * Drives the native text insertion over its method channel, with the clipboard, keyboard,
 * accessibility and clock simulated, and checks three calls: reading the selection, reading the
 * text around it, and inserting text. A test starts a call with begin() or insert(), moves the
 * clock with advance(), then looks at the answer, the keystrokes posted and the clipboard. The
 * fixtures build on each other: TextInsertionTest sets up the user's clipboard, and those derived
 * from it put the focus in a field of this application, another application's field, a terminal or
 * a Wayland window. Much of what is checked is that the user's clipboard comes back exactly as it
 * was, whichever way a call ends.
 */
#include "apps/desktop/native/clipboard.h"
#include "apps/desktop/native/push_to_talk_hold.h"
#include "apps/desktop/native/test/native_host_fixture.h"
#include "platform/pasteboard/paste_route.h"

#include <QApplication>
#include <QCborArray>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

using namespace qv;
using namespace qv::test;
using namespace std::chrono_literals;
using platform::PasteboardItem;
namespace PasteboardType = platform::PasteboardType;
using platform::SimTextApplication;

const QString kTextInsertion = QStringLiteral("quorvane/text_insertion");

// A channel call left running while the test moves the clock.
struct RunningCall {
    // Set last by runCall(), so once it is true the other fields are final. It stays false for a
    // call whose instance quits before answering.
    bool done = false;
    // Undefined until an answer arrives, and undefined is not null to QCborValue. A check that
    // value.isNull() therefore also fails for a call that is still running or that ended in an
    // error.
    QCborValue value;
    std::optional<ErrorAnswer> error;
    bool notImplemented = false;
};

// The parameters are taken by value because the coroutine outlives the call that starts it: its
// frame keeps the channel and the state alive while the answer is awaited. A reference here would
// dangle as soon as begin() returned. The shared state also lets a test see from its use count
// whether the frame is gone.
QCoro::Task<void> runCall(std::shared_ptr<MethodChannel> channel, QString method, QCborValue arguments,
                          std::shared_ptr<RunningCall> state)
{
    try {
        state->value = co_await channel->invokeMethod(std::move(method), std::move(arguments));
    } catch (const PlatformException &e) {
        // The error is kept as data and not rethrown, since nobody awaits this task. A test reads
        // the code, message and details from the state instead.
        state->error = ErrorAnswer{e.code(), e.message(), e.details()};
    } catch (const MethodNotImplemented &) {
        state->notImplemented = true;
    }
    state->done = true;
}

// Every item of the clipboard with every type's bytes, for comparing contents.
using Contents = std::vector<std::vector<std::pair<QString, QByteArray>>>;

// The way back from contentsOf(): one item per outer entry, its types set in the order they were
// recorded. It lets a clipboard remembered as a snapshot be put back between cases.
std::vector<PasteboardItem> pasteboardItems(const Contents &contents)
{
    std::vector<PasteboardItem> items;
    for (const auto &entries : contents) {
        PasteboardItem &item = items.emplace_back();
        for (const auto &[type, bytes] : entries) {
            item.setData(type, bytes);
        }
    }
    return items;
}

// Copies the bytes out, so the snapshot stays the same whatever happens to the pasteboard later.
// Comparing two snapshots is strict: the number and order of the items, the order of their types
// and the bytes must agree. Text and image merged into one item would count as a difference.
Contents contentsOf(const platform::SimPasteboard &pasteboard)
{
    Contents contents;
    for (const PasteboardItem &item : pasteboard.contents()) {
        auto &entries = contents.emplace_back();
        for (const QString &type : item.types()) {
            // A type that is listed but gives no data gets a marker, so it does not compare equal
            // to a type whose data is empty.
            entries.emplace_back(type, item.read(type).value_or(QByteArray("<none>")));
        }
    }
    return contents;
}

// The base of the fixtures here. The simulated editor is joined to the same keyboard, pasteboard,
// workspace and clock that the test looks at, so a keystroke posted by the host makes it copy or
// paste, and the test sees the effect on both sides.
class TextInsertionTest : public NativeHostTest {
protected:
    // frontWindow() repeats this number for the windows it describes, so that they belong to the
    // editor. Change both together.
    static constexpr qint64 kEditorPid = 5150;

    // The clipboard gets two items, the second with two types, so that a restore which kept just
    // the text, or flattened the items, would be noticed. usersItems is kept for copying the
    // content again, usersClipboard for comparing against it.
    void SetUp() override
    {
        accessibility.add(editor);
        main = &start();
        // The user's clipboard: a text and an image, as two items.
        PasteboardItem text;
        text.setData(PasteboardType::string(), "Befund vom Vortag");
        PasteboardItem image;
        image.setData(QStringLiteral("image/png"), QByteArray::fromHex("89504e470d0a1a0a"));
        image.setData(QStringLiteral("image/tiff"), QByteArray::fromHex("49492a00"));
        usersItems = {text, image};
        pasteboard.copy(usersItems);
        usersClipboard = contentsOf(pasteboard);
    }

    // Runs after each test of these fixtures, so a new log line without the prefix fails whichever
    // test caused it. Lines that a test cleared from the log earlier are not looked at here.
    void TearDown() override
    {
        // Diagnostic lines name their area and never carry what was dictated or selected.
        for (const QString &line : log.lines) {
            EXPECT_TRUE(line.startsWith(QLatin1String("[quorvane] TextInsertion: "))) << line.toStdString();
            // Holds what insert() was given. A test that sends insertText through begin() has to
            // add its text itself to have it checked.
            for (const QString &secret : secrets) {
                EXPECT_FALSE(line.contains(secret)) << line.toStdString();
            }
        }
        // The editor is a member of this class and is destroyed before the base class's members,
        // so it is taken off the accessibility simulation while it still exists.
        accessibility.remove(editor);
        NativeHostTest::TearDown();
    }

    // Starts the call and returns without waiting for its answer. An answer that needs no clock
    // time is already in the state on return, which is why many tests read begin(...)->value
    // directly; the others have to advance() first. The channel is kept alive by the coroutine,
    // not by the caller.
    std::shared_ptr<RunningCall> begin(const QString &method, QCborValue arguments = {})
    {
        auto channel = std::make_shared<MethodChannel>(kTextInsertion, main->appMessenger());
        auto state = std::make_shared<RunningCall>();
        runCall(channel, method, std::move(arguments), state);
        // Let the call reach the native side and do what it does at once.
        pumpPending(10);
        return state;
    }

    // Moves the clock and lets answers arrive.
    void advance(Clock::Duration duration)
    {
        // The clock moves first, so that timers which fall due have fired before the events they
        // cause are delivered. advance(0ms) is useful too: it runs what is due at the present
        // moment, such as an editor's read of a paste at 0 ms.
        clock.advance(duration);
        pumpPending(10);
    }

    std::shared_ptr<RunningCall> insert(const QString &text)
    {
        // Noted before the call starts, so the text is on the list even when the test stops at a
        // failed assertion.
        secrets.append(text);
        return begin(QStringLiteral("insertText"), text);
    }

    void editorInFront() { workspace.bringToFront(editor.application()); }

    UiInstance *main = nullptr;
    SimTextApplication editor{{kEditorPid, QStringLiteral("editor")}, keyboard, pasteboard, workspace, clock};
    std::vector<PasteboardItem> usersItems;
    Contents usersClipboard;
    QStringList secrets;
};

// ---- this application's own fields ----

class OwnFieldTest : public TextInsertionTest {
protected:
    // The layout on the view host becomes the owner of the three widgets, so nothing is deleted by
    // the fixture. The window is shown because a widget in a hidden window cannot take the
    // keyboard focus.
    void SetUp() override
    {
        TextInsertionTest::SetUp();
        auto *layout = new QVBoxLayout(window().viewHost());
        line = new QLineEdit;
        rich = new QTextEdit;
        button = new QPushButton(QStringLiteral("OK"));
        layout->addWidget(line);
        layout->addWidget(rich);
        layout->addWidget(button);
        window().show();
    }

    QLineEdit *line = nullptr;
    QTextEdit *rich = nullptr;
    QPushButton *button = nullptr;
};

// Own fields are edited directly: the answer is there without moving the clock, no keystroke is
// posted and the clipboard stays untouched.
TEST_F(OwnFieldTest, ALineEditGivesItsSelectionAndContextAndTakesTheTextOverTheSelection)
{
    line->setText(QStringLiteral("Patient klagt über Kopfschmerzen seit gestern"));
    line->setFocus();
    // "Patient klagt über " is 19 units long and "Kopfschmerzen" 13. The caret is expected at 28
    // afterwards: 19 plus the 9 letters of "Schwindel", so that typing goes on behind the inserted
    // word.
    line->setSelection(19, 13); // "Kopfschmerzen"
    EXPECT_EQ(begin(QStringLiteral("selectedText"))->value, QCborValue(QStringLiteral("Kopfschmerzen")));
    EXPECT_EQ(begin(QStringLiteral("textAround"))->value,
              QCborValue(QCborArray{QStringLiteral("Patient klagt über "), QStringLiteral(" seit gestern")}));

    const auto insertion = insert(QStringLiteral("Schwindel"));
    ASSERT_TRUE(insertion->done) << "inside this application the insertion answers at once";
    EXPECT_TRUE(insertion->value.isNull());
    EXPECT_FALSE(insertion->error);
    EXPECT_EQ(line->text(), QStringLiteral("Patient klagt über Schwindel seit gestern"));
    EXPECT_EQ(line->cursorPosition(), 28);
    EXPECT_EQ(log.lines, QStringList{"[quorvane] TextInsertion: inserted into quorvane"});
    EXPECT_EQ(contentsOf(pasteboard), usersClipboard) << "the clipboard is not used for own fields";
    EXPECT_TRUE(keyboard.posted.empty());
}

// "Anamnese:" and its line break take 10 units, "Fieber", a line break and "Husten" the next 13,
// hence the range 10 to 23. QTextCursor gives a break inside a selection as U+2029, while the
// answer is expected to carry a plain "\n".
TEST_F(OwnFieldTest, ATextEditReplacesItsSelectionAcrossLines)
{
    rich->setPlainText(QStringLiteral("Anamnese:\nFieber\nHusten"));
    rich->setFocus();
    QTextCursor cursor = rich->textCursor();
    cursor.setPosition(10);
    cursor.setPosition(23, QTextCursor::KeepAnchor); // "Fieber\nHusten"
    rich->setTextCursor(cursor);
    EXPECT_EQ(begin(QStringLiteral("selectedText"))->value, QCborValue(QStringLiteral("Fieber\nHusten")));
    EXPECT_EQ(begin(QStringLiteral("textAround"))->value, QCborValue(QCborArray{QStringLiteral("Anamnese:\n"), QString()}));

    EXPECT_TRUE(insert(QStringLiteral("keine Beschwerden"))->value.isNull());
    EXPECT_EQ(rich->toPlainText(), QStringLiteral("Anamnese:\nkeine Beschwerden"));
}

// A caret without a selection answers null for the selection but still a pair for the context,
// with an empty string on the side that has no text. At 620 of 700 units the text before is cut to
// its last 500 and the text after is the remaining 80.
TEST_F(OwnFieldTest, AtTheStartThereIsNoSelectionAndTheContextIsTheNext500Units)
{
    line->setMaxLength(2000);
    line->setText(QString(700, QLatin1Char('x')));
    line->setFocus();
    line->setCursorPosition(0);
    EXPECT_TRUE(begin(QStringLiteral("selectedText"))->value.isNull());
    EXPECT_EQ(begin(QStringLiteral("textAround"))->value, QCborValue(QCborArray{QString(), QString(500, QLatin1Char('x'))}));

    line->setCursorPosition(620);
    EXPECT_EQ(begin(QStringLiteral("textAround"))->value,
              QCborValue(QCborArray{QString(500, QLatin1Char('x')), QString(80, QLatin1Char('x'))}));
}

// The selected text in the line edit is bait: it must not be given away while the focus is on a
// button or while the field is read-only. The read-only case stands last because it changes the
// field for good.
TEST_F(OwnFieldTest, WithoutAFocusedTextInputNothingIsReadAndInsertionFails)
{
    line->setText(QStringLiteral("Blutdruck"));
    line->selectAll();
    struct Case {
        const char *name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"a button has the focus", [&] { button->setFocus(); }},
        {"a read-only field has the focus",
         [&] {
             line->setReadOnly(true);
             line->setFocus();
         }},
    };
    for (const Case &c : cases) {
        c.arrange();
        // Cleared for each case, so that the exact comparison below covers this case's three
        // calls. Both reads have to be silent; the one line comes from the failed insertion.
        log.lines.clear();
        EXPECT_TRUE(begin(QStringLiteral("selectedText"))->value.isNull()) << c.name;
        EXPECT_TRUE(begin(QStringLiteral("textAround"))->value.isNull()) << c.name;
        const auto insertion = insert(QStringLiteral("120 zu 80"));
        ASSERT_TRUE(insertion->error) << c.name;
        EXPECT_EQ(insertion->error->code, "no-text-field");
        EXPECT_EQ(insertion->error->message, "Text was not inserted.");
        EXPECT_TRUE(insertion->error->details.isNull());
        EXPECT_EQ(log.lines, QStringList{"[quorvane] TextInsertion: no quorvane text field focused"});
        EXPECT_EQ(line->text(), QStringLiteral("Blutdruck"));
    }
}

// The context is a pair of empty strings here, not null: the field is there and takes text, but
// nothing of its content is told. Another application's secure field answers null instead, as the
// context cases further down expect. The insertion still replaces the selection, so "geheim"
// becomes "neu" and not "geheimneu".
TEST_F(OwnFieldTest, APasswordFieldTakesTextButGivesNoneAway)
{
    line->setEchoMode(QLineEdit::Password);
    line->setText(QStringLiteral("geheim"));
    line->setFocus();
    line->selectAll();
    EXPECT_TRUE(begin(QStringLiteral("selectedText"))->value.isNull());
    EXPECT_EQ(begin(QStringLiteral("textAround"))->value, QCborValue(QCborArray{QString(), QString()}));
    EXPECT_TRUE(insert(QStringLiteral("neu"))->value.isNull());
    EXPECT_EQ(line->text(), QStringLiteral("neu"));
}

TEST_F(OwnFieldTest, TheActiveWindowsFieldComesBeforeTheMainWindows)
{
    line->setText(QStringLiteral("main"));
    line->setFocus();
    QLineEdit dialogField;
    dialogField.setText(QStringLiteral("dialog"));
    dialogField.show();
    dialogField.activateWindow();
    // Activation is granted by the window system and arrives as an event. Without the wait the
    // main window could still be the active one, and the text would go into its field.
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == &dialogField; }));
    dialogField.setFocus();
    dialogField.setCursorPosition(6);

    EXPECT_TRUE(insert(QStringLiteral("!"))->value.isNull());
    EXPECT_EQ(dialogField.text(), QStringLiteral("dialog!"));
    EXPECT_EQ(line->text(), QStringLiteral("main"));
}

// ---- another application's field ----

class OtherFieldTest : public TextInsertionTest {
protected:
    void SetUp() override
    {
        TextInsertionTest::SetUp();
        editorInFront();
        editor.text = QStringLiteral("Diagnose: Migräne\nTherapie: Ibuprofen");
    }
};

// The text starts with the 10 units of "Diagnose: ", so {10, 7} is "Migräne". {9, 9} takes in the
// space before it and the line break after it, which must not be trimmed. Where the selected text
// is not offered, the same answer has to be cut out of the value with the range.
TEST_F(OtherFieldTest, TheSelectionIsReadThroughAccessibilityFromTheTextOrCutFromTheValue)
{
    struct Case {
        const char *name;
        bool reportsSelectedText;
        platform::TextRange selection;
        QCborValue expected;
    };
    const Case cases[] = {
        {"selected text offered", true, {10, 7}, QStringLiteral("Migräne")},
        {"only range and value", false, {10, 7}, QStringLiteral("Migräne")},
        {"spaces around the selection are kept", true, {9, 9}, QStringLiteral(" Migräne\n")},
    };
    for (const Case &c : cases) {
        editor.reportsSelectedText = c.reportsSelectedText;
        editor.selection = c.selection;
        const auto answer = begin(QStringLiteral("selectedText"));
        ASSERT_TRUE(answer->done) << c.name << ": an accessibility read answers at once";
        EXPECT_EQ(answer->value, c.expected) << c.name;
    }
    EXPECT_TRUE(keyboard.posted.empty()) << "nothing was copied";
    EXPECT_GE(editor.manualAccessibilityRequests, 1) << "the application was asked to publish its text";
}

TEST_F(OtherFieldTest, WhenAccessibilityGivesNothingUsableTheSelectionIsCopiedAndTheClipboardPutBack)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        QCborValue expected;
        // Also decides how long the case waits: a copy is answered at the first look, while no
        // copy is known for certain only when copyWait is over.
        bool copied; // the application's copy changed the clipboard
    };
    const Case cases[] = {
        {"no accessibility", [&] { editor.accessible = false; editor.select(10, 7); }, QStringLiteral("Migräne"), true},
        {"nothing selected, no accessibility", [&] { editor.accessible = false; editor.placeCaret(3); }, QCborValue(nullptr), false},
        {"no frontmost application", [&] { workspace.frontmost.reset(); }, QCborValue(nullptr), false},
    };
    for (const Case &c : cases) {
        // The editor is shared by the cases, and each arrange() changes just what its case is
        // about, so the starting state is set again here.
        editor.text = QStringLiteral("Diagnose: Migräne\nTherapie: Ibuprofen");
        editor.accessible = true;
        editor.reportsSelectedText = true;
        editor.secure = false;
        editorInFront();
        c.arrange();
        keyboard.posted.clear();
        const int copiesBefore = editor.copies;
        const qint64 countBefore = pasteboard.changeCount();

        const auto answer = begin(QStringLiteral("selectedText"));
        // Expected in each case, even with no frontmost application: without word from
        // accessibility the host cannot know that nothing is selected, so it tries a copy.
        EXPECT_EQ(keyboard.posted, (std::vector<platform::SimKeystroke>{{platform::VirtualKey::c, platform::ModifierFlag::Command}}))
            << c.name;
        advance(99ms);
        EXPECT_FALSE(answer->done) << c.name << ": the copy is read 100 ms after the keystroke";
        advance(1ms);
        if (!c.copied) {
            EXPECT_FALSE(answer->done) << c.name << ": a busy application may still copy";
            // copyDelay has already passed, as 99 ms and 1 ms. This adds the rest up to copyWait,
            // counted from the keystroke.
            advance(Clipboard::copyWait - Clipboard::copyDelay);
        }
        ASSERT_TRUE(answer->done) << c.name;
        EXPECT_EQ(answer->value, c.expected) << c.name;
        EXPECT_EQ(editor.copies - copiesBefore, c.copied ? 1 : 0) << c.name;
        EXPECT_EQ(contentsOf(pasteboard), usersClipboard) << c.name;
        if (!c.copied) {
            // The contents alone would not show a needless restore, because writing the same
            // content back gives the same snapshot. The change count does.
            EXPECT_EQ(pasteboard.changeCount(), countBefore) << c.name << ": an unchanged clipboard is left alone";
        }
    }
}

TEST_F(OtherFieldTest, ABusyApplicationsLateCopyIsReadAndTheUsersClipboardPutBack)
{
    // The application gets to the copy keystroke only after the first look.
    editor.accessible = false;
    // With a caret the editor itself copies nothing on the keystroke, so the test can play the
    // late copy at a time of its choosing. At 300 ms the call is still waiting, and one copyDelay
    // after the clipboard changed the answer has to be there.
    editor.placeCaret(3);
    const auto answer = begin(QStringLiteral("selectedText"));
    advance(300ms);
    EXPECT_FALSE(answer->done);
    PasteboardItem late;
    late.setData(PasteboardType::string(), "Migräne");
    pasteboard.copy({late});
    advance(Clipboard::copyDelay);
    ASSERT_TRUE(answer->done);
    EXPECT_EQ(answer->value, QCborValue(QStringLiteral("Migräne")));
    EXPECT_EQ(contentsOf(pasteboard), usersClipboard) << "the late copy does not stay in place of the user's content";
}

// An application that answers the copy keystroke only after the answer went (and after
// the user's content was put back) would leave its copy in place of the user's content:
// within the copy's own bound that copy is undone. A later change is someone else's, and
// the dictation's own paste right after the answer is no copy to undo.
TEST_F(OtherFieldTest, AnApplicationsCopyThatComesAfterTheAnswerIsUndoneWithinTheCopysBound)
{
    // The late times count from the answer, not from the keystroke. The third case lies one
    // copyDelay before the end of the bound and must be undone, the fourth two copyDelays past it
    // and must stay.
    struct Case {
        const char *name;
        bool selected;                  // the copy the answer saw (else none came in time)
        std::chrono::milliseconds late; // after the answer
        bool undone;
    };
    const Case cases[] = {
        {"a second copy after one that was read", true, 300ms, true},
        {"the only copy, after the answer without one", false, 300ms, true},
        {"at the end of the bound", false, Clipboard::copyWait - Clipboard::copyDelay, true},
        {"past the bound: someone else's", false, Clipboard::copyWait + 2 * Clipboard::copyDelay, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        editor.accessible = false;
        if (c.selected) {
            editor.select(10, 7);
        } else {
            editor.placeCaret(3);
        }
        const auto answer = begin(QStringLiteral("selectedText"));
        // With a selection the answer comes at the first look; without one it comes when the whole
        // wait has run out.
        advance(c.selected ? Clipboard::copyDelay : Clipboard::copyWait);
        ASSERT_TRUE(answer->done);
        // The user's content must already be back before the late copy is made, otherwise the
        // check after it would not show which of the two changes was undone.
        ASSERT_EQ(contentsOf(pasteboard), usersClipboard);
        advance(c.late);
        PasteboardItem late;
        late.setData(PasteboardType::string(), "\n");
        pasteboard.copy({late});
        // Long enough for the late copy to be noticed and undone, and for the bound that began at
        // the answer to run out before the next case starts.
        advance(Clipboard::copyWait + Clipboard::copyDelay);
        if (c.undone) {
            EXPECT_EQ(contentsOf(pasteboard), usersClipboard);
        } else {
            EXPECT_EQ(pasteboard.string(), QStringLiteral("\n"));
            // The host rightly left the foreign "\n" in place, so the test puts the user's
            // clipboard back for what follows.
            pasteboard.copy(usersItems);
        }
    }

    // The dictation's paste right after the answer goes in, and the user's content comes back after it.
    editor.accessible = false;
    // The paste changes the clipboard inside the time in which a late copy would be undone. If the
    // host took its own change for such a copy, the editor would read the user's old content, and
    // "Kopfschmerz" would not appear.
    editor.select(10, 7);
    const auto answer = begin(QStringLiteral("selectedText"));
    advance(Clipboard::copyDelay);
    ASSERT_TRUE(answer->done);
    const auto insertion = insert(QStringLiteral("Kopfschmerz"));
    advance(0ms);
    EXPECT_EQ(editor.text, QStringLiteral("Diagnose: Kopfschmerz\nTherapie: Ibuprofen"));
    advance(Clipboard::quietPeriod);
    ASSERT_TRUE(insertion->done);
    EXPECT_FALSE(insertion->error);
    EXPECT_EQ(contentsOf(pasteboard), usersClipboard);
}

// The application holding the user's clipboard hangs: its content cannot be read to be
// put back, so neither the copy nor the paste goes out over it. Each gives up at the
// bound, the clipboard still the user's; the paste's text is left to be offered otherwise.
TEST_F(OtherFieldTest, AClipboardOwnerThatDoesNotAnswerGetsNothingCopiedOrPastedOverIt)
{
    // Both calls need the user's content saved before they may write the clipboard, so both stop
    // at the same bound. They end differently: a selection that cannot be read is simply none,
    // while a text that was not pasted is an error that the caller can act on.
    struct Case {
        const char *name;
        QString method;
        QCborValue argument;
        QString errorCode;
    };
    const Case cases[] = {
        {"a selection to copy", QStringLiteral("selectedText"), {}, QString()},
        {"a text to paste", QStringLiteral("insertText"), QStringLiteral("Kopfschmerz"), QStringLiteral("not-read")},
    };
    editor.accessible = false;
    editor.select(10, 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pasteboard.ownerHangs = true;
        keyboard.posted.clear();
        const qint64 countBefore = pasteboard.changeCount();
        // An undefined argument marks the call that takes none. The text of the other goes to
        // begin() directly, past insert(), and so has to be noted as a secret here.
        if (!c.argument.isUndefined()) {
            secrets.append(c.argument.toString());
        }
        const auto call = begin(c.method, c.argument);
        advance(Clipboard::ownerAnswerLimit - 1ms);
        EXPECT_FALSE(call->done) << "the owner may still answer";
        advance(1ms);
        ASSERT_TRUE(call->done);
        EXPECT_EQ(call->error ? call->error->code : QString(), c.errorCode);
        if (c.errorCode.isEmpty()) {
            EXPECT_TRUE(call->value.isNull()) << "no selection";
        }
        EXPECT_TRUE(keyboard.posted.empty()) << "no keystroke";
        EXPECT_EQ(pasteboard.changeCount(), countBefore);
        EXPECT_EQ(contentsOf(pasteboard), usersClipboard);
    }
    // Once it answers again, copies go out as before.
    pasteboard.ownerHangs = false;
    // Shows that giving up left nothing behind that would block the next copy, such as a save
    // still counted as running.
    const auto answer = begin(QStringLiteral("selectedText"));
    advance(Clipboard::copyDelay);
    ASSERT_TRUE(answer->done);
    EXPECT_EQ(answer->value, QCborValue(QStringLiteral("Migräne")));
    EXPECT_EQ(contentsOf(pasteboard), usersClipboard);
}

// The application hangs right after its copy took the clipboard: what it copied is read
// only once it answers, so at the bound the copy brings nothing (the selection counts as
// none) and the user's content is back on the clipboard.
TEST_F(OtherFieldTest, AnApplicationThatHangsAfterItsCopyMakesTheCopyBringNothingAtTheBound)
{
    editor.accessible = false;
    editor.select(10, 7);
    const auto answer = begin(QStringLiteral("selectedText"));
    // The order matters: the copy has to be on the clipboard before its owner hangs. By then the
    // user's content has been saved, which is why it can be put back although the new owner does
    // not answer.
    advance(1ms);
    ASSERT_EQ(pasteboard.string(), QStringLiteral("Migräne")) << "the editor copied";
    pasteboard.ownerHangs = true;
    // Together with the 1 ms above this reaches copyDelay, when the host first looks. The owner's
    // limit runs from that look, so the answer is due at copyDelay plus ownerAnswerLimit after the
    // keystroke.
    advance(Clipboard::copyDelay - 1ms);
    advance(Clipboard::ownerAnswerLimit - 1ms);
    EXPECT_FALSE(answer->done) << "the application may still answer";
    advance(1ms);
    ASSERT_TRUE(answer->done);
    EXPECT_TRUE(answer->value.isNull()) << "no selection";
    EXPECT_EQ(contentsOf(pasteboard), usersClipboard);
}

// Where accessibility reports a caret, that is the whole answer, and no copy is tried. Off the bus
// the same caret at 12 makes the editor copy its first line, "Diagnose: Migräne\n", and with no
// window named to check it against, the line is taken for the selection.
TEST_F(OtherFieldTest, ACaretIsNoSelectionEvenWhereTheEditorWouldCopyTheWholeLine)
{
    editor.copiesLineWithoutSelection = true;
    editor.placeCaret(12);
    const auto answer = begin(QStringLiteral("selectedText"));
    ASSERT_TRUE(answer->done);
    EXPECT_TRUE(answer->value.isNull());
    EXPECT_TRUE(keyboard.posted.empty()) << "no copy was made";
    EXPECT_EQ(editor.copies, 0);

    // Without accessibility the host cannot see the caret, and the copied line comes back.
    editor.accessible = false;
    const auto blind = begin(QStringLiteral("selectedText"));
    advance(100ms);
    EXPECT_EQ(blind->value, QCborValue(QStringLiteral("Diagnose: Migräne\n")));
    EXPECT_EQ(contentsOf(pasteboard), usersClipboard);
}

// An empty clipboard is a state to restore like any other. Had the host skipped the restore
// because there was nothing saved, "Migräne" would stay behind.
TEST_F(OtherFieldTest, TheClipboardThatWasEmptyIsEmptyAgainAfterACopy)
{
    pasteboard.clearContents();
    editor.accessible = false;
    editor.select(10, 7);
    const auto answer = begin(QStringLiteral("selectedText"));
    advance(100ms);
    EXPECT_EQ(answer->value, QCborValue(QStringLiteral("Migräne")));
    EXPECT_TRUE(pasteboard.contents().empty());
}

TEST_F(OtherFieldTest, TheContextIsUpTo500UnitsOnEachSideOfTheSelection)
{
    // Running through the alphabet, and not one letter repeated, makes a slice that starts or ends
    // a few units off compare unequal.
    QString longText;
    for (int i = 0; i < 10000; ++i) {
        longText.append(QChar(u'a' + i % 26));
    }
    struct Case {
        const char *name;
        std::function<void()> arrange;
        QCborValue expected;
    };
    // A selection of 10 at 5000 gives the units 4500 to 5000 before it and 5010 to 5510 after it;
    // the selection itself is in neither half. A selection that ends with the text gives an empty
    // second half. A range that runs past the text, 2 + 5 in a text of 3, is not clipped but
    // answers null, as do the cases with no readable field.
    const Case cases[] = {
        {"caret 120 units in", [&] { editor.text = longText; editor.placeCaret(120); },
         QCborArray{longText.left(120), longText.mid(120, 500)}},
        {"selection in the middle", [&] { editor.text = longText; editor.select(5000, 10); },
         QCborArray{longText.mid(4500, 500), longText.mid(5010, 500)}},
        {"selection up to the end", [&] { editor.text = QStringLiteral("abcdef"); editor.select(2, 4); },
         QCborArray{QStringLiteral("ab"), QString()}},
        {"range past the end", [&] { editor.text = QStringLiteral("abc"); editor.select(2, 5); }, QCborValue(nullptr)},
        {"no accessibility", [&] { editor.accessible = false; }, QCborValue(nullptr)},
        {"a secure field", [&] { editor.secure = true; }, QCborValue(nullptr)},
        {"no focused field", [&] { editor.hasFocusedField = false; }, QCborValue(nullptr)},
        {"no frontmost application", [&] { workspace.frontmost.reset(); }, QCborValue(nullptr)},
    };
    for (const Case &c : cases) {
        editor.accessible = true;
        editor.secure = false;
        editor.hasFocusedField = true;
        editorInFront();
        c.arrange();
        const auto answer = begin(QStringLiteral("textAround"));
        ASSERT_TRUE(answer->done) << c.name;
        EXPECT_EQ(answer->value, c.expected) << c.name;
    }
}

// The life of a paste that works: the text is offered and the keystroke sent at once, the editor
// reads, and 200 ms after that read the call ends and the clipboard is put back. Putting it back
// at the first read would give an application that reads twice the old content the second time.
TEST_F(OtherFieldTest, APasteThatIsReadFinishesAfterAQuietPeriodAndPutsTheClipboardBack)
{
    editor.select(10, 7);
    const QString text = QStringLiteral("Spannungskopfschmerz 👩‍⚕️");
    const auto insertion = insert(text);
    EXPECT_EQ(keyboard.posted, (std::vector<platform::SimKeystroke>{{platform::VirtualKey::v, platform::ModifierFlag::Command}}));
    // While the paste runs the clipboard offers the text, marked as transient, and only on demand.
    ASSERT_EQ(pasteboard.contents().size(), 1u);
    EXPECT_EQ(pasteboard.contents()[0].types(),
              (QStringList{PasteboardType::transient(), PasteboardType::autoGenerated(), PasteboardType::string()}));
    EXPECT_TRUE(pasteboard.contents()[0].isPromised(PasteboardType::string()));

    advance(0ms); // the editor reads at once
    EXPECT_EQ(editor.text, QStringLiteral("Diagnose: Spannungskopfschmerz 👩‍⚕️\nTherapie: Ibuprofen"));
    advance(199ms);
    EXPECT_FALSE(insertion->done);
    advance(1ms);
    ASSERT_TRUE(insertion->done);
    EXPECT_TRUE(insertion->value.isNull());
    EXPECT_FALSE(insertion->error);
    EXPECT_EQ(contentsOf(pasteboard), usersClipboard);
    // The count is of characters as a reader sees them: 20 letters, a space and one emoji make 22,
    // though the emoji alone is several UTF-16 units. The log gives the length and never the text.
    EXPECT_EQ(log.lines, (QStringList{"[quorvane] TextInsertion: pasting 22 characters",
                                      "[quorvane] TextInsertion: dictation read"}));
}

TEST_F(OtherFieldTest, EveryReadBeforeTheEndRestartsTheQuietPeriod)
{
    // Reads at 0 and 150 ms. The quiet period starts again at the second one, so the end is due at
    // 150 + 200 = 350 ms, and both reads must get the dictation.
    editor.pasteReads = {0ms, 150ms};
    const auto insertion = insert(QStringLiteral("Ibuprofen 400"));
    advance(349ms);
    EXPECT_FALSE(insertion->done);
    advance(1ms);
    ASSERT_TRUE(insertion->done);
    EXPECT_TRUE(insertion->value.isNull());
    EXPECT_EQ(editor.pasteReadResults,
              (std::vector<std::optional<QString>>{QStringLiteral("Ibuprofen 400"), QStringLiteral("Ibuprofen 400")}));
}

TEST_F(OtherFieldTest, APasteNobodyReadsFailsAtTheDeadlineAndPutsTheClipboardBackExactly)
{
    // No reads at all. The call may not report success just because the keystroke went out: it
    // waits the full two seconds, then fails with not-read, and the promised text is withdrawn.
    editor.pasteReads = {};
    const auto insertion = insert(QStringLiteral("Kontrolle in zwei Wochen"));
    advance(1999ms);
    EXPECT_FALSE(insertion->done);
    advance(1ms);
    ASSERT_TRUE(insertion->done);
    ASSERT_TRUE(insertion->error);
    EXPECT_EQ(insertion->error->code, "not-read");
    EXPECT_EQ(insertion->error->message, "Text was not inserted.");
    EXPECT_TRUE(insertion->error->details.isNull());
    EXPECT_EQ(contentsOf(pasteboard), usersClipboard) << "text and image are back under their types";
    EXPECT_EQ(pasteboard.pasteString(), QStringLiteral("Befund vom Vortag")) << "the dictation is no longer offered";
    EXPECT_EQ(log.lines.last(), "[quorvane] TextInsertion: dictation not read");
}

// A keystroke that was refused can never lead to a read, so the failure comes without waiting for
// the read deadline. The clipboard was already changed by then and still has to be put back.
TEST_F(OtherFieldTest, WhenKeystrokesCannotBeMadeThePasteFailsAtOnce)
{
    keyboard.refuseSyntheticEvents = true;
    const auto insertion = insert(QStringLiteral("Röntgen Thorax"));
    advance(0ms);
    ASSERT_TRUE(insertion->done);
    ASSERT_TRUE(insertion->error);
    EXPECT_EQ(insertion->error->code, "not-read");
    EXPECT_EQ(contentsOf(pasteboard), usersClipboard);
}

TEST_F(OtherFieldTest, KeystrokesIntoAnotherWindowSystemsClipboardNeverGoOut)
{
    struct Case {
        const char *clipboard;
        const char *keys;
        // Whether keystrokes go out at all, for the copy and for the paste alike. An unnamed
        // clipboard counts as fitting: only two names that are known and differ hold the keystroke
        // back.
        bool pastes;
    };
    // Qt on Wayland writes the Wayland clipboard while the keys still go to X, whose
    // clipboard holds what the user copied last: such a paste would put that in.
    const Case cases[] = {
        {"x11", "x11", true},
        {"wayland", "wayland", true},
        {"", "x11", true},
        {"wayland", "x11", false},
        {"x11", "wayland", false},
    };
    for (const Case &c : cases) {
        const std::string name = std::string(c.clipboard) + " clipboard, " + c.keys + " keys";
        pasteboard.windowSystemName = QString::fromLatin1(c.clipboard);
        keyboard.windowSystemName = QString::fromLatin1(c.keys);
        keyboard.posted.clear();
        editor.text = QStringLiteral("Diagnose: Migräne");
        // Off the bus, so that reading the selection depends on a copy keystroke and the case
        // covers that path too.
        editor.accessible = false;
        editor.select(10, 7);
        const auto selection = begin(QStringLiteral("selectedText"));
        advance(Clipboard::copyWait);
        ASSERT_TRUE(selection->done) << name;
        EXPECT_EQ(keyboard.posted.empty(), !c.pastes) << name << ": the copy keystroke";
        EXPECT_EQ(contentsOf(pasteboard), usersClipboard) << name;
        // Cleared between the two calls, or the copy keystroke would be counted as the paste's.
        keyboard.posted.clear();
        const auto insertion = insert(QStringLiteral("Spannungskopfschmerz"));
        // Covers both ends: a paste that is read finishes after the quiet period, one that is not
        // read fails by the deadline.
        advance(Clipboard::readDeadline + Clipboard::quietPeriod);
        ASSERT_TRUE(insertion->done) << name;
        EXPECT_EQ(!insertion->error, c.pastes) << name;
        EXPECT_EQ(keyboard.posted.empty(), !c.pastes) << name << ": the paste keystroke";
        EXPECT_EQ(editor.text.contains(QStringLiteral("Spannungskopfschmerz")), c.pastes) << name;
        EXPECT_EQ(contentsOf(pasteboard), usersClipboard) << name;
    }
}

// The read at 0 ms makes the paste a success, due at 200 ms. The user's own copy falls in between
// at 100 ms, and from then on putting back the saved content would destroy something newer.
TEST_F(OtherFieldTest, ANewerClipboardIsLeftInPlace)
{
    const auto insertion = insert(QStringLiteral("Labor morgen"));
    advance(0ms);
    advance(100ms);
    pasteboard.copyString(QStringLiteral("the user copied this meanwhile"));
    advance(100ms);
    ASSERT_TRUE(insertion->done);
    EXPECT_TRUE(insertion->value.isNull()) << "the text was read all the same";
    EXPECT_EQ(pasteboard.pasteString(), QStringLiteral("the user copied this meanwhile"));
}

// A missing, null or wrongly typed text is answered like an unknown method, not with an error
// code, and has to be turned away before the clipboard is touched.
TEST_F(OtherFieldTest, InsertionNeedsAStringAndUnknownMethodsAreNotImplemented)
{
    const std::pair<const char *, QCborValue> calls[] = {
        {"insertText", 42},
        {"insertText", QCborValue(nullptr)},
        {"insertText", QCborValue()},
        {"insertText", QCborArray{QStringLiteral("Text")}},
        {"replaceText", QStringLiteral("Text")},
    };
    const qint64 count = pasteboard.changeCount();
    for (const auto &[method, arguments] : calls) {
        const auto answer = begin(QString::fromLatin1(method), arguments);
        ASSERT_TRUE(answer->done);
        EXPECT_TRUE(answer->notImplemented) << method << " " << arguments.toDiagnosticNotation().toStdString();
    }
    EXPECT_TRUE(keyboard.posted.empty()) << "nothing was pasted";
    EXPECT_EQ(pasteboard.changeCount(), count);
}

TEST_F(OtherFieldTest, QuittingDuringAPasteGivesTheUserTheirClipboardBack)
{
    editor.pasteReads = {};
    const auto insertion = insert(QStringLiteral("Befund unauffällig"));
    advance(500ms);
    shutDown();
    EXPECT_EQ(contentsOf(pasteboard), usersClipboard);
    // Longer than the read deadline, so a timer that survived the shutdown would fire here and
    // show itself by answering the call or touching the clipboard.
    advance(2s);
    EXPECT_FALSE(insertion->done) << "nobody is left to answer";
    // The caller's wait ended with its instance instead of holding on for ever.
    EXPECT_TRUE(pumpUntil([&] { return insertion.use_count() == 1; }));
}

TEST_F(OtherFieldTest, QuittingDuringACopyGivesTheUserTheirClipboardBack)
{
    editor.accessible = false;
    editor.select(10, 7);
    begin(QStringLiteral("selectedText"));
    // The editor copies on the keystroke during begin(), so at this point its text is on the
    // clipboard in place of the user's and the answer is still open. Shutting down has to put the
    // user's content back without waiting for that answer.
    ASSERT_EQ(editor.copies, 1);
    shutDown();
    EXPECT_EQ(contentsOf(pasteboard), usersClipboard);
}

// Shutting down restores the saved content only while the clipboard still holds what the host put
// there. A newer copy wins, as it does when a paste ends normally.
TEST_F(OtherFieldTest, QuittingAfterSomeoneElseWroteLeavesTheirContents)
{
    editor.pasteReads = {};
    insert(QStringLiteral("Befund unauffällig"));
    pasteboard.copyString(QStringLiteral("newer"));
    shutDown();
    EXPECT_EQ(pasteboard.pasteString(), QStringLiteral("newer"));
}

// ---- terminals and password fields ----

// The window system's account of the focused window.
platform::FrontWindow frontWindow(const QString &instance, const QString &className, const QString &process,
                                  const QString &executable)
{
    platform::FrontWindow window;
    window.instanceName = instance;
    window.className = className;
    // The number is kEditorPid: the window in front is the simulated editor's, whatever program it
    // is dressed up as.
    window.application = platform::RunningApplication{5150, process};
    window.executable = executable;
    return window;
}

platform::FrontWindow xterm()
{
    return frontWindow("xterm", "XTerm", "xterm", "/usr/bin/xterm");
}

// The paste keystroke waits until the application in front can see the text offered
// (an application that enables its paste only then ignores one that comes before), or
// until the limit; the read deadline runs from the keystroke.
TEST_F(OtherFieldTest, ThePasteKeystrokeGoesOnceTheApplicationSeesTheTextOrAtTheLimit)
{
    struct Case {
        const char *name;
        std::optional<std::chrono::milliseconds> seenAfter;
        std::chrono::milliseconds keystrokeAfter;
    };
    const Case cases[] = {
        {"seen at once", 0ms, 0ms},
        {"seen after 30 ms", 30ms, 30ms},
        {"never seen", std::nullopt, Clipboard::sightLimit},
    };
    const platform::SimKeystroke paste{platform::VirtualKey::v, platform::ModifierFlag::Command};
    // From here on the clipboard reports when a window sees the offered text, so the keystroke
    // waits. In the other tests it goes out at once.
    pasteboard.tellsSight = true;
    auto window = frontWindow("mousepad", "Mousepad", "mousepad", "/usr/bin/mousepad");
    window.id = 0x1c00007;
    workspace.window = window;
    for (const Case &c : cases) {
        keyboard.posted.clear();
        pasteboard.sightWindows.clear();
        editor.placeCaret(0);
        const auto insertion = insert(QStringLiteral("Ibuprofen"));
        // The wait has to be for the very window that is in front, named by its id. Word from some
        // other window would say nothing about the one that is to be pasted into.
        EXPECT_EQ(pasteboard.sightWindows, std::vector<quint64>{0x1c00007}) << c.name;
        if (c.keystrokeAfter > 0ms) {
            advance(c.keystrokeAfter - 1ms);
            EXPECT_TRUE(keyboard.posted.empty()) << c.name;
            advance(1ms);
        }
        // In the first two cases the keystroke is set off by this word. The third never gets it
        // and must have posted the keystroke by the time the limit is reached.
        if (c.seenAfter) {
            pasteboard.seen();
            advance(0ms);
        }
        EXPECT_EQ(keyboard.posted, std::vector<platform::SimKeystroke>{paste}) << c.name;
        advance(Clipboard::quietPeriod);
        ASSERT_TRUE(insertion->done) << c.name;
        EXPECT_FALSE(insertion->error) << c.name;
        EXPECT_EQ(editor.text.left(9), QStringLiteral("Ibuprofen")) << c.name;
        // The word may still come after the limit has already released the keystroke. A second
        // keystroke would paste the text twice.
        pasteboard.seen(); // a late word changes nothing
        advance(Clipboard::sightLimit);
        EXPECT_EQ(keyboard.posted.size(), 1u) << c.name;
    }
}

// Off the accessibility bus an editor's copy without a selection (its current line) looks
// like the user's selection. On X an application holds the selection a middle click
// pastes while its user has text selected: a copy counts only as that selection, and
// only while it is the user's current one.
TEST_F(OtherFieldTest, OnXACopyCountsOnlyWhereTheApplicationHoldsThatTextAsTheUsersCurrentSelection)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        QCborValue expected;
    };
    // Sets the two facts the window system gives: which window is in front, and whether the
    // primary selection is that window's current one. The text of the primary selection is set
    // separately, so that the cases can vary each alone.
    const auto mousepad = [&](bool currentPrimarySelection) {
        workspace.window = frontWindow("mousepad", "Mousepad", "mousepad", "/usr/bin/mousepad");
        workspace.currentPrimarySelection = currentPrimarySelection;
    };
    const Case cases[] = {
        {"a selection the editor holds", [&] {
             editor.select(10, 7);
             mousepad(true);
             primarySelection.copyString(QStringLiteral("Migräne"));
         },
         QStringLiteral("Migräne")},
        {"the same selection, the user typed since", [&] {
             editor.select(10, 7);
             mousepad(false);
             primarySelection.copyString(QStringLiteral("Migräne"));
         },
         QCborValue(nullptr)},
        {"the line, nothing held", [&] { mousepad(false); }, QCborValue(nullptr)},
        {"the line, another selection held", [&] {
             mousepad(true);
             primarySelection.copyString(QStringLiteral("Diagnose"));
         },
         QCborValue(nullptr)},
        {"the line, another application's selection the same text", [&] {
             mousepad(false);
             primarySelection.copyString(QStringLiteral("Diagnose: Migräne\n"));
         },
         QCborValue(nullptr)},
        // Where the window system does not say, nothing tells the line from a selection.
        {"the line, no window named", [&] {}, QStringLiteral("Diagnose: Migräne\n")},
    };
    // Together these make the copy ambiguous: with the caret at 12 the editor puts its line
    // "Diagnose: Migräne\n" on the clipboard, just as it would a selection. A copy is believed if
    // the primary selection is current and holds the same text; either condition alone is not
    // enough.
    editor.accessible = false;
    editor.copiesLineWithoutSelection = true;
    for (const Case &c : cases) {
        editor.placeCaret(12);
        workspace.window.reset();
        workspace.currentPrimarySelection = false;
        primarySelection.clearContents();
        c.arrange();
        const auto answer = begin(QStringLiteral("selectedText"));
        advance(PushToTalkHold::tapThreshold + Clipboard::copyDelay);
        ASSERT_TRUE(answer->done) << c.name;
        EXPECT_EQ(answer->value, c.expected) << c.name;
        EXPECT_EQ(contentsOf(pasteboard), usersClipboard) << c.name;
    }
    // The editor copied once in each case. The rejected ones are therefore turned down by
    // comparing the copied text afterwards, not by holding back the keystroke.
    EXPECT_EQ(editor.copies, int(std::size(cases)));
}

// The frontmost application as a terminal too: Control-C interrupts the job running in
// it, Control-V types a literal ^V, Shift-Insert pastes the PRIMARY selection and
// Control-Shift-V the clipboard.
class TerminalTest : public OtherFieldTest {
protected:
    void SetUp() override
    {
        OtherFieldTest::SetUp();
        // Different from the text on the clipboard, so what a terminal types shows which of the
        // two it read.
        primarySelection.copyString(QStringLiteral("selected in another window"));
        usersPrimary = contentsOf(primarySelection);
        // Plays the terminal's side of the keyboard, with ModifierFlag::Command as its Control
        // key. It acts while the keystroke is being posted, so typed and interrupts are up to date
        // as soon as begin() returns.
        _keystrokes = keyboard.keystrokes().listen([this](const platform::SimKeystroke &keystroke) {
            using platform::ModifierFlag;
            if (keystroke == platform::SimKeystroke{platform::VirtualKey::c, ModifierFlag::Command}) {
                ++interrupts;
            } else if (keystroke == platform::SimKeystroke{platform::VirtualKey::insert, ModifierFlag::Shift}) {
                // Reading the string here is what the host sees as the paste being read. Without
                // this read an insertion into a terminal would end as not-read, because the
                // simulated editor does not react to Shift-Insert.
                typed += primarySelection.pasteString().value_or(QString());
            } else if (keystroke == platform::SimKeystroke{platform::VirtualKey::v, ModifierFlag::Command | ModifierFlag::Shift}) {
                typed += pasteboard.pasteString().value_or(QString());
            } else if (keystroke == platform::SimKeystroke{platform::VirtualKey::v, ModifierFlag::Command}) {
                typed += QStringLiteral("^V");
            }
        });
    }

    Contents usersPrimary;
    int interrupts = 0;
    QString typed;

private:
    StreamSubscription _keystrokes;
};

// Where a copy keystroke does harm or adds nothing: a terminal, a password field, an
// editor whose copy moves its caret (KDE's), Emacs (Control-C is its prefix key), and a
// field on the accessibility bus with its text, whatever it says is selected.
// The terminal holding the user's current selection hangs: its selection is read only once
// it answers, so at the bound there is none, with no keystroke and no interrupt.
TEST_F(TerminalTest, ATerminalThatDoesNotAnswerForItsSelectionHasNoneAtTheBound)
{
    editor.accessible = false;
    workspace.window = xterm();
    workspace.currentPrimarySelection = true;
    primarySelection.copyString(QStringLiteral("make test"));
    primarySelection.ownerHangs = true;
    const auto answer = begin(QStringLiteral("selectedText"));
    advance(PushToTalkHold::tapThreshold + Clipboard::copyDelay);
    EXPECT_FALSE(answer->done) << "the terminal may still answer";
    // As long as the whole bound on its own, so the bound is over by now no matter at which moment
    // of the first wait the read began.
    advance(Clipboard::ownerAnswerLimit);
    ASSERT_TRUE(answer->done);
    EXPECT_TRUE(answer->value.isNull());
    EXPECT_TRUE(keyboard.posted.empty());
    EXPECT_EQ(interrupts, 0);
}

TEST_F(TerminalTest, NoCopyKeystrokeGoesWhereItDoesHarmAndTheSelectionIsTheXSelectionWhileItIsTheUsers)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        QCborValue expected;
    };
    // Which source is used depends on the window. For a terminal or a KDE editor it is the primary
    // selection, but only while that is the user's current one; a field on the bus is taken at its
    // word. Null is expected where neither gives a usable text, and in no case may a copy be tried
    // as a last resort.
    const Case cases[] = {
        {"xterm off the accessibility bus, holding the selection",
         [&] {
             editor.accessible = false;
             workspace.window = xterm();
             workspace.currentPrimarySelection = true;
             primarySelection.copyString(QStringLiteral("make test"));
         },
         QStringLiteral("make test")},
        {"xterm, a selection that is another window's or left behind", [&] { editor.accessible = false; workspace.window = xterm(); },
         QCborValue(nullptr)},
        {"xterm, a blank selection",
         [&] {
             // Current and held by the terminal, yet nothing but blanks. This counts as no
             // selection, unlike blanks around a word, which are kept.
             editor.accessible = false;
             workspace.window = xterm();
             workspace.currentPrimarySelection = true;
             primarySelection.copyString(QStringLiteral("  \n"));
         },
         QCborValue(nullptr)},
        {"gnome-terminal by its process and program",
         [&] {
             editor.accessible = false;
             // Without instance and class names the terminal has to be known by its process or
             // program. Linux cuts process names to 15 characters, so "gnome-terminal-server"
             // appears as "gnome-terminal-"; a comparison with the full name would miss it.
             workspace.window = frontWindow("", "", "gnome-terminal-", "/usr/libexec/gnome-terminal-server");
             workspace.currentPrimarySelection = true;
             primarySelection.copyString(QStringLiteral("git status"));
         },
         QStringLiteral("git status")},
        {"a terminal by its accessibility role alone",
         [&] {
             editor.terminal = true;
             editor.reportsSelectedText = false;
             editor.select(40, 5); // the range says a selection, the value does not give it
         },
         QCborValue(nullptr)},
        {"a terminal on the bus whose selection is not the user's current one",
         [&] {
             editor.terminal = true;
             editor.select(10, 7); // still reported after the job scrolled it away
             workspace.window = frontWindow("gnome-terminal-server", "Gnome-terminal", "gnome-terminal-",
                                            "/usr/libexec/gnome-terminal-server");
         },
         QCborValue(nullptr)},
        {"a terminal on the bus with a current selection, read there",
         [&] {
             editor.terminal = true;
             editor.select(10, 7);
             workspace.window = frontWindow("gnome-terminal-server", "Gnome-terminal", "gnome-terminal-",
                                            "/usr/libexec/gnome-terminal-server");
             // The primary selection still holds "selected in another window" here. The expected
             // "Migräne" shows that the text comes from the bus, and that the X selection is asked
             // just whether it is current.
             workspace.currentPrimarySelection = true;
         },
         QStringLiteral("Migräne")},
        {"a terminal on the bus reporting only its caret, with a current selection",
         [&] {
             editor.terminal = true;
             // The bus reports a caret and no selection, which for an editor would settle it. For
             // a terminal the current primary selection is still tried.
             editor.placeCaret(5);
             workspace.window = frontWindow("xfce4-terminal", "Xfce4-terminal", "xfce4-terminal",
                                            "/usr/bin/xfce4-terminal");
             workspace.currentPrimarySelection = true;
             primarySelection.copyString(QStringLiteral("ls -la"));
         },
         QStringLiteral("ls -la")},
        {"kate off the bus, holding the user's current selection",
         [&] {
             editor.accessible = false;
             workspace.window = frontWindow("kate", "kate", "kate", "/usr/bin/kate");
             workspace.currentPrimarySelection = true;
             primarySelection.copyString(QStringLiteral("Befund"));
         },
         QStringLiteral("Befund")},
        {"kwrite off the bus, a selection left behind",
         [&] {
             editor.accessible = false;
             workspace.window = frontWindow("kwrite", "kwrite", "kwrite", "/usr/bin/kwrite");
             primarySelection.copyString(QStringLiteral("Befund"));
         },
         QCborValue(nullptr)},
        {"emacs with a current region",
         [&] {
             editor.accessible = false;
             workspace.window = frontWindow("emacs-gtk", "Emacs-gtk", "emacs-gtk", "/usr/bin/emacs-gtk");
             // Set up like the kate case and still expected to give nothing: for Emacs the primary
             // selection is not used, even when it is current.
             workspace.currentPrimarySelection = true;
             primarySelection.copyString(QStringLiteral("Befund"));
         },
         QCborValue(nullptr)},
        {"an editor on the bus with blanks selected",
         [&] {
             editor.text = QStringLiteral("a   b");
             editor.select(1, 3);
             workspace.window = frontWindow("mousepad", "Mousepad", "mousepad", "/usr/bin/mousepad");
         },
         QCborValue(nullptr)},
        {"an editor on the bus whose range runs past its text",
         [&] {
             editor.reportsSelectedText = false;
             // The text has 37 units, so a range starting at 40 cannot be cut from it. The field
             // is on the bus all the same, so its unusable answer means no selection and does not
             // lead to a copy keystroke.
             editor.select(40, 5);
         },
         QCborValue(nullptr)},
        {"a password field", [&] { editor.secure = true; editor.select(0, 4); }, QCborValue(nullptr)},
        {"a password field in an editor's window",
         [&] {
             editor.secure = true;
             editor.select(0, 4);
             workspace.window = frontWindow("mousepad", "Mousepad", "mousepad", "/usr/bin/mousepad");
             // Even a current primary selection must not open a way round the password field.
             workspace.currentPrimarySelection = true;
         },
         QCborValue(nullptr)},
    };
    for (const Case &c : cases) {
        editor.text = QStringLiteral("Diagnose: Migräne\nTherapie: Ibuprofen");
        editor.accessible = true;
        editor.terminal = false;
        editor.secure = false;
        editor.reportsSelectedText = true;
        editor.select(10, 7);
        workspace.window.reset();
        workspace.currentPrimarySelection = false;
        // Some cases write their own text there, so the user's selection is put back before each.
        primarySelection.copy(pasteboardItems(usersPrimary));
        c.arrange();
        keyboard.posted.clear();
        // Both are taken after arrange(), so that the comparison shows what the host changed and
        // not what the case set up.
        const qint64 clipboardCount = pasteboard.changeCount();
        const Contents primaryBefore = contentsOf(primarySelection);

        const auto answer = begin(QStringLiteral("selectedText"));
        // Time enough for a held-back copy keystroke to go out, so that its absence below means
        // something.
        advance(PushToTalkHold::tapThreshold + Clipboard::copyDelay);
        ASSERT_TRUE(answer->done) << c.name;
        EXPECT_EQ(answer->value, c.expected) << c.name;
        EXPECT_TRUE(keyboard.posted.empty()) << c.name;
        EXPECT_EQ(pasteboard.changeCount(), clipboardCount) << c.name;
        EXPECT_EQ(contentsOf(primarySelection), primaryBefore) << c.name;
    }
    EXPECT_EQ(interrupts, 0);
}

// xterm and urxvt paste the primary selection with Shift-Insert, so the dictation must be offered
// there as well as on the clipboard, and both must be put back. Alacritty, and a terminal known by
// its role alone, get Control-Shift-V, which reads the clipboard.
TEST_F(TerminalTest, ATerminalIsPastedIntoWithItsOwnKeystrokeAndTheUsersSelectionsComeBack)
{
    using platform::ModifierFlag;
    using platform::SimKeystroke;
    namespace VirtualKey = platform::VirtualKey;
    struct Case {
        const char *name;
        std::function<void()> arrange;
        SimKeystroke keystroke;
    };
    const Case cases[] = {
        {"xterm", [&] { workspace.window = xterm(); }, {VirtualKey::insert, ModifierFlag::Shift}},
        {"urxvt", [&] { workspace.window = frontWindow("urxvt", "URxvt", "urxvt", "/usr/bin/rxvt-unicode"); },
         {VirtualKey::insert, ModifierFlag::Shift}},
        {"alacritty", [&] { workspace.window = frontWindow("Alacritty", "Alacritty", "alacritty", "/usr/bin/alacritty"); },
         {VirtualKey::v, ModifierFlag::Command | ModifierFlag::Shift}},
        {"a terminal by its accessibility role alone", [&] { editor.terminal = true; },
         {VirtualKey::v, ModifierFlag::Command | ModifierFlag::Shift}},
    };
    for (const Case &c : cases) {
        editor.terminal = false;
        workspace.window.reset();
        c.arrange();
        keyboard.posted.clear();
        typed.clear();

        const auto insertion = insert(QStringLiteral("ls -la"));
        EXPECT_EQ(keyboard.posted, std::vector<SimKeystroke>{c.keystroke}) << c.name;
        // For the Shift-Insert cases this also shows that the primary selection had been replaced
        // before the keystroke went out; otherwise "selected in another window" would have been
        // typed.
        EXPECT_EQ(typed, QStringLiteral("ls -la")) << c.name;
        advance(Clipboard::quietPeriod);
        ASSERT_TRUE(insertion->done) << c.name;
        EXPECT_FALSE(insertion->error) << c.name;
        EXPECT_EQ(contentsOf(pasteboard), usersClipboard) << c.name;
        EXPECT_EQ(contentsOf(primarySelection), usersPrimary) << c.name;
    }
    EXPECT_EQ(interrupts, 0);
    EXPECT_EQ(editor.pasteReadResults, std::vector<std::optional<QString>>{}) << "no editor's paste keystroke was sent";
}

// Emacs yanks the clipboard with Shift-Insert; its Control-V scrolls.
TEST_F(TerminalTest, EmacsIsPastedIntoWithShiftInsertFromTheClipboard)
{
    using platform::ModifierFlag;
    using platform::SimKeystroke;
    workspace.window = frontWindow("emacs-gtk", "Emacs-gtk", "emacs-gtk", "/usr/bin/emacs-gtk");
    keyboard.posted.clear();

    const auto insertion = insert(QStringLiteral("Befund"));
    const std::vector<SimKeystroke> shiftInsert{{platform::VirtualKey::insert, ModifierFlag::Shift}};
    EXPECT_EQ(keyboard.posted, shiftInsert);
    // This read by the test takes the place of Emacs's own: the listener answers Shift-Insert from
    // the primary selection, as a terminal would. Without it the insertion would end as not-read.
    EXPECT_EQ(pasteboard.pasteString(), QStringLiteral("Befund")) << "what its yank reads";
    // The same keystroke as for xterm, but the primary selection is left alone here, because Emacs
    // takes the text from the clipboard.
    EXPECT_EQ(contentsOf(primarySelection), usersPrimary);
    advance(Clipboard::quietPeriod);
    ASSERT_TRUE(insertion->done);
    EXPECT_FALSE(insertion->error);
    EXPECT_EQ(contentsOf(pasteboard), usersClipboard);
    EXPECT_EQ(interrupts, 0);
}

// At this moment both the clipboard and the primary selection hold the dictation, and the quiet
// period has not passed. Shutting down has to undo both, not just the clipboard.
TEST_F(TerminalTest, QuittingDuringATerminalsPasteGivesTheUserTheirSelectionBack)
{
    workspace.window = xterm();
    insert(QStringLiteral("ls -la"));
    ASSERT_EQ(typed, QStringLiteral("ls -la"));
    shutDown();
    EXPECT_EQ(contentsOf(primarySelection), usersPrimary);
    EXPECT_EQ(contentsOf(pasteboard), usersClipboard);
}

// The paste of a dictation goes to the window whose selection was read at its start: what
// the accessibility interface said then decides the keystroke without a second read.
// Another window is asked anew.
TEST_F(TerminalTest, APasteIntoTheWindowJustReadAsksTheAccessibilityInterfaceNothingMore)
{
    using platform::ModifierFlag;
    using platform::SimKeystroke;
    namespace VirtualKey = platform::VirtualKey;
    auto window = frontWindow("guake", "Guake", "guake", "/usr/bin/guake");
    window.id = 7;
    workspace.window = window;
    editor.terminal = true;
    editor.placeCaret(0);
    ASSERT_TRUE(begin(QStringLiteral("selectedText"))->done);
    // Each query of the editor's accessibility raises this count, so comparing it later tells
    // whether the paste asked again.
    const int reads = editor.manualAccessibilityRequests;

    insert(QStringLiteral("ls"));
    EXPECT_EQ(editor.manualAccessibilityRequests, reads);
    EXPECT_EQ(keyboard.posted, (std::vector<SimKeystroke>{{VirtualKey::v, ModifierFlag::Command | ModifierFlag::Shift}}));
    advance(Clipboard::quietPeriod);

    // The user moved on to an editor's window meanwhile.
    window.id = 8;
    workspace.window = window;
    editor.terminal = false;
    keyboard.posted.clear();
    insert(QStringLiteral("Befund"));
    EXPECT_EQ(editor.manualAccessibilityRequests, reads + 1);
    EXPECT_EQ(keyboard.posted, (std::vector<SimKeystroke>{{VirtualKey::v, ModifierFlag::Command}}));
}

// ---- a native Wayland window in front ----

// A route into Wayland windows as a desktop offers one: its own clipboard, which the
// window that gets its keystroke reads at once.
class RecordedPasteRoute final : public platform::PasteRoute {
public:
    // The route's clipboard is an object apart from the fixture's pasteboard, as the Wayland and X
    // clipboards are. A text offered on the wrong one is therefore never found in pasted.
    RecordedPasteRoute() { clipboardOfTheSeat.windowSystemName = QStringLiteral("wayland"); }

    bool ready = true;
    bool consent = true;
    int prepared = 0;
    std::vector<platform::SimKeystroke> posted;
    // What the focused window read when the keystroke came.
    std::vector<std::optional<QString>> pasted;
    platform::SimPasteboard clipboardOfTheSeat;

    QString name() const override { return QStringLiteral("recorded"); }
    bool isReady() const override { return ready; }
    // Stands for asking the user. The outcome stays in ready: after consent the route counts as
    // ready from then on, after a refusal it does not.
    QCoro::Task<bool> prepare() override
    {
        ++prepared;
        ready = consent;
        co_return ready;
    }
    platform::Pasteboard &clipboard() override { return clipboardOfTheSeat; }
    bool postKeystroke(quint16 keyCode, platform::ModifierFlags flags) override
    {
        posted.push_back({keyCode, flags});
        // Read while the keystroke is being posted, so it records exactly what was on offer at
        // that moment. If the text were offered too late, "USERCLIP-WL" would appear here.
        pasted.push_back(clipboardOfTheSeat.pasteString());
        return true;
    }
};

class WaylandFieldTest : public TextInsertionTest {
protected:
    void SetUp() override
    {
        // The session kind and the routes have to be set before the base SetUp(), because that is
        // where the host is started.
        waylandSession = true;
        pasteRoutes = {&route};
        TextInsertionTest::SetUp();
        editorInFront();
        // No X window has the focus.
        workspace.window.reset();
        editor.text = QStringLiteral("Diagnose: Migräne");
        route.clipboardOfTheSeat.copyString(QStringLiteral("USERCLIP-WL"));
    }

    RecordedPasteRoute route;
};

TEST_F(WaylandFieldTest, TheFieldTakesTheTextAtItsCaretOrThroughARouteAndNeverTheOldClipboard)
{
    // The ways are tried in order: writing through accessibility first, then the route's clipboard
    // and keystroke. A paste through the route leaves editor.text as it was, since the simulated
    // editor is not joined to the route; its text is looked for in route.pasted. A password field
    // gets neither, and the insertion fails.
    struct Case {
        const char *name;
        std::function<void()> arrange;
        QString text;          // the field's text afterwards
        bool throughTheRoute;  // the paste keystroke went through the route
        bool inserted;
    };
    const QString transcript = QStringLiteral("Spannungskopfschmerz");
    const Case cases[] = {
        {"an editable field, a selection", [&] { editor.select(10, 7); }, QStringLiteral("Diagnose: Spannungskopfschmerz"),
         false, true},
        {"an editable field, the caret", [&] { editor.placeCaret(10); }, QStringLiteral("Diagnose: SpannungskopfschmerzMigräne"),
         false, true},
        {"a password field", [&] { editor.secure = true; }, QStringLiteral("Diagnose: Migräne"), false, false},
        {"off the bus: the route", [&] { editor.accessible = false; }, QStringLiteral("Diagnose: Migräne"), true, true},
        {"a field that refuses writes: the route", [&] { editor.acceptsAccessibilityWrites = false; },
         QStringLiteral("Diagnose: Migräne"), true, true},
        {"off the bus, the route asks once and is allowed", [&] {
             editor.accessible = false;
             route.ready = false;
         },
         QStringLiteral("Diagnose: Migräne"), true, true},
        {"off the bus, the route is refused", [&] {
             editor.accessible = false;
             route.ready = false;
             route.consent = false;
         },
         QStringLiteral("Diagnose: Migräne"), false, false},
    };
    for (const Case &c : cases) {
        // The editor and the route are shared, and the cases change the text, the field's
        // abilities and the route's consent, so these are set again for each.
        editor.text = QStringLiteral("Diagnose: Migräne");
        editor.placeCaret(editor.text.size());
        editor.accessible = true;
        editor.secure = false;
        editor.acceptsAccessibilityWrites = true;
        route.ready = true;
        route.consent = true;
        route.posted.clear();
        route.pasted.clear();
        c.arrange();
        const auto insertion = insert(transcript);
        // Long enough for a paste through the route to finish as well as for one that fails, so
        // that one wait fits each case.
        advance(Clipboard::readDeadline + Clipboard::quietPeriod);
        ASSERT_TRUE(insertion->done) << c.name;
        EXPECT_EQ(editor.text, c.text) << c.name;
        EXPECT_TRUE(keyboard.posted.empty()) << c.name << ": no X keystroke reaches a Wayland window";
        EXPECT_EQ(route.posted.empty(), !c.throughTheRoute) << c.name;
        if (c.throughTheRoute) {
            EXPECT_EQ(route.pasted, (std::vector<std::optional<QString>>{transcript})) << c.name;
            EXPECT_EQ(route.posted, (std::vector<platform::SimKeystroke>{{platform::VirtualKey::v, platform::ModifierFlag::Command}}))
                << c.name;
        }
        EXPECT_EQ(!insertion->error, c.inserted) << c.name;
        // Two clipboards are checked: the route's must have its old content back even after it
        // carried the dictation, and the X one must hold the user's content.
        EXPECT_EQ(route.clipboardOfTheSeat.pasteString(), QStringLiteral("USERCLIP-WL")) << c.name;
        EXPECT_EQ(contentsOf(pasteboard), usersClipboard) << c.name;
    }
}

TEST_F(WaylandFieldTest, TheSelectionComesFromTheBusAndNoCopyKeystrokeGoesOut)
{
    editor.select(10, 7);
    auto answer = begin(QStringLiteral("selectedText"));
    ASSERT_TRUE(answer->done);
    EXPECT_EQ(answer->value, QCborValue(QStringLiteral("Migräne")));

    editor.accessible = false;
    answer = begin(QStringLiteral("selectedText"));
    // The full time a copy would be allowed to take. The answer is null, and the checks at the end
    // show that neither the X keyboard nor the route was used to get one.
    advance(Clipboard::copyWait);
    ASSERT_TRUE(answer->done);
    EXPECT_TRUE(answer->value.isNull());

    editor.accessible = true;
    editor.secure = true;
    answer = begin(QStringLiteral("selectedText"));
    ASSERT_TRUE(answer->done);
    EXPECT_TRUE(answer->value.isNull()) << "a password field gives nothing away";
    EXPECT_TRUE(keyboard.posted.empty());
    EXPECT_TRUE(route.posted.empty());
}

} // namespace

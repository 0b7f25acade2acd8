// The snippet holder against devcloud, and the snippets tab on the offscreen platform.

#include "apps/desktop/features/dictionary/test/lists_test_support.h"
#include "apps/desktop/features/settings/widgets/settings_card.h"
#include "apps/desktop/features/text_snippets/bloc/text_snippets_cubit.h"
#include "apps/desktop/features/text_snippets/view/text_snippets_view.h"

#include "testkit/keyboard.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>
#include <QLineEdit>
#include <QPointer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QUuid>

namespace qv {
namespace {

using test::pumpUntil;
using test::runTask;

class TextSnippetsCubitTest : public ::testing::Test, public test::ListsBackEnd {
protected:
    TextSnippetsCubit &open()
    {
        cubit = std::make_unique<TextSnippetsCubit>(laptop.repository, texts(), &observer, analytics);
        runTask(cubit->load());
        return *cubit;
    }
    QStringList shownTriggers() const
    {
        QStringList triggers;
        for (const TextSnippet &snippet : cubit->state().snippets) {
            triggers << snippet.trigger;
        }
        return triggers;
    }
    void TearDown() override
    {
        if (cubit) {
            runTask(cubit->close());
        }
    }

    std::unique_ptr<TextSnippetsCubit> cubit;
};

TEST_F(TextSnippetsCubitTest, ANewSnippetIsStoredWithItsTriggerNormalisedAndItsTextAsTyped)
{
    TextSnippetsCubit &snippets = open();
    const QString text = QStringLiteral("  Kind regards,\n\nDr. A  ");
    runTask(snippets.save(std::nullopt, text, QStringLiteral("  sign   off\tnow ")));
    ASSERT_EQ(snippets.state().snippets.size(), 1);
    const TextSnippet saved = snippets.state().snippets.first();
    EXPECT_EQ(saved.trigger, QStringLiteral("sign off now"));
    EXPECT_EQ(saved.text, text);
    EXPECT_EQ(QUuid::fromString(saved.id).version(), QUuid::Random);
    EXPECT_EQ(storedTriggers(), QStringList{"sign off now"});
    EXPECT_EQ(stored("text_snippets", "text"), QStringList{text});
}

TEST(NormalizeSnippetTrigger, EveryUnicodeBlankCollapsesToOneSpace)
{
    struct Case {
        const char *name;
        QString typed;
        QString stored;
    };
    const Case cases[] = {
        {"ASCII blanks", QStringLiteral(" \t sign  \n off \r"), QStringLiteral("sign off")},
        {"a no-break space inside", QStringLiteral("sign\u00a0off"), QStringLiteral("sign off")},
        {"no-break spaces around", QStringLiteral("\u00a0sign off\u00a0\u00a0"), QStringLiteral("sign off")},
        {"a narrow no-break space", QStringLiteral("sign\u202foff"), QStringLiteral("sign off")},
        {"an em space and an ideographic space", QStringLiteral("sign\u2003\u3000off"), QStringLiteral("sign off")},
        {"line and paragraph separators", QStringLiteral("sign\u2028off\u2029"), QStringLiteral("sign off")},
        {"a byte-order mark", QStringLiteral("\ufeffsign\ufeff off"), QStringLiteral("sign off")},
        {"only blanks", QStringLiteral("\u00a0 \t"), QString()},
        {"case and punctuation kept", QStringLiteral("Dr.\u00a0Müller's"), QStringLiteral("Dr. Müller's")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(normalizeSnippetTrigger(c.typed), c.stored) << c.name;
    }
}

TEST_F(TextSnippetsCubitTest, EditingTheFirstOfThreeMovesItToTheEnd)
{
    put(Json{{"text_snippets", snippets({{"one", "1"}, {"two", "2"}, {"three", "3"}})}});
    TextSnippetsCubit &snippets = open();
    runTask(snippets.save(QStringLiteral("s0"), QStringLiteral("uno"), QStringLiteral("One")));
    EXPECT_EQ(shownTriggers(), (QStringList{"two", "three", "One"}));
    EXPECT_EQ(storedTriggers(), (QStringList{"two", "three", "One"}));
    EXPECT_EQ(snippets.state().snippets.last().id, QStringLiteral("s0"));
}

TEST_F(TextSnippetsCubitTest, RejectedSavesShowTheirMessageEveryTimeAndWriteNothing)
{
    struct Case {
        const char *name;
        QString trigger;
        QString text;
        QString message;
    };
    const std::vector<Case> cases = {
        {"blank trigger", "  ", "text", "Enter a voice command and the text to insert."},
        {"blank text", "say", " \n ", "Enter a voice command and the text to insert."},
        {"duplicate by case", "HELLO", "text", "Another snippet already uses this voice command."},
        {"50 characters", QString(50, QLatin1Char('a')), "text", "Each entry can contain at most 49 characters."},
        {"six words", "one two three four five six", "text", "Each entry can contain at most five words."},
        {"a bracket", "a <b>", "text", "The following characters are not supported: < > { } [ ] \\"},
    };
    put(Json{{"text_snippets", snippets({{"hello", "hi"}})}});
    TextSnippetsCubit &snippets = open();
    int toasts = 0;
    auto previous = std::make_shared<TextSnippetsState>(snippets.state());
    StreamSubscription listening = snippets.stream().listen([&](const TextSnippetsState &next) {
        toasts += TextSnippetsState::becameError(*previous, next) ? 1 : 0;
        *previous = next;
    });
    const qsizetype before = writes();
    int expectedToasts = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Twice in a row: each rejection reaches the toast.
        for (int round = 0; round < 2; ++round) {
            runTask(snippets.save(std::nullopt, c.text, c.trigger));
            EXPECT_EQ(snippets.state().updateStatus, AsyncCommandStatus::error);
            EXPECT_EQ(snippets.state().errorMessage, c.message);
            EXPECT_EQ(toasts, ++expectedToasts);
        }
    }
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(storedTriggers(), QStringList{"hello"});
    EXPECT_TRUE(analytics->events.isEmpty());
}

TEST_F(TextSnippetsCubitTest, RemovalsAlwaysWriteAlsoFromStoredListsThatBreakTheRules)
{
    struct Case {
        const char *name;
        Json record;
        QString removed;
        QStringList left;
    };
    const std::vector<Case> cases = {
        {"an unknown id", Json{{"text_snippets", snippets({{"one", "1"}})}}, "nope", {"one"}},
        {"a stored duplicate trigger", Json{{"text_snippets", snippets({{"one", "1"}, {"ONE", "2"}, {"two", "3"}})}},
         "s2", {"one", "ONE"}},
        {"a stored vocabulary over 100", Json{{"user_vocabulary", terms(numbered(102))},
                                              {"text_snippets", snippets({{"one", "1"}, {"two", "2"}})}},
         "s0", {"two"}},
        {"a stored invalid term", Json{{"user_vocabulary", terms({"a {b}"})}, {"text_snippets", snippets({{"one", "1"}})}},
         "s0", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put(c.record);
        TextSnippetsCubit &snippets = open();
        const qsizetype before = writes();
        const qsizetype deleted = analytics->events.count(QStringLiteral("snippet_deleted"));
        runTask(snippets.remove(c.removed));
        EXPECT_EQ(snippets.state().updateStatus, AsyncCommandStatus::completed);
        EXPECT_EQ(writes(), before + 1);
        EXPECT_EQ(storedTriggers(), c.left);
        EXPECT_EQ(shownTriggers(), c.left);
        EXPECT_TRUE(pumpUntil([&] { return analytics->events.count(QStringLiteral("snippet_deleted")) == deleted + 1; }));
        runTask(cubit->close());
        cubit.reset();
    }
}

TEST_F(TextSnippetsCubitTest, ASaveKeepsASnippetAnotherDeviceAddedMeanwhile)
{
    put(Json{{"text_snippets", snippets({{"one", "1"}})}});
    TextSnippetsCubit &snippets = open();
    test::SignedInApp phone(backEnd.endpoint(), QStringLiteral("token-phone"), QStringLiteral("sub-a"), clock, reporter);
    runTask(phone.repository->updateTextSnippets(
        {{QStringLiteral("s0"), QStringLiteral("one"), QStringLiteral("1")},
         {QStringLiteral("p1"), QStringLiteral("from phone"), QStringLiteral("p")}}));
    EXPECT_EQ(shownTriggers(), QStringList{"one"}) << "not shown before the next load";

    runTask(snippets.save(std::nullopt, QStringLiteral("mine"), QStringLiteral("from laptop")));
    EXPECT_EQ(storedTriggers(), (QStringList{"one", "from phone", "from laptop"}));
    EXPECT_EQ(shownTriggers(), (QStringList{"one", "from phone", "from laptop"}));
}

TEST_F(TextSnippetsCubitTest, AFailedWriteKeepsTheListAndLaterStepsStillRun)
{
    put(Json{{"text_snippets", snippets({{"one", "1"}, {"two", "2"}})}});
    TextSnippetsCubit &snippets = open();
    failWrites();
    // Two removals pressed in quick succession: the first fails, the second is carried out.
    QCoro::Task<void> first = snippets.remove(QStringLiteral("s0"));
    QCoro::Task<void> second = snippets.remove(QStringLiteral("s1"));
    runTask(std::move(first));
    EXPECT_EQ(snippets.state().errorMessage,
              QStringLiteral("Failed to update Text Snippets. Please check your connection and try again."));
    EXPECT_EQ(shownTriggers(), (QStringList{"one", "two"}));
    runTask(std::move(second));
    EXPECT_EQ(storedTriggers(), QStringList{"one"});
    EXPECT_EQ(snippets.state().updateStatus, AsyncCommandStatus::completed);
}

class TextSnippetsViewTest : public ::testing::Test, public test::ListScreens {
protected:
    TextSnippetsView *open()
    {
        view = show(new TextSnippetsView(page));
        EXPECT_TRUE(pumpUntil([&] { return cubit().state().fetchStatus == AsyncCommandStatus::completed; }));
        test::pumpPending();
        return view;
    }
    TextSnippetsCubit &cubit() { return ProviderScope::read<TextSnippetsCubit>(page); }
    SnippetEditor *editor() { return window->findChild<SnippetEditor *>(); }
    bool idle() { return cubit().state().updateStatus != AsyncCommandStatus::running; }

    TextSnippetsView *view = nullptr;
};

TEST_F(TextSnippetsViewTest, ACaseDuplicateTriggerIsRefusedWithTheDialogOpenAndToasted)
{
    put(Json{{"text_snippets", snippets({{"sign off", "Kind regards"}, {"address", "Main Street 1\n8000 Zurich"}})}});
    open();
    ASSERT_EQ(view->cards().size(), 2);
    screenshot(QStringLiteral("snippets-entries"));

    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("snippet-add")), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return editor() && editor()->isVisible(); }));
    editor()->triggerField()->setText(QStringLiteral("Sign Off"));
    editor()->textField()->setPlainText(QStringLiteral("Bye"));
    QTest::mouseClick(editor()->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return toasts().contains(QStringLiteral("Another snippet already uses this voice command.")); }));
    EXPECT_TRUE(editor() && editor()->isVisible());
    EXPECT_EQ(editor()->triggerField()->text(), QStringLiteral("Sign Off"));
    EXPECT_TRUE(editor()->saveButton()->isEnabled());
    screenshot(QStringLiteral("snippets-editor-error"));
    editor()->grab().save(QStringLiteral("screenshots/snippets-editor.png"));

    editor()->triggerField()->setText(QStringLiteral("bye"));
    QTest::mouseClick(editor()->saveButton(), Qt::LeftButton);
    EXPECT_TRUE(pumpUntil([&] { return !editor(); })) << "its own save closes it";
    EXPECT_EQ(storedTriggers(), (QStringList{"sign off", "address", "bye"}));
    EXPECT_EQ(view->cards().size(), 3);
}

TEST_F(TextSnippetsViewTest, AnotherStepEndingDoesNotCloseTheEditor)
{
    put(Json{{"text_snippets", snippets({{"one", "1"}, {"two", "2"}})}});
    open();
    // A removal is under way when the editor opens.
    QTest::mouseClick(view->cards().first()->findChild<QWidget *>(QStringLiteral("snippet-delete")), Qt::LeftButton);
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("snippet-add")), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return editor() && editor()->isVisible(); }));
    editor()->triggerField()->setText(QStringLiteral("three"));
    ASSERT_TRUE(pumpUntil([&] { return storedTriggers() == QStringList{"two"} && idle(); }));
    test::pumpPending();
    ASSERT_TRUE(editor());
    EXPECT_TRUE(editor()->isVisible());
    EXPECT_EQ(editor()->triggerField()->text(), QStringLiteral("three"));
}

TEST_F(TextSnippetsViewTest, TheEditorOutlivesTheListRedrawOfARemoval)
{
    put(Json{{"text_snippets", snippets({{"one", "1"}, {"two", "2"}, {"three", "3"}})}});
    open();
    ASSERT_EQ(view->cards().size(), 3);
    // Delete one snippet and, at once, edit another: the list redraws under the editor.
    QTest::mouseClick(view->cards().first()->findChild<QWidget *>(QStringLiteral("snippet-delete")), Qt::LeftButton);
    auto *second = view->cards()[1]->findChild<SettingsCard *>();
    ASSERT_NE(second, nullptr);
    QTest::mouseClick(second, Qt::LeftButton, Qt::NoModifier, QPoint(4, second->height() / 2));
    ASSERT_TRUE(pumpUntil([&] { return editor() && editor()->isVisible(); }));
    QPointer<SnippetEditor> shown = editor();
    shown->textField()->setPlainText(QStringLiteral("zwei, typed"));
    ASSERT_TRUE(pumpUntil([&] { return storedTriggers() == QStringList{"two", "three"} && idle(); }));
    ASSERT_TRUE(pumpUntil([&] { return view->cards().size() == 2; }));
    test::pumpPending();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->textField()->toPlainText(), QStringLiteral("zwei, typed"));
    QTest::mouseClick(shown->saveButton(), Qt::LeftButton);
    EXPECT_TRUE(pumpUntil([&] { return shown.isNull(); }));
    EXPECT_EQ(stored("text_snippets", "text"), (QStringList{"3", "zwei, typed"}));
}

TEST_F(TextSnippetsViewTest, TheEditorIsAModalInsideTheWindowOverADimmedBackdrop)
{
    put(Json{{"text_snippets", snippets({{"one", "1"}})}});
    open();
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("snippet-add")), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return editor() && editor()->isVisible(); }));
    SnippetEditor *dialog = editor();
    test::pumpPending();
    EXPECT_TRUE(dialog->isModal());
    EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::FramelessWindowHint)) << "no title of its own";
    EXPECT_EQ(dialog->geometry(), window->geometry()) << "it covers the window that opened it";
    const QRect card = dialog->cardGeometry();
    EXPECT_TRUE(dialog->rect().contains(card));
    EXPECT_GT(card.width(), 0);
    QWidget *body = dialog->findChild<QWidget *>(QStringLiteral("SnippetEditorCard"));
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->geometry(), card);
    for (QWidget *part : {static_cast<QWidget *>(dialog->triggerField()), static_cast<QWidget *>(dialog->textField()),
                          static_cast<QWidget *>(dialog->saveButton()), static_cast<QWidget *>(dialog->cancelButton())}) {
        EXPECT_TRUE(card.contains(QRect(part->mapTo(dialog, QPoint()), part->size()))) << part->objectName().toStdString();
    }

    // The pixels: dimmed around the card, the card itself white.
    const QImage picture = dialog->grab().toImage();
    const QColor backdrop = picture.pixelColor(4, 4);
    EXPECT_GT(backdrop.alpha(), 100);
    EXPECT_LT(backdrop.alpha(), 200);
    EXPECT_LT(qMax(backdrop.red(), qMax(backdrop.green(), backdrop.blue())), 40) << "a dark veil";
    const QColor inside = picture.pixelColor(card.left() + 8, card.center().y());
    EXPECT_EQ(inside, QColor(Qt::white));

    // A click on the dimmed area dismisses it; nothing is stored.
    QTest::mouseClick(dialog, Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
    EXPECT_TRUE(pumpUntil([&] { return !editor(); }));
    EXPECT_EQ(storedTriggers(), QStringList{"one"});
}

// The editor's texts in their boxes in every language: title, labels and buttons whole.
TEST_F(TextSnippetsViewTest, TheEditorFitsItsTextsInEveryLanguage)
{
    put(Json{{"text_snippets", snippets({{"one", "1"}})}});
    open();
    for (const AppLocale language : AppLocale::values) {
        SCOPED_TRACE(language.languageCode().toStdString());
        runTask(locale.setLocale(language));
        test::pumpPending();
        auto *card = view->cards().first()->findChild<SettingsCard *>();
        QTest::mouseClick(card, Qt::LeftButton, Qt::NoModifier, QPoint(4, card->height() / 2));
        ASSERT_TRUE(pumpUntil([&] { return editor() && editor()->isVisible(); }));
        SnippetEditor *dialog = editor();
        test::pumpPending();
        const QRect body = dialog->cardGeometry();
        for (QLabel *label : dialog->findChildren<QLabel *>()) {
            if (label->text().isEmpty() || !label->isVisible()) {
                continue;
            }
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << label->text().toStdString();
            EXPECT_TRUE(body.contains(QRect(label->mapTo(dialog, QPoint()), label->size()))) << label->text().toStdString();
        }
        for (QPushButton *button : {dialog->saveButton(), dialog->cancelButton()}) {
            EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
            EXPECT_TRUE(body.contains(QRect(button->mapTo(dialog, QPoint()), button->size()))) << button->text().toStdString();
        }
        const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
        if (!folder.isEmpty()) {
            QPixmap picture = window->grab();
            QPainter painter(&picture);
            painter.drawPixmap(0, 0, dialog->grab());
            painter.end();
            picture.save(folder + QStringLiteral("/snippet_editor_%1.png").arg(language.languageCode()));
        }
        dialog->reject();
        ASSERT_TRUE(pumpUntil([&] { return !editor(); }));
    }
}

TEST_F(TextSnippetsViewTest, CardsShowSnippetTextAsTyped)
{
    struct Case {
        const char *name;
        QString trigger;
        QString text;
    };
    const Case cases[] = {
        {"markup", "bold", "<b>not bold</b> and <i>plain</i>"},
        {"an entity", "and", "Fish &amp; chips"},
        {"an image tag", "image", "<img src=\"x.png\">"},
        {"a link", "link", "<a href=\"https://example.org\">here</a>"},
    };
    QList<std::pair<QString, QString>> stored;
    for (const Case &c : cases) {
        stored.append({c.trigger, c.text});
    }
    put(Json{{"text_snippets", snippets(stored)}});
    open();
    ASSERT_EQ(view->cards().size(), qsizetype(std::size(cases)));
    for (qsizetype i = 0; i < view->cards().size(); ++i) {
        const Case &c = cases[i];
        auto *text = view->cards()[i]->findChild<QLabel *>(QStringLiteral("snippet-card-text"));
        ASSERT_NE(text, nullptr) << c.name;
        EXPECT_EQ(text->textFormat(), Qt::PlainText) << c.name;
        // Cut to its width maybe, but never read as markup.
        const QString shown = text->text();
        EXPECT_TRUE(c.text.startsWith(shown.left(shown.endsWith(QChar(0x2026)) ? shown.size() - 1 : shown.size())))
            << c.name << ": " << shown.toStdString();
        EXPECT_TRUE(text->toolTip().contains(c.text.toHtmlEscaped())) << c.name;
    }
}

// Enter in the editor never throws the typed snippet away: in the voice command it saves
// once there is a text (before that it moves on to the text), on Save it saves, in the
// text it starts a new line. Only Cancel, chosen on purpose, closes without saving.
TEST_F(TextSnippetsViewTest, EnterInTheEditorNeverDiscards)
{
    struct Case {
        const char *name;
        QString text;                   // typed into the text field first
        int shiftTabs;                  // then Shift+Tab from the text field, before Enter
        int tabs;                       // or Tab
        QStringList stored;             // afterwards
        bool open;                      // the editor still open
        const char *focus;              // with the keyboard focus there
    };
    const std::vector<Case> cases = {
        {"Enter in the voice command", QStringLiteral("Kind regards"), 1, 0, {"sign off"}, false, ""},
        {"Enter in the voice command before any text", QString(), 1, 0, {}, true, "snippet-text"},
        {"Enter with Save focused", QStringLiteral("Kind regards"), 0, 2, {"sign off"}, false, ""},
        {"Enter in the text", QStringLiteral("Kind regards"), 0, 0, {}, true, "snippet-text"},
        {"Enter on Cancel, chosen on purpose", QStringLiteral("Kind regards"), 0, 1, {}, false, ""},
    };
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put(Json{{"text_snippets", snippets({})}});
        runTask(cubit().load());
        // From the keyboard alone: Add, the editor opens at the voice command.
        ASSERT_TRUE(test::activate(window.get()));
        window->findChild<QWidget *>(QStringLiteral("snippet-add"))->setFocus(Qt::TabFocusReason);
        test::press(Qt::Key_Return);
        ASSERT_TRUE(pumpUntil([&] { return editor() && editor()->isActiveWindow(); }));
        QPointer<SnippetEditor> shown = editor();
        ASSERT_TRUE(pumpUntil([&] { return shown->triggerField()->hasFocus(); }));
        QTest::keyClicks(shown->triggerField(), QStringLiteral("sign off"));
        test::press(Qt::Key_Tab);
        ASSERT_TRUE(shown->textField()->hasFocus());
        QTest::keyClicks(shown->textField(), c.text);
        for (int i = 0; i < c.shiftTabs; ++i) {
            test::press(Qt::Key_Backtab, Qt::ShiftModifier);
        }
        for (int i = 0; i < c.tabs; ++i) {
            test::press(Qt::Key_Tab);
        }
        test::press(Qt::Key_Return);
        if (c.open) {
            test::pumpPending();
            ASSERT_TRUE(shown);
            EXPECT_TRUE(shown->isVisible());
            EXPECT_EQ(test::focusName(), QString::fromLatin1(c.focus));
            EXPECT_EQ(shown->triggerField()->text(), QStringLiteral("sign off")) << "the input is kept";
            shown->reject();
        }
        ASSERT_TRUE(pumpUntil([&] { return shown.isNull() && idle(); }));
        EXPECT_EQ(storedTriggers(), c.stored);
    }
}

// The dialog's default is Save, never the first button Qt would pick (Cancel): Enter from
// a text field while Save is disabled (a step runs) does nothing at all.
TEST_F(TextSnippetsViewTest, TheEditorsDefaultIsSaveAndADisabledSaveIgnoresEnter)
{
    open();
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("snippet-add")), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return editor() && editor()->isVisible(); }));
    SnippetEditor *shown = editor();
    EXPECT_EQ(shown->defaultButton(), shown->saveButton());
    shown->triggerField()->setText(QStringLiteral("sign off"));
    shown->textField()->setPlainText(QStringLiteral("Kind regards"));
    shown->saveButton()->setEnabled(false);
    QTest::keyClick(shown->triggerField(), Qt::Key_Return);
    test::pumpPending();
    EXPECT_TRUE(shown->isVisible());
    EXPECT_TRUE(idle());
    EXPECT_EQ(storedTriggers(), QStringList());
}

// Tab goes through the tab in reading order and the editor's fields in theirs, the
// focus ring standing out around every stop.
TEST_F(TextSnippetsViewTest, TabReachesEveryControlOfTheTabAndTheEditor)
{
    put(Json{{"text_snippets", snippets({{"sign off", "Kind regards"}, {"address", "Main Street 1"}})}});
    open();
    window->findChild<QWidget *>(QStringLiteral("snippet-add"))->setFocus(Qt::TabFocusReason);
    const test::TabWalk tabs = test::walkTabs(view);
    EXPECT_EQ(tabs.order, (test::Names{"snippet-add", "snippet-edit", "snippet-delete", "snippet-edit", "snippet-delete",
                                       "elsewhere"}));
    EXPECT_EQ(tabs.problems, test::Names());
    const std::vector<QWidget *> &round = tabs.round;

    // Enter on a card opens it for editing, at its voice command.
    round[3]->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return editor() && editor()->isActiveWindow(); }));
    ASSERT_TRUE(pumpUntil([&] { return editor()->triggerField()->hasFocus(); }));
    EXPECT_EQ(editor()->triggerField()->text(), QStringLiteral("address"));
    const test::TabWalk inEditor = test::walkTabs(editor());
    EXPECT_EQ(inEditor.order, (test::Names{"snippet-trigger", "snippet-text", "snippet-cancel", "snippet-save"}));
    EXPECT_EQ(inEditor.problems, test::Names());
    // Escape closes it, as a click beside it does, and the keyboard is back on the card.
    test::press(Qt::Key_Escape);
    ASSERT_TRUE(pumpUntil([&] { return !editor(); }));
    EXPECT_EQ(storedTriggers(), (QStringList{"sign off", "address"}));
    // The window manager gives the window back its activation.
    ASSERT_TRUE(test::activate(window.get()));
    EXPECT_EQ(QApplication::focusWidget(), round[3]) << test::focusName().toStdString();

    // Deleting from the keyboard leaves the focus where the list now has its next entry.
    round[2]->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Space);
    ASSERT_TRUE(pumpUntil([&] { return view->cards().size() == 1 && idle(); }));
    test::pumpPending();
    EXPECT_EQ(QApplication::focusWidget(), view->cards().first()->findChild<QWidget *>(QStringLiteral("snippet-delete")));
}

// Saved from the keyboard, the edited snippet's card has the keyboard back once the window
// is active again, as after Escape: a keyboard user goes on where they were. A save moves
// the snippet to the end of the list, and the keyboard goes with it, in every language.
TEST_F(TextSnippetsViewTest, AfterASaveTheKeyboardIsBackOnTheEditedCard)
{
    struct Case {
        AppLocale::Value language;
        int edited;           // the card opened with Enter, its language code typed after its voice command
        QStringList triggers; // the list once saved
    };
    const Case cases[] = {
        {AppLocale::de, 0, {"address", "third", "sign off de"}},
        {AppLocale::en, 1, {"address", "sign off de", "third en"}},
        {AppLocale::fr, 0, {"sign off de", "third en", "address fr"}},
        {AppLocale::it, 2, {"sign off de", "third en", "address fr it"}},
    };
    put(Json{{"text_snippets", snippets({{"sign off", "Kind regards"}, {"address", "Main Street 1"}, {"third", "3"}})}});
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(AppLocale(c.language).languageCode().toStdString());
        runTask(locale.setLocale(c.language));
        test::pumpPending();
        ASSERT_TRUE(test::activate(window.get()));
        const QString id = view->cards()[c.edited]->snippet().id;
        view->cards()[c.edited]->findChild<QWidget *>(QStringLiteral("snippet-edit"))->setFocus(Qt::TabFocusReason);
        test::press(Qt::Key_Return);
        ASSERT_TRUE(pumpUntil([&] { return editor() && editor()->isActiveWindow(); }));
        ASSERT_TRUE(pumpUntil([&] { return editor()->triggerField()->hasFocus(); }));
        test::press(Qt::Key_End);
        QTest::keyClicks(editor()->triggerField(), QLatin1Char(' ') + AppLocale(c.language).languageCode());
        test::press(Qt::Key_Return);
        ASSERT_TRUE(pumpUntil([&] { return !editor() && idle(); }));
        EXPECT_EQ(storedTriggers(), c.triggers);
        ASSERT_TRUE(test::activate(window.get()));
        test::pumpPending();
        SnippetCard *edited = view->cards().last();
        EXPECT_EQ(edited->snippet().id, id);
        EXPECT_EQ(QApplication::focusWidget(), edited->findChild<QWidget *>(QStringLiteral("snippet-edit")))
            << test::focusName().toStdString();
    }
}

TEST_F(TextSnippetsViewTest, NoSnippetsShowTheEmptyState)
{
    open();
    EXPECT_TRUE(window->findChild<QWidget *>(QStringLiteral("snippets-empty-state"))->isVisible());
    screenshot(QStringLiteral("snippets-empty"));
}

} // namespace
} // namespace qv

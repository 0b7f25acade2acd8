// The snippet holder against devcloud, and the snippets tab on the offscreen platform.

#include "apps/desktop/features/dictionary/test/lists_test_support.h"
#include "apps/desktop/features/text_snippets/bloc/text_snippets_cubit.h"
#include "apps/desktop/features/text_snippets/view/text_snippets_view.h"

#include <gtest/gtest.h>

#include <QLineEdit>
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

TEST_F(TextSnippetsViewTest, NoSnippetsShowTheEmptyState)
{
    open();
    EXPECT_TRUE(window->findChild<QWidget *>(QStringLiteral("snippets-empty-state"))->isVisible());
    screenshot(QStringLiteral("snippets-empty"));
}

} // namespace
} // namespace qv

// The snippet holder against devcloud, and the snippets tab on the offscreen platform.

#include "apps/desktop/features/dictionary/test/lists_test_support.h"
#include "apps/desktop/features/text_snippets/bloc/text_snippets_cubit.h"

#include <gtest/gtest.h>

#include <QUuid>

namespace qv {
namespace {

using test::pumpUntil;
using test::runTask;

class TextSnippetsCubitTest : public ::testing::Test, public test::ListsBackEnd {
protected:
    TextSnippetsCubit &open()
    {
        cubit = std::make_unique<TextSnippetsCubit>(laptop.repository, texts(), &observer);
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
        runTask(snippets.remove(c.removed));
        EXPECT_EQ(snippets.state().updateStatus, AsyncCommandStatus::completed);
        EXPECT_EQ(writes(), before + 1);
        EXPECT_EQ(storedTriggers(), c.left);
        EXPECT_EQ(shownTriggers(), c.left);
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

} // namespace
} // namespace qv

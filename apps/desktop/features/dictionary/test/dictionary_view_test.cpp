// The Vocabulary tab on the offscreen platform: drafts, commits on Enter and on blur,
// row errors on the fake clock, remote changes while a row is typed in.

#include "apps/desktop/features/dictionary/test/lists_test_support.h"
#include "apps/desktop/features/dictionary/view/dictionary_view.h"
#include "apps/desktop/features/settings/widgets/settings_buttons.h"

#include "testkit/keyboard.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

namespace qv {
namespace {

using test::pumpPending;
using test::pumpUntil;
using test::runTask;

class DictionaryViewTest : public ::testing::Test, public test::ListScreens {
protected:
    DictionaryView *open()
    {
        view = show(new DictionaryView(clock, page));
        EXPECT_TRUE(pumpUntil([&] { return cubit().state().fetchStatus == AsyncCommandStatus::completed; }));
        pumpPending();
        return view;
    }
    VocabularyCubit &cubit() { return ProviderScope::read<VocabularyCubit>(page); }
    DictionarySettingsView *list() { return view->list(); }
    PhraseRow *row(int index) { return list()->row(list()->rowOrder().at(index)); }
    PhraseRow *addDraft()
    {
        list()->addPhrase();
        PhraseRow *draft = list()->row(list()->rowOrder().last());
        EXPECT_TRUE(pumpUntil([&] { return draft->field()->hasFocus(); }));
        return draft;
    }
    void type(PhraseRow *row, const QString &text)
    {
        row->field()->setFocus();
        pumpUntil([&] { return row->field()->hasFocus(); });
        row->field()->setText(text);
    }
    void blur()
    {
        elsewhere->setFocus();
        pumpPending();
    }
    // Until no row waits for the holder.
    void settle()
    {
        pumpPending();
        EXPECT_TRUE(pumpUntil([&] {
            for (const QString &id : list()->rowOrder()) {
                if (list()->row(id) && list()->row(id)->isCommitting()) {
                    return false;
                }
            }
            return true;
        }));
        pumpPending();
    }
    QStringList shownTexts()
    {
        QStringList texts;
        for (const QString &id : list()->rowOrder()) {
            texts << list()->row(id)->field()->text();
        }
        return texts;
    }

    DictionaryView *view = nullptr;
};

TEST_F(DictionaryViewTest, ABlankDraftShowsItsErrorForFourSecondsRestartedByASecondError)
{
    open();
    EXPECT_TRUE(window->findChild<QWidget *>(QStringLiteral("dictionary-empty-state"))->isVisible());
    PhraseRow *draft = addDraft();
    EXPECT_FALSE(window->findChild<QWidget *>(QStringLiteral("dictionary-empty-state"))->isVisible());
    const qsizetype before = writes();

    blur();
    const QString blank = QStringLiteral("Word or phrase field must not be blank.");
    EXPECT_EQ(draft->errorMessage(), blank);
    EXPECT_TRUE(draft->isDraft());
    screenshot(QStringLiteral("vocabulary-row-error"));

    clock.advance(std::chrono::seconds(3));
    EXPECT_EQ(draft->errorMessage(), blank);
    type(draft, QStringLiteral("one two three four five six"));
    QTest::keyClick(draft->field(), Qt::Key_Return);
    EXPECT_EQ(draft->errorMessage(), QStringLiteral("Each entry can contain at most five words."));
    EXPECT_EQ(draft->field()->text(), QString()) << "a rejected draft is empty again";
    clock.advance(std::chrono::seconds(3));
    EXPECT_FALSE(draft->errorMessage().isEmpty()) << "the second error started the 4 s again";
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(draft->errorMessage().isEmpty());
    EXPECT_EQ(writes(), before);
}

TEST_F(DictionaryViewTest, EnterThenBlurSendsOneEditAndTheEntryTakesTheDraftsPlace)
{
    put(Json{{"user_vocabulary", terms({"alpha"})}});
    open();
    PhraseRow *first = addDraft();
    PhraseRow *second = addDraft();
    const qsizetype before = writes();

    type(first, QStringLiteral("  beta "));
    QTest::keyClick(first->field(), Qt::Key_Return);
    blur();
    settle();
    EXPECT_EQ(writes(), before + 1);
    EXPECT_EQ(storedTerms(), (QStringList{"alpha", "beta"}));
    // The accepted entry stands where its draft stood, before the other draft.
    ASSERT_EQ(list()->rowOrder().size(), 3);
    EXPECT_FALSE(row(1)->isDraft());
    EXPECT_EQ(row(1)->field()->text(), QStringLiteral("beta"));
    EXPECT_TRUE(row(2)->isDraft());
    EXPECT_EQ(row(2), second);
}

TEST_F(DictionaryViewTest, DeletingADraftWithTextAndFocusSendsNothing)
{
    open();
    PhraseRow *draft = addDraft();
    type(draft, QStringLiteral("gamma"));
    const qsizetype before = writes();
    QTest::mouseClick(draft->deleteButton(), Qt::LeftButton);
    pumpPending();
    settle();
    EXPECT_TRUE(list()->rowOrder().isEmpty());
    EXPECT_EQ(writes(), before);
    EXPECT_TRUE(storedTerms().isEmpty());
}

TEST_F(DictionaryViewTest, ARemoteChangeWhileARowIsTypedInKeepsItsTextAndFocus)
{
    put(Json{{"user_vocabulary", terms({"alpha", "beta"})}});
    open();
    ASSERT_TRUE(pumpUntil([&] { return backEnd.standIn.activeSubscriptions() == 1; }));
    PhraseRow *alpha = row(0);
    type(alpha, QStringLiteral("alpha typed"));

    test::SignedInApp phone(backEnd.endpoint(), QStringLiteral("token-phone"), QStringLiteral("sub-a"), clock, reporter);
    runTask(phone.repository->updateUserVocabulary({Keyterm(QStringLiteral("k0"), QStringLiteral("alpha")),
                                                    Keyterm(QStringLiteral("k1"), QStringLiteral("beta")),
                                                    Keyterm(QStringLiteral("p2"), QStringLiteral("phone"))}));
    ASSERT_TRUE(pumpUntil([&] { return list()->rowOrder().size() == 3; }));
    EXPECT_EQ(row(0), alpha);
    EXPECT_EQ(alpha->field()->text(), QStringLiteral("alpha typed"));
    EXPECT_TRUE(alpha->field()->hasFocus());
    screenshot(QStringLiteral("vocabulary-entries"));

    QTest::keyClick(alpha->field(), Qt::Key_Return);
    settle();
    EXPECT_EQ(storedTerms(), (QStringList{"alpha typed", "beta", "phone"}));
}

TEST_F(DictionaryViewTest, ARejectionByTheHolderShowsAtTheEndOfTheList)
{
    put(Json{{"user_vocabulary", terms({"alpha"})}});
    open();
    failWrites();
    PhraseRow *draft = addDraft();
    type(draft, QStringLiteral("beta"));
    QTest::keyClick(draft->field(), Qt::Key_Return);
    settle();
    EXPECT_TRUE(draft->isDraft());
    EXPECT_EQ(draft->field()->text(), QStringLiteral("beta"));
    auto *error = window->findChild<DictionaryValidationError *>(QStringLiteral("DictionaryListError"));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->message(), QStringLiteral("Failed to update Vocabulary. Please check your connection and try again."));
    screenshot(QStringLiteral("vocabulary-list-error"));
}

// From the keyboard alone: Tab goes down the rows as the screen shows them (an entry
// accepted from an earlier draft stands where its draft stood, before a later draft),
// each field and then its delete button, the ring standing out at every stop; a deleted
// row hands the keyboard to the row then in its place.
TEST_F(DictionaryViewTest, TabGoesDownTheRowsAsShownAndADeletionKeepsThePlace)
{
    put(Json{{"user_vocabulary", terms({"alpha"})}});
    open();
    QWidget *add = window->findChild<QWidget *>(QStringLiteral("dictionary-add"));
    add->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Return);
    PhraseRow *first = row(1);
    ASSERT_TRUE(pumpUntil([&] { return first->field()->hasFocus(); }));
    add->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Space);
    PhraseRow *second = row(2);
    ASSERT_TRUE(pumpUntil([&] { return second->field()->hasFocus(); }));
    first->field()->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(first->field(), QStringLiteral("beta"));
    test::press(Qt::Key_Return);
    settle();
    ASSERT_EQ(storedTerms(), (QStringList{"alpha", "beta"}));
    EXPECT_EQ(QApplication::focusWidget(), row(1)->field()) << "the entry took its draft's place, the focus too";

    add->setFocus(Qt::TabFocusReason);
    const test::TabWalk tabs = test::walkTabs(view);
    std::vector<QWidget *> expected{add};
    for (int i = 0; i < 3; ++i) {
        expected.push_back(row(i)->field());
        expected.push_back(row(i)->deleteButton());
    }
    expected.push_back(elsewhere);
    EXPECT_EQ(tabs.round, expected) << ::testing::PrintToString(tabs.order);
    EXPECT_EQ(tabs.problems, test::Names());

    // Delete "beta" with Enter on its button: the keyboard goes to the row now second.
    row(1)->deleteButton()->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return storedTerms() == QStringList{"alpha"}; })) << storedTerms().join(',').toStdString();
    ASSERT_TRUE(pumpUntil([&] { return list()->rowOrder().size() == 2; }));
    EXPECT_EQ(QApplication::focusWidget(), row(1)->field());
}

// Escape in a draft takes it away from the keyboard, as its delete button does: no empty
// row is left, nothing is sent, and the keyboard goes to the row then at the draft's place,
// or to "Add" when no row is left. In an entry's field Escape changes nothing.
TEST_F(DictionaryViewTest, EscapeTakesADraftAwayAndSendsNothing)
{
    open();
    QWidget *add = window->findChild<QWidget *>(QStringLiteral("dictionary-add"));
    struct Case {
        const char *name;
        int drafts;          // added with Enter on "Add"
        int escapedIn;       // the draft Escape is pressed in
        const char *typed;   // into that draft first
        QStringList shown;   // the rows after Escape
        int focus;           // the row with the keyboard then; -1 for "Add"
    };
    const Case cases[] = {
        {"the only row, empty", 1, 0, "", {}, -1},
        {"the only row, typed in", 1, 0, "gamma", {}, -1},
        {"the first of two, typed in", 2, 0, "gamma", {""}, 0},
        {"the second of two", 2, 1, "", {""}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        while (!list()->rowOrder().isEmpty()) {
            list()->row(list()->rowOrder().first())->deleteButton()->click();
        }
        for (int i = 0; i < c.drafts; ++i) {
            add->setFocus(Qt::TabFocusReason);
            test::press(Qt::Key_Return);
            ASSERT_TRUE(pumpUntil([&] { return row(i)->field()->hasFocus(); }));
        }
        row(c.escapedIn)->field()->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(row(c.escapedIn)->field(), QString::fromUtf8(c.typed));
        const qsizetype before = writes();
        test::press(Qt::Key_Escape);
        settle();
        EXPECT_EQ(shownTexts(), c.shown);
        EXPECT_EQ(QApplication::focusWidget(), c.focus < 0 ? add : row(c.focus)->field()) << test::focusName().toStdString();
        EXPECT_EQ(window->findChild<QWidget *>(QStringLiteral("dictionary-empty-state"))->isVisible(), c.shown.isEmpty());
        EXPECT_EQ(writes(), before);
    }
    EXPECT_TRUE(storedTerms().isEmpty());

    // An entry's field keeps its row and its text.
    add->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Return);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("alpha"));
    test::press(Qt::Key_Return);
    settle();
    ASSERT_EQ(storedTerms(), QStringList{"alpha"});
    row(0)->field()->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Escape);
    settle();
    EXPECT_EQ(shownTexts(), QStringList{"alpha"});
    EXPECT_EQ(QApplication::focusWidget(), row(0)->field());
    EXPECT_EQ(storedTerms(), QStringList{"alpha"});
}

TEST_F(DictionaryViewTest, AnEmptyVocabularyShowsTheEmptyState)
{
    open();
    screenshot(QStringLiteral("vocabulary-empty"));
    EXPECT_TRUE(window->findChild<QWidget *>(QStringLiteral("dictionary-empty-state"))->isVisible());
}

} // namespace
} // namespace qv

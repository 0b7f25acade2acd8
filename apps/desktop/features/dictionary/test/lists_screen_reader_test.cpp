// The two lists' tabs and the snippet editor as a screen reader meets them, in every
// language: the vocabulary with an entry and a draft, the snippets with their cards,
// and the editor open with a toast over the window behind it.

#include "apps/desktop/features/dictionary/test/lists_test_support.h"
#include "apps/desktop/features/dictionary/view/dictionary_view.h"
#include "apps/desktop/features/text_snippets/view/text_snippets_view.h"
#include "packages/localization/generated/translations.h"
#include "testkit/accessibility.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace qv {
namespace {

using test::pumpUntil;
using test::runTask;

// The lists' window with an entry in each list.
struct Lists : test::ListScreens {
    Lists()
    {
        put(Json{{"user_vocabulary", terms({"Metoprolol"})}, {"text_snippets", snippets({{"sign off", "Kind regards"}})}});
        // The fixture's own field, named so that the walk judges only the lists'.
        elsewhere->setAccessibleName(QStringLiteral("elsewhere"));
    }
    // The windows a screen shows: the lists' window and, while it is open, the editor.
    std::vector<QWidget *> windows() const
    {
        std::vector<QWidget *> shown{window.get()};
        if (auto *editor = window->findChild<SnippetEditor *>(); editor && editor->isVisible()) {
            shown.push_back(editor);
        }
        return shown;
    }
};

TEST(ListsScreenReader, EveryListAndTheEditorInEveryLanguageNamesItsControls)
{
    struct Screen {
        const char *name;
        std::function<void(Lists &)> show;
    };
    const Screen screens[] = {
        {"vocabulary with an entry and a draft",
         [](Lists &f) {
             auto *view = f.show(new DictionaryView(f.clock, f.page));
             ASSERT_TRUE(pumpUntil([&] {
                 return ProviderScope::read<VocabularyCubit>(f.page).state().fetchStatus == AsyncCommandStatus::completed;
             }));
             test::pumpPending();
             view->list()->addPhrase();
             test::pumpPending();
         }},
        {"snippets with a card",
         [](Lists &f) {
             f.show(new TextSnippetsView(f.page));
             ASSERT_TRUE(pumpUntil([&] {
                 return ProviderScope::read<TextSnippetsCubit>(f.page).state().fetchStatus == AsyncCommandStatus::completed;
             }));
             test::pumpPending();
         }},
        {"the snippet editor with a toast",
         [](Lists &f) {
             f.show(new TextSnippetsView(f.page));
             ASSERT_TRUE(pumpUntil([&] {
                 return ProviderScope::read<TextSnippetsCubit>(f.page).state().fetchStatus == AsyncCommandStatus::completed;
             }));
             QTest::mouseClick(f.window->findChild<QPushButton *>(QStringLiteral("snippet-add")), Qt::LeftButton);
             SnippetEditor *editor = nullptr;
             ASSERT_TRUE(pumpUntil([&] {
                 editor = f.window->findChild<SnippetEditor *>();
                 return editor && editor->isVisible();
             }));
             // A voice command already in use: the editor stays open and the toast says so.
             editor->triggerField()->setText(QStringLiteral("Sign Off"));
             editor->textField()->setPlainText(QStringLiteral("Bye"));
             QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
             ASSERT_TRUE(pumpUntil([&] { return !f.toasts().isEmpty(); }));
             test::pumpPending();
         }},
    };
    for (const AppLocale language : AppLocale::values) {
        for (const Screen &screen : screens) {
            SCOPED_TRACE(screen.name);
            SCOPED_TRACE(language.languageCode().toStdString());
            Lists fixture;
            runTask(fixture.locale.setLocale(language));
            test::pumpPending();
            ASSERT_NO_FATAL_FAILURE(screen.show(fixture));
            for (QWidget *shown : fixture.windows()) {
                EXPECT_EQ(test::accessibilityFaults(shown), test::Names()) << test::nameOf(shown).toStdString();
            }
        }
    }
}

// The buttons of a row say which entry they act on, and the editor's fields are named
// by their labels, in the language shown.
TEST(ListsScreenReader, TheRowsButtonsSayWhichEntryAndTheEditorsFieldsTheirLabels)
{
    Lists lists;
    runTask(lists.locale.setLocale(AppLocale::values.front()));
    auto *vocabulary = lists.show(new DictionaryView(lists.clock, lists.page));
    ASSERT_TRUE(pumpUntil([&] { return !vocabulary->list()->rowOrder().isEmpty(); }));
    test::pumpPending();
    PhraseRow *entry = vocabulary->list()->row(vocabulary->list()->rowOrder().first());
    const Translations &de = lists.locale.t();
    EXPECT_EQ(test::readingOf(entry->field()), (de.desktop().dictionary().title() + QStringLiteral(", text, Metoprolol")));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(entry->deleteButton())->text(QAccessible::Description),
              QStringLiteral("Metoprolol"));
    delete vocabulary;

    auto *snippetsView = lists.show(new TextSnippetsView(lists.page));
    ASSERT_TRUE(pumpUntil([&] { return !snippetsView->cards().isEmpty(); }));
    test::pumpPending();
    QWidget *card = snippetsView->cards().first()->findChild<QWidget *>(QStringLiteral("snippet-edit"));
    QWidget *remove = snippetsView->cards().first()->findChild<QWidget *>(QStringLiteral("snippet-delete"));
    EXPECT_EQ(test::readingOf(card), de.desktop().textSnippets().edit() + QStringLiteral(": sign off, push button"));
    EXPECT_EQ(test::readingOf(remove), de.desktop().textSnippets().delete_() + QStringLiteral(", push button"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(remove)->text(QAccessible::Description), QStringLiteral("sign off"));

    // Pressed as a screen reader presses it, the card opens the editor on its snippet.
    QAccessibleInterface *pressable = QAccessible::queryAccessibleInterface(card);
    ASSERT_TRUE(pressable->actionInterface());
    pressable->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    SnippetEditor *editor = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        editor = lists.window->findChild<SnippetEditor *>();
        return editor && editor->isVisible();
    }));
    EXPECT_EQ(test::readingOf(editor->triggerField()),
              de.desktop().textSnippets().trigger() + QStringLiteral(", text, sign off"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(editor->textField())->text(QAccessible::Name),
              de.desktop().textSnippets().text());
    editor->reject();
    ASSERT_TRUE(pumpUntil([&] { return !lists.window->findChild<SnippetEditor *>(); }));
}

} // namespace
} // namespace qv

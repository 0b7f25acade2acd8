// The app's screens as a screen reader meets them, in every language, as the product
// composes them: every object that takes the focus or can be pressed has a name, and
// nothing that can be pressed passes for a filler or a label. What a screen reader says
// at each screen's first stops is the table's other column.

#include "apps/desktop/features/main_scaffold/main_scaffold_view.h"
#include "apps/desktop/test/app_screens.h"
#include "packages/localization/locale_settings.h"
#include "testkit/accessibility.h"

#include <QApplication>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::apptest;

namespace {

// What a screen reader says at each stop of the screen's Tab round, from its first control.
test::Names readings()
{
    QWidget *first = QApplication::focusWidget();
    const test::Names said = test::readingsOf(test::tabRound());
    if (first) {
        first->setFocus(Qt::TabFocusReason);
    }
    return said;
}

} // namespace

TEST(ScreenReader, EveryScreenInEveryLanguageNamesItsControlsAndTheirRoles)
{
    for (const AppLocale language : AppLocale::values) {
        for (const AppScreen &screen : appScreens()) {
            SCOPED_TRACE(screen.name);
            SCOPED_TRACE(language.languageCode().toStdString());
            test::Names said;
            {
                TestApp app;
                test::runTask(app.test.context().localeSettings().setLocale(language));
                QWidget *window = screen.show(app);
                ASSERT_NE(window, nullptr);
                ASSERT_TRUE(window->isVisible());
                EXPECT_EQ(test::accessibilityFaults(window), test::Names());
                said = readings();
            }
            if (language.languageCode() == QStringLiteral("en")) {
                // What a screen reader says first, in the test's report (--gtest_output=xml).
                const test::Names first(said.begin(), said.begin() + std::min<std::size_t>(3, said.size()));
                ::testing::Test::RecordProperty(std::string("stops: ") + screen.name, ::testing::PrintToString(first));
            }
            if (screen.followsLanguage && language.languageCode() != QStringLiteral("de")) {
                // Shown in German first: the names follow the change.
                TestApp changed;
                test::runTask(changed.test.context().localeSettings().setLocale(AppLocale::values.front()));
                screen.show(changed);
                test::runTask(changed.test.context().localeSettings().setLocale(language));
                test::pumpPending(20);
                EXPECT_EQ(readings(), said) << "after a change of language";
            }
        }
    }
}

// A screen reader's press on a page tab (the sidebar's, Settings' menu) does what a click
// does, and the tabs' selected states follow.
TEST(ScreenReader, APressOnAPageTabChoosesItAndItsSelectedStateFollows)
{
    const auto press = [](QWidget *control) {
        QAccessibleInterface *object = QAccessible::queryAccessibleInterface(control);
        ASSERT_TRUE(object && object->actionInterface());
        ASSERT_TRUE(object->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        object->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        test::pumpPending(20);
    };
    TestApp app;
    const auto dictation = std::find_if(appScreens().begin(), appScreens().end(),
                                        [](const AppScreen &screen) { return screen.name == std::string("dictation tab"); });
    ASSERT_NE(dictation, appScreens().end());
    QWidget *window = dictation->show(app);
    const auto reading = [&](const char *name) {
        return test::readingOf(window->findChild<QWidget *>(QString::fromLatin1(name))).toStdString();
    };
    ASSERT_EQ(reading("SidebarItemDictation"), "Dictation, page tab, selected");
    press(window->findChild<QWidget *>(QStringLiteral("SidebarItemDictionary")));
    EXPECT_EQ(app.find<MainScaffoldView>("MainScaffoldView")->tab(), DesktopTab::DictionaryTab);
    EXPECT_EQ(reading("SidebarItemDictation"), "Dictation, page tab");
    EXPECT_EQ(reading("SidebarItemDictionary"), "Vocabulary, page tab, selected");

    press(window->findChild<QWidget *>(QStringLiteral("SidebarItemSettings")));
    QWidget *dialog = nullptr;
    ASSERT_TRUE(test::pumpUntil([&] {
        dialog = window->findChild<QWidget *>(QStringLiteral("SettingsDialog"));
        return dialog && dialog->isVisible();
    }));
    press(dialog->findChild<QWidget *>(QStringLiteral("SettingsMenuItem1")));
    EXPECT_TRUE(test::pumpUntil([&] { return dialog->findChild<QWidget *>(QStringLiteral("PersonalDataSettingsView")); }));
    EXPECT_EQ(test::readingOf(dialog->findChild<QWidget *>(QStringLiteral("SettingsMenuItem0"))).toStdString(),
              "General, page tab");
    EXPECT_EQ(test::readingOf(dialog->findChild<QWidget *>(QStringLiteral("SettingsMenuItem1"))).toStdString(),
              "Personal Data, page tab, selected");
}

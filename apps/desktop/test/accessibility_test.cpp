// The app's screens as a screen reader meets them, in every language, as the product
// composes them: every object that takes the focus or can be pressed has a name, and
// nothing that can be pressed passes for a filler or a label. What a screen reader says
// at each screen's first stops is the table's other column.

#include "apps/desktop/features/main_scaffold/main_scaffold_view.h"
#include "apps/desktop/test/app_test_support.h"
#include "packages/localization/locale_settings.h"
#include "testkit/accessibility.h"

#include <QApplication>
#include <QDialog>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::apptest;

namespace {

// A screen, from a started app: what brings it up and gives the window it lies in, its
// keyboard at the screen's first control; whether its texts follow a change of language
// while it shows (the settings dialog is built in the language of its opening).
struct Screen {
    const char *name;
    std::function<QWidget *(TestApp &)> show;
    bool followsLanguage = true;
};

QWidget *signedIn(TestApp &app)
{
    FakeIdentity::answer(app.identity->initializeCalls, true);
    test::pumpUntil([&] { return app.find<MainScaffoldView>("MainScaffoldView") != nullptr; });
    test::activate(app.provider->window());
    test::pumpUntil([] { return test::focusName() == QStringLiteral("SidebarItemDictation"); });
    return app.provider->window();
}

QWidget *tab(TestApp &app, const char *item)
{
    QWidget *window = signedIn(app);
    auto *entry = window->findChild<QWidget *>(QString::fromLatin1(item));
    entry->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Return);
    test::pumpPending(20);
    return window;
}

QDialog *settings(TestApp &app)
{
    tab(app, "SidebarItemSettings");
    QDialog *dialog = nullptr;
    test::pumpUntil([&] {
        dialog = app.provider->window()->findChild<QDialog *>(QStringLiteral("SettingsDialog"));
        return dialog && dialog->isActiveWindow();
    });
    test::pumpUntil([] { return test::focusName() == QStringLiteral("SettingsMenuItem0"); });
    return dialog;
}

const Screen kScreens[] = {
    {"login",
     [](TestApp &app) -> QWidget * {
         FakeIdentity::answer(app.identity->initializeCalls, false);
         test::pumpUntil([&] { return app.gate()->shown() == AuthenticationGate::Shown::login; });
         test::activate(app.provider->window());
         test::pumpUntil([] { return test::focusName() == QStringLiteral("LoginButton"); });
         return app.provider->window();
     }},
    {"permissions",
     [](TestApp &app) -> QWidget * {
         app.permissionChecks.accessibilityTrusted = false;
         FakeIdentity::answer(app.identity->initializeCalls, true);
         test::pumpUntil([&] { return app.find<QWidget>("PermissionsView") != nullptr; });
         test::activate(app.provider->window());
         test::pumpPending(20);
         return app.provider->window();
     }},
    {"dictation tab", [](TestApp &app) { return tab(app, "SidebarItemDictation"); }},
    {"vocabulary tab", [](TestApp &app) { return tab(app, "SidebarItemDictionary"); }},
    {"snippets tab", [](TestApp &app) { return tab(app, "SidebarItemTextSnippets"); }},
    {"settings, general", [](TestApp &app) -> QWidget * { return settings(app); }, false},
    {"settings, personal data",
     [](TestApp &app) -> QWidget * {
         QDialog *dialog = settings(app);
         test::press(Qt::Key_Down);
         test::press(Qt::Key_Return);
         test::pumpUntil([&] { return dialog->findChild<QWidget *>(QStringLiteral("PersonalDataSettingsView")); });
         test::pumpPending(20);
         return dialog;
     },
     false},
};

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
        for (const Screen &screen : kScreens) {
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

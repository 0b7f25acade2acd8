/*
 * Brings a started TestApp to a named screen by answering its pending identity call and then
 * moving focus and pressing keys, and hands back the window the screen lies in. The helpers build
 * on one another: settings() goes through tab(), which goes through signedIn(). Each path answers
 * the app's first initialize call, which can be done once, so every screen needs a fresh TestApp.
 */
#include "apps/desktop/test/app_screens.h"

#include "apps/desktop/features/main_scaffold/main_scaffold_view.h"
#include "testkit/keyboard.h"

#include <QApplication>
#include <QDialog>

namespace qv::apptest {

namespace {

QWidget *signedIn(TestApp &app)
{
    FakeIdentity::answer(app.identity->initializeCalls, true);
    test::pumpUntil([&] { return app.find<MainScaffoldView>("MainScaffoldView") != nullptr; });
    test::activate(app.provider->window());
    // Later key presses name no target widget, so the sidebar has to hold the focus before a
    // caller goes on.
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
    // Looked up again in each round, since the dialog may appear only some turns after the key
    // press; the last pointer found is what gets returned.
    QDialog *dialog = nullptr;
    test::pumpUntil([&] {
        dialog = app.provider->window()->findChild<QDialog *>(QStringLiteral("SettingsDialog"));
        return dialog && dialog->isActiveWindow();
    });
    test::pumpUntil([] { return test::focusName() == QStringLiteral("SettingsMenuItem0"); });
    return dialog;
}

} // namespace

const std::vector<AppScreen> &appScreens()
{
    static const std::vector<AppScreen> screens = {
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
             // TestApp grants this permission in its constructor, so it is withdrawn before the
             // sign-in is answered; otherwise the main window would come up instead.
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
             // settings() left the focus on SettingsMenuItem0, so one step down and Return open
             // the entry below it.
             test::press(Qt::Key_Down);
             test::press(Qt::Key_Return);
             test::pumpUntil([&] { return dialog->findChild<QWidget *>(QStringLiteral("PersonalDataSettingsView")); });
             test::pumpPending(20);
             return dialog;
         },
         false},
    };
    return screens;
}

} // namespace qv::apptest

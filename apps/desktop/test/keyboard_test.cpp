// The app from the keyboard alone, as the product composes it: the login view, signing in,
// the main window's sidebar and the settings dialog. Each screen's Tab order is a table
// in reading order that reaches every control it shows, Shift+Tab goes the same way back,
// and at every stop the focus ring stands out from what it covers.

#include "apps/desktop/features/main_scaffold/main_scaffold_view.h"
#include "apps/desktop/features/settings/view/push_to_talk_settings_section.h"
#include "apps/desktop/test/app_test_support.h"
#include "testkit/keyboard.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::apptest;

namespace {

struct SignedIn {
    SignedIn()
    {
        FakeIdentity::answer(app.identity->initializeCalls, true);
        test::pumpUntil([&] { return view() != nullptr; });
        test::activate(app.provider->window());
    }
    MainScaffoldView *view() const { return app.find<MainScaffoldView>("MainScaffoldView"); }
    QDialog *settings() const
    {
        auto *dialog = app.provider->window()->findChild<QDialog *>(QStringLiteral("SettingsDialog"));
        return dialog && dialog->isVisible() ? dialog : nullptr;
    }

    TestApp app;
};

} // namespace

TEST(Keyboard, TheLoginViewInReadingOrderAndEnterLogsIn)
{
    TestApp app;
    FakeIdentity::answer(app.identity->initializeCalls, false);
    ASSERT_TRUE(test::pumpUntil([&] { return app.gate()->shown() == AuthenticationGate::Shown::login; }));
    ASSERT_TRUE(test::activate(app.provider->window()));
    // The keyboard starts at the page's first control.
    ASSERT_TRUE(test::pumpUntil([] { return test::focusName() == QStringLiteral("LoginButton"); }));
    const test::TabWalk tabs = test::walkTabs(app.provider->window());
    EXPECT_EQ(tabs.order, (test::Names{"LoginButton", "LegalPrivacyLink", "LegalTermsLink", "LegalImprintLink",
                                       "LegalCookieLink"}));
    EXPECT_EQ(tabs.problems, test::Names());

    // Enter and Space on a legal link open its page.
    tabs.round[2]->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Return);
    tabs.round[4]->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Space);
    ASSERT_EQ(app.opened.size(), 2);
    EXPECT_TRUE(app.opened[0].path().endsWith(QStringLiteral("/general-terms-and-conditions")));
    EXPECT_TRUE(app.opened[1].path().endsWith(QStringLiteral("/cookie-notice")));

    // Enter on the focused "Log in" logs in; the keyboard moves to Cancel, which stands in its place.
    tabs.round[0]->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Return);
    ASSERT_EQ(app.identity->loginCalls.size(), 1u);
    EXPECT_EQ(test::focusName(), QStringLiteral("LoginCancelButton"));
    EXPECT_EQ(test::walkTabs(app.provider->window()).problems, test::Names());

    // Signed in, the keyboard is at the main window's first control.
    FakeIdentity::answer(app.identity->loginCalls, true);
    EXPECT_TRUE(test::pumpUntil([] { return test::focusName() == QStringLiteral("SidebarItemDictation"); }))
        << test::focusName().toStdString();
}

TEST(Keyboard, TheSidebarWithTabAndTheArrowKeysAndEnterOrSpaceChooses)
{
    SignedIn signedIn;
    MainScaffoldView *view = signedIn.view();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(test::pumpUntil([] { return test::focusName() == QStringLiteral("SidebarItemDictation"); }));
    const test::TabWalk tabs = test::walkTabs(view);
    // Without a back end here the Dictation page shows its load failure with a retry, and a toast.
    EXPECT_EQ(tabs.order, (test::Names{"SidebarItemDictation", "SidebarItemDictionary", "SidebarItemTextSnippets",
                                       "SidebarItemSettings", "AsyncStatusRetryButton", "ToastCloseButton"}));
    EXPECT_EQ(tabs.problems, test::Names());

    struct Step {
        Qt::Key key;
        const char *focus;
        DesktopTab tab;
    };
    const Step steps[] = {
        {Qt::Key_Down, "SidebarItemDictionary", DesktopTab::DictationTab},
        {Qt::Key_Return, "SidebarItemDictionary", DesktopTab::DictionaryTab},
        {Qt::Key_Down, "SidebarItemTextSnippets", DesktopTab::DictionaryTab},
        {Qt::Key_Space, "SidebarItemTextSnippets", DesktopTab::TextSnippetsTab},
        {Qt::Key_Up, "SidebarItemDictionary", DesktopTab::TextSnippetsTab},
        {Qt::Key_End, "SidebarItemSettings", DesktopTab::TextSnippetsTab},
        {Qt::Key_Down, "SidebarItemSettings", DesktopTab::TextSnippetsTab},
        {Qt::Key_Home, "SidebarItemDictation", DesktopTab::TextSnippetsTab},
        {Qt::Key_Enter, "SidebarItemDictation", DesktopTab::DictationTab},
    };
    tabs.round[0]->setFocus(Qt::TabFocusReason);
    for (const Step &step : steps) {
        test::press(step.key);
        EXPECT_EQ(test::focusName(), QString::fromLatin1(step.focus)) << step.focus;
        EXPECT_EQ(view->tab(), step.tab) << step.focus;
    }
}

// Each tab of the main window, chosen from the keyboard: the sidebar, then the tab's own
// controls, then the toasts. Without a back end here the tabs show their load failure (the
// vocabulary's without a retry) and a toast; the lists' own tables are in their tests.
TEST(Keyboard, EachTabOfTheMainWindowInReadingOrder)
{
    SignedIn signedIn;
    MainScaffoldView *view = signedIn.view();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(test::pumpUntil([] { return test::focusName() == QStringLiteral("SidebarItemDictation"); }));
    struct Tab {
        const char *item;
        DesktopTab tab;
        test::Names page;
    };
    const Tab tabs[] = {
        {"SidebarItemDictation", DesktopTab::DictationTab, {"AsyncStatusRetryButton"}},
        {"SidebarItemDictionary", DesktopTab::DictionaryTab, {}},
        {"SidebarItemTextSnippets", DesktopTab::TextSnippetsTab, {"AsyncStatusRetryButton"}},
    };
    const test::Names sidebar{"SidebarItemDictation", "SidebarItemDictionary", "SidebarItemTextSnippets",
                              "SidebarItemSettings"};
    for (const Tab &tab : tabs) {
        view->findChild<QWidget *>(QString::fromLatin1(tab.item))->setFocus(Qt::TabFocusReason);
        test::press(Qt::Key_Return);
        ASSERT_EQ(view->tab(), tab.tab) << tab.item;
        test::pumpPending();
        // The toasts come last, also when the page was made after them.
        test::Names order = sidebar;
        order.insert(order.end(), tab.page.begin(), tab.page.end());
        order.push_back("ToastCloseButton");
        view->findChild<QWidget *>(QStringLiteral("SidebarItemDictation"))->setFocus(Qt::TabFocusReason);
        const test::TabWalk walk = test::walkTabs(view);
        EXPECT_EQ(walk.order, order) << tab.item;
        EXPECT_EQ(walk.problems, test::Names()) << tab.item;
    }
}

TEST(Keyboard, TheSettingsDialogSectionBySectionAndEscapeClosesIt)
{
    SignedIn signedIn;
    ASSERT_TRUE(test::pumpUntil([] { return test::focusName() == QStringLiteral("SidebarItemDictation"); }));
    test::press(Qt::Key_End);
    test::press(Qt::Key_Return);
    ASSERT_TRUE(test::pumpUntil([&] { return signedIn.settings() && signedIn.settings()->isActiveWindow(); }));
    QDialog *dialog = signedIn.settings();
    // The keyboard starts at the section shown.
    ASSERT_TRUE(test::pumpUntil([] { return test::focusName() == QStringLiteral("SettingsMenuItem0"); }));
    // The microphone picker shows once the devices are listed.
    ASSERT_TRUE(test::pumpUntil([&] {
        auto *picker = dialog->findChild<QWidget *>(QStringLiteral("settings-microphone-selector"));
        auto *choice = picker ? picker->findChild<QComboBox *>() : nullptr;
        return choice && choice->isVisible();
    }));
    const test::TabWalk general = test::walkTabs(dialog);
    EXPECT_EQ(general.order,
              (test::Names{"SettingsMenuItem0", "SettingsMenuItem1", "SettingsLink/information-for-patients",
                           "SettingsLink/general-terms-and-conditions", "SettingsLink/data-processing-agreement",
                           "SettingsLink/data-privacy-apps", "SettingsLink/license-agreement", "ShortcutChangeButton",
                           "settings-microphone-selector/QComboBox", "settings-sounds", "CustomSignoutButton",
                           "SettingsDialogCloseButton"}));
    EXPECT_EQ(general.problems, test::Names());

    // The arrow keys go down the menu; Enter shows the section, the keyboard staying there.
    general.round[0]->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Down);
    EXPECT_EQ(test::focusName(), QStringLiteral("SettingsMenuItem1"));
    test::press(Qt::Key_Return);
    ASSERT_TRUE(test::pumpUntil([&] { return dialog->findChild<QWidget *>(QStringLiteral("PersonalDataSettingsView")); }));
    EXPECT_EQ(test::focusName(), QStringLiteral("SettingsMenuItem1"));
    // The page waits for the user's attributes here (its own table is in the personal-data tests).
    const test::TabWalk personal = test::walkTabs(dialog);
    EXPECT_EQ(personal.order,
              (test::Names{"SettingsMenuItem1", "SettingsLink/information-for-patients",
                           "SettingsLink/general-terms-and-conditions", "SettingsLink/data-processing-agreement",
                           "SettingsLink/data-privacy-apps", "SettingsLink/license-agreement", "SettingsDialogCloseButton",
                           "SettingsMenuItem0"}));
    EXPECT_EQ(personal.problems, test::Names());

    // Escape closes the dialog, as a click beside it does; the keyboard is back on Settings
    // once the window manager gives the window back its activation.
    test::press(Qt::Key_Escape);
    ASSERT_TRUE(test::pumpUntil([&] { return !signedIn.settings(); }));
    ASSERT_TRUE(test::activate(signedIn.app.provider->window()));
    ASSERT_TRUE(test::pumpUntil([] { return test::focusName() == QStringLiteral("SidebarItemSettings"); }));

    // Enter on the focused close button closes it too.
    test::press(Qt::Key_Space);
    ASSERT_TRUE(test::pumpUntil([&] { return signedIn.settings() && signedIn.settings()->isActiveWindow(); }));
    test::press(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(test::focusName(), QStringLiteral("SettingsDialogCloseButton"));
    test::press(Qt::Key_Return);
    EXPECT_TRUE(test::pumpUntil([&] { return !signedIn.settings(); }));
}

// Settings > Change from the keyboard: Enter or Space on "Change" starts recording and the
// editor asks for a combination; only keys pressed from then on make an attempt, so the
// release of the key that pressed "Change" shows no warning. Escape gives the keyboard back
// to "Change" with the dialog still open.
TEST(Keyboard, SettingsChangeRecordsOnlyTheKeysPressedAfterIt)
{
    SignedIn signedIn;
    ASSERT_TRUE(test::pumpUntil([] { return test::focusName() == QStringLiteral("SidebarItemDictation"); }));
    test::press(Qt::Key_End);
    test::press(Qt::Key_Return);
    ASSERT_TRUE(test::pumpUntil([&] { return signedIn.settings() && signedIn.settings()->isActiveWindow(); }));
    QDialog *dialog = signedIn.settings();
    auto *editor = dialog->findChild<ShortcutEditor *>(QStringLiteral("ShortcutEditor"));
    ASSERT_NE(editor, nullptr);
    editor->button()->setFocus(Qt::TabFocusReason);

    enum Shows { combination, prompt, warning };
    struct Step {
        Qt::Key key;
        bool recording;
        Shows shows;
        const char *focus;
    };
    const Step steps[] = {
        {Qt::Key_Return, true, prompt, "ShortcutEditor"},
        {Qt::Key_Escape, false, combination, "ShortcutChangeButton"},
        {Qt::Key_Space, true, prompt, "ShortcutEditor"},
        {Qt::Key_A, true, warning, "ShortcutEditor"},
        {Qt::Key_Escape, false, combination, "ShortcutChangeButton"},
        {Qt::Key_Enter, true, prompt, "ShortcutEditor"},
        {Qt::Key_Escape, false, combination, "ShortcutChangeButton"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(QKeySequence(step.key).toString().toStdString());
        test::press(step.key);
        EXPECT_EQ(editor->isCapturing(), step.recording);
        EXPECT_EQ(editor->message()->isVisible(), step.shows == warning);
        EXPECT_EQ(editor->findChild<QLabel *>(QStringLiteral("ShortcutPrompt")) != nullptr, step.shows == prompt);
        EXPECT_EQ(test::focusName(), QString::fromLatin1(step.focus));
        EXPECT_TRUE(dialog->isVisible());
    }
}

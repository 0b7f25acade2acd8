/*
 * Drives the desktop main screen through a test app with a fake identity service: sidebar clicks,
 * error toasts, sign-out and sign-in, and a permission that is lost and regained. The first tests
 * use a fixture that swaps in its own holders, pages and settings action, so that counters and
 * holder states can be checked directly. The later ones run the app's default screens with the
 * real settings dialog. Widgets are found by object name, and asynchronous steps are pumped until
 * a condition holds before the next check relies on them.
 */
#include "apps/desktop/features/main_scaffold/main_scaffold_view.h"
#include "apps/desktop/features/permissions/view/permissions_gate.h"
#include "apps/desktop/test/app_test_support.h"
#include "packages/common/widgets/toast_notification.h"
#include "runtime/async/async_command_status.h"

#include <QDialog>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::apptest;

namespace {

// A tab holder with a status and a message, like the settings and snippets holders.
struct HolderState {
    AsyncCommandStatus updateStatus = AsyncCommandStatus::initial;
    std::optional<QString> errorMessage;
    friend bool operator==(const HolderState &, const HolderState &) = default;
};
class FakeHolder : public Cubit<HolderState> {
public:
    FakeHolder() : Cubit(HolderState{}) {}
    // Replaces the whole state, so leaving out the message also clears an earlier one.
    void set(AsyncCommandStatus status, std::optional<QString> message = std::nullopt) { emit({status, message}); }
};
// Has no content because the tests only ask whether the scope has created it yet.
class LazyHolder {};

// Signed-in app whose main scaffold is built from fake parts. The builder lambdas capture `this`,
// so the fixture has to stay at one address while the app lives.
struct Scaffold {
    // Runs after `app` is constructed and expects the first initialize call to be pending already.
    // Answering it with true leads to the signed-in chain. The result of the wait is not checked
    // here, so view() can still be null afterwards.
    Scaffold()
    {
        app.identity->initializeCalls.front()->answer.add(true);
        app.identity->initializeCalls.pop_front();
        test::pumpUntil([&] { return view() != nullptr; });
    }
    // Looks the scaffold up afresh on each call, because signing out destroys it and a later
    // sign-in builds another.
    MainScaffoldView *view() const { return app.find<MainScaffoldView>("MainScaffoldView"); }

    // Counts builds of the vocabulary page across every scaffold this fixture makes, not per
    // scaffold.
    int pagesBuilt = 0;
    int settingsOpened = 0;
    // Declared after the counters, so they are initialised before the app can run the lambdas that
    // change them, and they outlive it on destruction.
    TestApp app{[this](AppContext &c) {
        SignedInChain chain = chainWithoutSettingsGate(c);
        CubitObserver *observer = &c.cubitObserver();
        // Runs once per scaffold, so a second sign-in gets new parts and new holders. The observer
        // is captured as a pointer by value because this lambda outlives the call that made it.
        chain.mainScaffold = [this, observer](QWidget *parent) -> QWidget * {
            MainScaffoldParts parts;
            parts.holders.push_back(provide<FakeHolder>([](ProviderScope &) { return std::make_shared<FakeHolder>(); }));
            parts.holders.push_back(provide<LazyHolder>([](ProviderScope &) { return std::make_shared<LazyHolder>(); }));
            parts.listeners.push_back([](QWidget *scaffold) {
                listenForErrorToasts<FakeHolder>(
                    scaffold,
                    [](const HolderState &before, const HolderState &after) {
                        // Matches the step into error, not the state itself: running to error
                        // passes, error to error does not, even when the message differs.
                        return after.updateStatus == AsyncCommandStatus::error &&
                               before.updateStatus != AsyncCommandStatus::error;
                    },
                    [](const HolderState &state) { return state.errorMessage.value_or(QString()); });
            });
            // The vocabulary page is the first to read its holder.
            parts.pages[1] = [this](QWidget *page) -> QWidget * {
                ++pagesBuilt;
                // The returned reference is not needed; the read itself is what makes the scope
                // create the lazy holder.
                ProviderScope::read<LazyHolder>(page);
                auto *label = new QLabel(QStringLiteral("vocabulary page"), page);
                label->setObjectName(QStringLiteral("VocabularyPage"));
                return label;
            };
            // Opens no dialog, so the sidebar test sees just the effect of the click on the
            // scaffold.
            parts.openSettings = [this](QWidget *) { ++settingsOpened; };
            return new MainScaffoldView(std::move(parts), observer, {}, parent);
        };
        return chain;
    }};
};

// Gives an empty string when no such label exists, so a missing page fails the comparison instead
// of dereferencing null.
QString pageTitle(MainScaffoldView *view)
{
    auto *title = view->findChild<QLabel *>(QStringLiteral("EmptyTabPageTitle"));
    return title ? title->text() : QString();
}

} // namespace

TEST(MainScaffold, TheSidebarEntriesSwitchTabsAndSettingsOpensTheDialogWithoutSelecting)
{
    Scaffold s;
    MainScaffoldView *view = s.view();
    ASSERT_NE(view, nullptr);
    auto item = [&](const char *name) { return view->findChild<SidebarItem *>(QString::fromLatin1(name)); };
    EXPECT_EQ(view->tab(), DesktopTab::DictationTab);
    EXPECT_EQ(pageTitle(view), QStringLiteral("Dictation"));
    EXPECT_EQ(item("SidebarItemDictation")->label(), QStringLiteral("Dictation"));
    EXPECT_TRUE(item("SidebarItemDictation")->isSelected());
    // Checked before any click: providing the holder must not create it while its page has not
    // been shown.
    EXPECT_FALSE(view->isCreated<LazyHolder>());

    // Dictation comes last because it is the starting tab; placed first, its click would change
    // nothing and prove nothing.
    const struct {
        const char *item;
        DesktopTab tab;
        const char *label;
    } rows[] = {{"SidebarItemTextSnippets", DesktopTab::TextSnippetsTab, "Text Snippets"},
                {"SidebarItemDictionary", DesktopTab::DictionaryTab, "Vocabulary"},
                {"SidebarItemDictation", DesktopTab::DictationTab, "Dictation"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.item);
        QTest::mouseClick(item(row.item), Qt::LeftButton);
        EXPECT_EQ(view->tab(), row.tab);
        EXPECT_TRUE(item(row.item)->isSelected());
        EXPECT_EQ(item(row.item)->label(), QString::fromLatin1(row.label));
        // The fixture supplies its own widget for this tab, so it is recognised by that widget's
        // name rather than by the empty page's title.
        if (row.tab == DesktopTab::DictionaryTab) {
            EXPECT_NE(view->findChild<QLabel *>(QStringLiteral("VocabularyPage")), nullptr);
        } else {
            EXPECT_EQ(pageTitle(view), QString::fromLatin1(row.label));
        }
    }
    // The vocabulary holder was made by its page, on first showing it.
    EXPECT_TRUE(view->isCreated<LazyHolder>());

    // The loop ended on Dictation, so this click really changes the tab. The count is taken after
    // it, which keeps the check independent of whether returning to a tab rebuilds its page.
    QTest::mouseClick(item("SidebarItemDictionary"), Qt::LeftButton);
    const int built = s.pagesBuilt;
    QTest::mouseClick(item("SidebarItemDictionary"), Qt::LeftButton);
    EXPECT_EQ(s.pagesBuilt, built) << "selecting the current tab again changes nothing";

    QTest::mouseClick(item("SidebarItemSettings"), Qt::LeftButton);
    EXPECT_EQ(s.settingsOpened, 1);
    EXPECT_FALSE(item("SidebarItemSettings")->isSelected());
    EXPECT_EQ(view->tab(), DesktopTab::DictionaryTab);
}

TEST(MainScaffold, AHolderTurningIntoAnErrorShowsOneToastWithItsMessage)
{
    Scaffold s;
    // Reads through the scaffold's own scope to get the same holder instance that the toast
    // listener watches.
    auto &holder = ProviderScope::read<FakeHolder>(s.view());
    ToastOverlay *overlay = ToastOverlay::of(s.view());
    ASSERT_NE(overlay, nullptr);
    auto titles = [&] {
        QStringList shown;
        for (ErrorToast *toast : overlay->toasts()) {
            shown << toast->title();
        }
        return shown;
    };
    // The titles are read with no pumping in between, so the toast has to exist by the time set()
    // returns.
    holder.set(AsyncCommandStatus::error, QStringLiteral("Saving failed."));
    holder.set(AsyncCommandStatus::error, QStringLiteral("Saving failed again."));
    EXPECT_EQ(titles(), QStringList{"Saving failed."}) << "an error that stays an error shows one toast";
    // Leaving the error state arms the listener again. The next error therefore adds a second
    // toast, although its text equals the first one's.
    holder.set(AsyncCommandStatus::running);
    holder.set(AsyncCommandStatus::error, QStringLiteral("Saving failed."));
    EXPECT_EQ(titles().size(), 2);
    holder.set(AsyncCommandStatus::completed);
    // This is a real step from completed to error, but the absent message becomes an empty string,
    // so the count stays at 2.
    holder.set(AsyncCommandStatus::error);
    EXPECT_EQ(titles().size(), 2) << "an error without a message shows nothing";
}

TEST(MainScaffold, SigningOutAndInAgainGivesANewScaffoldAtTheDictationTab)
{
    Scaffold s;
    // Moves off the starting tab first; otherwise the final check could not tell a new scaffold
    // from one that kept its tab.
    QTest::mouseClick(s.view()->findChild<SidebarItem *>(QStringLiteral("SidebarItemTextSnippets")), Qt::LeftButton);
    // The QPointer turns null when the widget is destroyed, so the wait below proves the old
    // scaffold is gone and that the view found later is a new one.
    QPointer<MainScaffoldView> first = s.view();
    spawn(s.app.gate()->cubit()->logout(), {}, QStringLiteral("test"));
    ASSERT_TRUE(test::pumpUntil([&] { return first.isNull(); }));
    ASSERT_TRUE(test::pumpUntil([&] { return s.app.find<QWidget>("LoginButton") != nullptr; }));
    QTest::mouseClick(s.app.find<QWidget>("LoginButton"), Qt::LeftButton);
    FakeIdentity::answer(s.app.identity->loginCalls, true);
    ASSERT_TRUE(test::pumpUntil([&] { return s.view() != nullptr; }));
    EXPECT_EQ(s.view()->tab(), DesktopTab::DictationTab);
}

// The settings dialog's sign-out link closes the dialog before it signs out, back to
// the login view.
TEST(MainScaffold, TheSignOutLinkInTheSettingsDialogReturnsToTheLoginView)
{
    TestApp app;
    FakeIdentity::answer(app.identity->initializeCalls, true);
    ASSERT_TRUE(test::pumpUntil([&] { return app.find<MainScaffoldView>("MainScaffoldView") != nullptr; }));
    QTest::mouseClick(app.find<QWidget>("SidebarItemSettings"), Qt::LeftButton);
    QWidget *signOut = nullptr;
    // Waits for visibility as well as existence, since findChild also returns hidden widgets.
    ASSERT_TRUE(test::pumpUntil([&] {
        signOut = app.provider->window()->findChild<QWidget *>(QStringLiteral("CustomSignoutButton"));
        return signOut && signOut->isVisible();
    }));
    auto *dialog = app.provider->window()->findChild<QDialog *>(QStringLiteral("SettingsDialog"));
    // The update status sits in the menu beside the version.
    auto *menu = dialog->findChild<QWidget *>(QStringLiteral("SettingsMenu"));
    ASSERT_NE(menu, nullptr);
    EXPECT_NE(menu->findChild<QWidget *>(QStringLiteral("UpdateStatusIndicator")), nullptr);
    // Records the order of events: -1 means the dialog never finished, 0 that it closed before the
    // logout call, and 1 that it closed after it.
    int logoutsWhenClosed = -1;
    QObject::connect(dialog, &QDialog::finished, [&] { logoutsWhenClosed = app.identity->logoutCalls; });
    QTest::mouseClick(signOut, Qt::LeftButton);
    ASSERT_TRUE(test::pumpUntil([&] { return app.gate()->shown() == AuthenticationGate::Shown::login; }));
    EXPECT_EQ(logoutsWhenClosed, 0);
    EXPECT_EQ(app.identity->logoutCalls, 1);
    // findChild would still find a hidden dialog, so null here means it was removed from the
    // window, not just closed.
    EXPECT_EQ(app.provider->window()->findChild<QWidget *>(QStringLiteral("SettingsDialog")), nullptr);
}

// Nothing answers "quorvane/launch_at_startup" here: the settings holder's load fails
// once, as the main screen first shows, and opening the dialog later adds no toast.
TEST(MainScaffold, WithoutALaunchAtStartupHandlerOneToastShowsAsTheMainScreenStarts)
{
    TestApp app;
    FakeIdentity::answer(app.identity->initializeCalls, true);
    ASSERT_TRUE(test::pumpUntil([&] { return app.find<MainScaffoldView>("MainScaffoldView") != nullptr; }));
    // Searches the whole window rather than one overlay, so a toast shown elsewhere in it would be
    // counted too.
    auto toasts = [&] {
        QStringList titles;
        for (ErrorToast *toast : app.provider->window()->findChildren<ErrorToast *>()) {
            titles << toast->title();
        }
        return titles;
    };
    ASSERT_TRUE(test::pumpUntil([&] { return !toasts().isEmpty(); }));
    EXPECT_EQ(toasts(), QStringList{"Settings could not be loaded."});
    EXPECT_TRUE(app.test.reporter->reports.join(u'\n').contains(QStringLiteral("SettingsRepositoryException")))
        << app.test.reporter->reports.join(u'\n').toStdString();

    QTest::mouseClick(app.find<QWidget>("SidebarItemSettings"), Qt::LeftButton);
    ASSERT_TRUE(test::pumpUntil([&] {
        auto *dialog = app.provider->window()->findChild<QWidget *>(QStringLiteral("SettingsDialog"));
        return dialog && dialog->isVisible();
    }));
    // There is no condition to wait for when nothing should happen, so pending work is given a
    // chance to run before the list is compared again. The clock stands still, which leaves the
    // first toast in place.
    test::pumpPending(20);
    EXPECT_EQ(toasts(), QStringList{"Settings could not be loaded."});
}

// A permission lost while the settings dialog is open: the next poll tick closes the
// dialog and shows the permissions screen in place of the main screen.
TEST(MainScaffold, APermissionLostWhileTheSettingsDialogIsOpenClosesItForThePermissionsScreen)
{
    TestApp app;
    FakeIdentity::answer(app.identity->initializeCalls, true);
    ASSERT_TRUE(test::pumpUntil([&] { return app.find<MainScaffoldView>("MainScaffoldView") != nullptr; }));
    QTest::mouseClick(app.find<QWidget>("SidebarItemSettings"), Qt::LeftButton);
    QPointer<QWidget> dialog;
    ASSERT_TRUE(test::pumpUntil([&] {
        dialog = app.provider->window()->findChild<QWidget *>(QStringLiteral("SettingsDialog"));
        return dialog && dialog->isVisible();
    }));

    // Set before the clock moves, so that the poll triggered by the one-second step already reads
    // the denied value.
    app.permissionChecks.listenAccess = platform::ListenEventAccess::Denied;
    app.test.clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(test::pumpUntil([&] { return app.find<QWidget>("PermissionsView") != nullptr; }));
    EXPECT_TRUE(dialog.isNull());
    EXPECT_EQ(app.find<MainScaffoldView>("MainScaffoldView"), nullptr);
    EXPECT_EQ(app.find<PermissionsGate>("PermissionsGate")->shown(), PermissionsGate::Shown::permissions);

    // Granting access again and advancing by another second must bring the main screen back
    // without a new sign-in.
    app.permissionChecks.listenAccess = platform::ListenEventAccess::Granted;
    app.test.clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(test::pumpUntil([&] { return app.find<MainScaffoldView>("MainScaffoldView") != nullptr; }));
}

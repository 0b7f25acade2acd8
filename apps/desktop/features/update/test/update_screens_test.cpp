/*
 * Checks the update dialogs, the listener that opens them and the status glyph, as seen, pressed
 * and read aloud. A Screen puts them into a themed, translated window whose scope hands out the
 * rig's cubit, so widgets and tests share one state. A test sets the fake service's answers,
 * brings the cubit to a status, opens or finds a widget and works it by mouse, keyboard or
 * accessibility action. Results arrive through the event loop, so it is pumped before they are
 * read. Closed gates hold a check, download or restart halfway so that the passing statuses can be
 * examined.
 */
#include "apps/desktop/features/update/test/update_fakes.h"
#include "apps/desktop/features/update/ui/update_dialogs.h"
#include "apps/desktop/features/update/ui/update_status_indicator.h"
#include "packages/updrover/src/core/update_errors.h"
#include "runtime/channels/channel_errors.h"
#include "packages/common/widgets/progress_indicator.h"
#include "packages/common/widgets/provider_scope.h"
#include "runtime/async/spawn.h"
#include "packages/localization/locale_settings.h"
#include "packages/localization/translation_provider.h"
#include "packages/theme/theme_data.h"
#include "testkit/accessibility.h"
#include "testkit/keyboard.h"
#include "testkit/testkit.h"

#include <QApplication>
#include <QCborMap>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QImage>

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::UpdateFeatureRig;
using test::offered;
using test::runTask;

// Saves `widget` when QV_SCREENSHOT_DIR names a folder.
void save(QWidget *widget, const QString &name)
{
    // An unset variable reads as an empty name, and then nothing is written.
    const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
    if (!folder.isEmpty()) {
        widget->grab().save(folder + QStringLiteral("/%1.png").arg(name));
    }
}

// The update feature under an English catalogue and the desktop theme, in a scope that
// provides the rig's state holder, as the main scaffold does.
struct Screen {
    // Members are destroyed in reverse order, so the provider goes before the locales, the
    // reporter and the rig declared above it.
    UpdateFeatureRig rig;
    test::RecordingReporter reporter;
    QString locale;
    // The lambda reads `locale` through `this` each time it is asked. A Screen therefore has to
    // stay where it was built, and `locale` is declared before this member so that it is ready for
    // the first question.
    LocaleSettings locales{reporter, [this] { return QStringList{locale}; }};
    ThemedRoot *root = new ThemedRoot(ThemeDataContainer::desktop());
    std::unique_ptr<TranslationProvider> provider;
    ProviderScope *scope = nullptr;

    // Takes the language the device is to report. The default is English, which the expected texts
    // in the tables rely on.
    explicit Screen(QString language = QStringLiteral("en-GB")) : locale(std::move(language))
    {
        // Settles the language before the provider and the widgets under it are built.
        runTask(locales.useDeviceLocale());
        provider = std::make_unique<TranslationProvider>(locales, root);
        // The local copy lets the factory below capture the shared_ptr itself. The scope then
        // hands out the rig's cubit and not a new one, so a command run by a test shows up in the
        // widgets.
        auto cubit = rig.cubit;
        std::vector<ProviderScope::Entry> entries;
        entries.push_back(provide<UpdateCubit>([cubit](ProviderScope &) { return cubit; }));
        scope = new ProviderScope(std::move(entries), root);
        auto *layout = new QHBoxLayout(root);
        layout->addWidget(scope);
        provider->resize(480, 320);
        provider->show();
    }

    // Searches the top-level windows of the whole application, not just this screen's, so a dialog
    // left open by an earlier block would be counted too. The cast also accepts derived classes:
    // asking for QDialog finds dialogs of every kind.
    template <typename T>
    QList<T *> shown() const
    {
        QList<T *> found;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            // A closed dialog may still wait for its deletion, so only visible ones count.
            if (auto *dialog = qobject_cast<T *>(widget); dialog && dialog->isVisible()) {
                found << dialog;
            }
        }
        return found;
    }
};

// Finds a button by its exact visible text, so the label must be in the screen's language; null
// when none has it.
QPushButton *button(QDialog *dialog, const QString &label)
{
    for (auto *candidate : dialog->findChildren<QPushButton *>()) {
        if (candidate->text() == label) {
            return candidate;
        }
    }
    return nullptr;
}

// One status of the update dialog: how to bring it about, and the texts and buttons the dialog
// must then show.
struct DialogCase {
    const char *name;
    std::function<void(Screen &)> reach;
    QString title;
    QString message;
    QStringList buttons;
    // Whether work is under way. This decides both that the progress indicator shows and that
    // Escape is ignored.
    bool progress;
};

// Each case reaches its status in a Screen of its own before the dialog opens, so the dialog has
// to take its content from the present state and not from a change it saw.
TEST(UpdateScreensTest, TheUpdateDialogPerStatus)
{
    // Returns a function that runs later, once its screen exists. Both inner lambdas hold their
    // own copy of the data, because this call is long over by then.
    const auto checked = [](UpdateCheckData data) {
        return [data](Screen &s) {
            s.rig.service->onCheck = [data] { return data; };
            runTask(s.rig.cubit->initializeAndCheckForUpdates());
        };
    };
    // The offer has to succeed before the download can fail, so the check comes first. The address
    // decides whether the failed dialog has an installer button, and the cause decides its
    // message.
    const auto failedWith = [](std::optional<QUrl> installer,
                               std::exception_ptr cause = test::failure("Download failed.")) {
        return [installer, cause](Screen &s) {
            s.rig.service->onCheck = [installer] { return offered("1.5.0", installer); };
            s.rig.service->onDownload = [cause] { std::rethrow_exception(cause); };
            runTask(s.rig.cubit->initializeAndCheckForUpdates());
            runTask(s.rig.cubit->downloadUpdate());
        };
    };
    // Ends at readyToRestart; the "installing" case goes on from there with a restart that is held
    // back.
    const auto downloaded = [](Screen &s) {
        s.rig.service->onCheck = [] { return offered("1.5.0"); };
        runTask(s.rig.cubit->initializeAndCheckForUpdates());
        runTask(s.rig.cubit->downloadUpdate());
    };
    const QString restartMessage = QStringLiteral(
        "The update has been downloaded and verified. Restart quorvane now to finish installing it. Save any work in "
        "progress before continuing.");
    const DialogCase cases[] = {
        {"available", checked(offered("1.5.0")), "Update available", "quorvane 1.5.0 is available.",
         {"Not now", "Download and update"}, false},
        {"available_without_version", checked(offered({})), "Update available", "A new version of quorvane is available.",
         {"Not now", "Download and update"}, false},
        {"available_installer_only",
         checked(offered("2.0.0", QUrl("https://downloads.example/Quorvane-2.0.dmg"), true)), "Update available",
         "quorvane 2.0.0 is available.", {"Not now", "Download installer"}, false},
        {"downloading",
         [](Screen &s) {
             s.rig.service->onCheck = [] { return offered("1.5.0"); };
             // Closed before the download starts, so that the download stays under way while the
             // dialog is examined.
             s.rig.service->downloadGateOpen = false;
             runTask(s.rig.cubit->initializeAndCheckForUpdates());
             // Waiting for this task with runTask would not end while the gate is closed, so it is
             // left running beside the test.
             spawn(s.rig.cubit->downloadUpdate(), {}, QStringLiteral("test"));
         },
         "Update available", "Downloading and verifying the update. Keep quorvane open while this finishes.", {}, true},
        {"ready_to_restart", downloaded, "Restart to update quorvane?", restartMessage, {"Not now", "Restart"}, false},
        {"installing",
         [downloaded](Screen &s) {
             downloaded(s);
             s.rig.service->restartGateOpen = false;
             spawn(s.rig.cubit->restartApp(), {}, QStringLiteral("test"));
         },
         "Installing update…", "Installing the update. quorvane will close and reopen automatically.", {}, true},
        {"error_with_installer", failedWith(QUrl("https://downloads.example/Quorvane.dmg")), "Update failed",
         "quorvane could not download or verify the update. Please try again later.", {"Download installer", "Close"},
         false},
        {"error", failedWith(std::nullopt), "Update failed",
         "quorvane could not download or verify the update. Please try again later.", {"Close"}, false},
        {"error_disk_full",
         failedWith(std::nullopt, std::make_exception_ptr(updrover::UpdateDiskFullError("/home/anna/.cache/x.part"))),
         "Update failed",
         "There is not enough free disk space to download the update. Free up some space, then try again.", {"Close"},
         false},
        {"error_folder_not_writable",
         failedWith(std::nullopt, std::make_exception_ptr(updrover::UpdateFolderNotWritableError("/home/anna/.cache"))),
         "Update failed",
         "quorvane cannot write to /home/anna/.cache, where it keeps downloaded updates. Make sure you can write to "
         "this folder, then try again.",
         {"Close"}, false},
    };
    for (const DialogCase &c : cases) {
        SCOPED_TRACE(c.name);
        Screen screen;
        c.reach(screen);
        UpdateDialog *dialog = showUpdateRestartDialog(screen.scope, *screen.rig.cubit);
        test::pumpPending();
        EXPECT_EQ(dialog->title(), c.title);
        EXPECT_EQ(dialog->message(), c.message);
        EXPECT_EQ(dialog->buttonLabels(), c.buttons);
        // The indicator is looked up without a null check, so it has to exist in every status and
        // only its visibility may change.
        EXPECT_EQ(dialog->findChild<CircularProgressIndicator *>()->isVisible(), c.progress);
        save(dialog, QStringLiteral("update_dialog_%1").arg(QLatin1StringView(c.name)));
        // Escape leaves a running download or install on screen.
        dialog->reject();
        // Read right after reject() with no events pumped in between, because a closed dialog
        // deletes itself later and the pointer would then be stale.
        EXPECT_EQ(dialog->isVisible(), c.progress);
        // Lets a held download or restart run to its end while the screen it reports to still
        // exists. For the other cases the gates are open already and this changes nothing.
        screen.rig.service->downloadGateOpen = true;
        screen.rig.service->restartGateOpen = true;
        test::pumpPending();
    }
}

// Every update dialog from the keyboard: it opens at its primary button, Tab goes round
// its controls (Shift+Tab the same way back) with the ring standing out at every stop,
// and Escape closes it. Enter on "Not now" is that choice, never the primary action.
TEST(UpdateScreensTest, EveryDialogFromTheKeyboard)
{
    // One dialog with the names of its focus stops, in the order Tab visits them from the opening
    // one.
    struct Case {
        const char *name;
        std::function<QDialog *(Screen &)> open;
        test::Names order;
    };
    const QUrl installer(QStringLiteral("https://downloads.example/Quorvane-2.0.dmg"));
    // Named because it serves twice: as the first case and again for the separate "Not now" run at
    // the end.
    const auto available = [](Screen &s) -> QDialog * {
        s.rig.service->onCheck = [] { return offered("1.5.0"); };
        runTask(s.rig.cubit->initializeAndCheckForUpdates());
        return showUpdateRestartDialog(s.scope, *s.rig.cubit);
    };
    const std::vector<Case> cases = {
        {"update available", available, {"UpdateDialogPrimaryButton", "UpdateDialogButton"}},
        {"update failed with an installer",
         [installer](Screen &s) -> QDialog * {
             s.rig.service->onCheck = [installer] { return offered("1.5.0", installer); };
             s.rig.service->onDownload = [] { std::rethrow_exception(test::failure("Download failed.")); };
             runTask(s.rig.cubit->initializeAndCheckForUpdates());
             runTask(s.rig.cubit->downloadUpdate());
             return showUpdateRestartDialog(s.scope, *s.rig.cubit);
         },
         {"UpdateDialogPrimaryButton", "UpdateDialogButton"}},
        {"manual install",
         [installer](Screen &s) -> QDialog * {
             // The address has to be offered first, since the link it produces is the second focus
             // stop expected below.
             s.rig.service->onCheck = [installer] { return offered("1.5.0", installer); };
             runTask(s.rig.cubit->initializeAndCheckForUpdates());
             return showManualInstallDialog(s.scope, *s.rig.cubit);
         },
         {"UpdateDialogPrimaryButton", "ManualInstallLink"}},
        {"approval", [](Screen &s) -> QDialog * { return showApprovalDialog(s.scope, *s.rig.cubit); },
         {"UpdateDialogPrimaryButton", "UpdateDialogButton"}},
        {"previous install failed", [](Screen &s) -> QDialog * { return showPreviousInstallFailedDialog(s.scope); },
         {"UpdateDialogPrimaryButton"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Screen screen;
        // Escape closes the dialog, which may then delete itself while events are pumped. The
        // guarded pointer turns null in that case, and the wait below takes null as closed.
        QPointer<QDialog> dialog = c.open(screen);
        // Key presses and focus need an active window, so the walk cannot start before this
        // succeeds.
        ASSERT_TRUE(test::activate(dialog));
        // Focus arrives through the event loop, so the opening stop is awaited before the walk
        // begins from it.
        ASSERT_TRUE(test::pumpUntil([] { return test::focusName() == QStringLiteral("UpdateDialogPrimaryButton"); }));
        const test::TabWalk tabs = test::walkTabs(dialog);
        EXPECT_EQ(tabs.order, c.order);
        EXPECT_EQ(tabs.problems, test::Names());
        test::press(Qt::Key_Escape);
        EXPECT_TRUE(test::pumpUntil([&] { return !dialog || !dialog->isVisible(); }));
    }

    // A run of its own, since the walk above ended with Escape and never pressed a button. One Tab
    // leads from the primary button to "Not now", and Return is pressed there.
    Screen screen;
    QPointer<QDialog> dialog = available(screen);
    ASSERT_TRUE(test::activate(dialog));
    test::press(Qt::Key_Tab);
    ASSERT_EQ(test::focusName(), QStringLiteral("UpdateDialogButton"));
    test::press(Qt::Key_Return);
    EXPECT_TRUE(test::pumpUntil([&] { return !dialog || !dialog->isVisible(); }));
    // A QDialog may pass Return on to its default button, which here would start the download. The
    // missing call proves that the focused button took the key.
    EXPECT_FALSE(screen.rig.service->calls.contains(QStringLiteral("download")));
}

// One dialog has to live through the offer, the download and the restart question, changing its
// content on the way.
TEST(UpdateScreensTest, TheDialogFollowsTheDownloadAndAnOfferOpensItOnce)
{
    Screen screen;
    // The scope is its parent and owns it, so no variable is kept. From here on the listener opens
    // the dialogs, not the test.
    new UpdatePromptListener(screen.scope);
    screen.rig.service->onCheck = [] { return offered("1.5.0"); };
    screen.rig.service->downloadGateOpen = false;
    runTask(screen.rig.cubit->initializeAndCheckForUpdates());
    ASSERT_EQ(screen.shown<UpdateDialog>().size(), 1);
    UpdateDialog *dialog = screen.shown<UpdateDialog>().first();

    QTest::mouseClick(button(dialog, "Download and update"), Qt::LeftButton);
    // The title is the same for the offer and the running download, so the missing buttons are
    // what tells the two apart.
    ASSERT_TRUE(test::pumpUntil([&] { return dialog->title() == "Update available" && dialog->buttonLabels().isEmpty(); }));
    screen.rig.service->downloadGateOpen = true;
    // The same pointer is read as before the download, so this shows the open dialog changing and
    // not a new one taking its place.
    ASSERT_TRUE(test::pumpUntil([&] { return dialog->buttonLabels() == QStringList({"Not now", "Restart"}); }));
    EXPECT_EQ(screen.shown<UpdateDialog>().size(), 1);

    // Pointing at the glyph keeps the verified download: no check, the dialog stays as it is.
    auto *indicator = new UpdateStatusIndicator(screen.scope);
    // An event built by hand and sent straight to the glyph, so the result does not depend on
    // where the real pointer is.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(indicator, &enter);
    test::pumpPending();
    EXPECT_EQ(screen.rig.cubit->state().status, UpdateStatus::readyToRestart);
    EXPECT_EQ(screen.shown<UpdateDialog>().size(), 1);
    EXPECT_EQ(dialog->buttonLabels(), QStringList({"Not now", "Restart"}));
}

// A check while the offer is on screen finds it again: the offer shows once, not twice.
TEST(UpdateScreensTest, AnOfferAlreadyOnScreenIsNotOpenedAgain)
{
    // The second check passes through checking and comes back to available, so the listener meets
    // a new offer while the first is still on screen.
    Screen screen;
    new UpdatePromptListener(screen.scope);
    screen.rig.service->onCheck = [] { return offered("1.5.0"); };
    runTask(screen.rig.cubit->initializeAndCheckForUpdates());
    ASSERT_EQ(screen.shown<UpdateDialog>().size(), 1);
    runTask(screen.rig.cubit->checkForUpdates());
    // Gives a second dialog, if one were on its way, the chance to open before the count.
    test::pumpPending();
    EXPECT_EQ(screen.shown<UpdateDialog>().size(), 1);
    // Once it was put away, a later check offers it again.
    QTest::mouseClick(button(screen.shown<UpdateDialog>().first(), "Not now"), Qt::LeftButton);
    // The next check must start after the dialog has gone; otherwise it would count as an offer
    // still on screen.
    ASSERT_TRUE(test::pumpUntil([&] { return screen.shown<UpdateDialog>().isEmpty(); }));
    runTask(screen.rig.cubit->checkForUpdates());
    test::pumpPending();
    EXPECT_EQ(screen.shown<UpdateDialog>().size(), 1);
}

// Three separate starts: one with the listener present, one with the listener added afterwards,
// and one with no failed install to tell of.
TEST(UpdateScreensTest, AnEarlierRunsFailedInstallIsToldOnceAtStart)
{
    // The notice is found by its object name, because a search for QDialog also returns the update
    // dialogs.
    const auto notices = [](Screen &screen) {
        QList<QDialog *> found;
        for (QDialog *dialog : screen.shown<QDialog>()) {
            if (dialog->objectName() == u"PreviousInstallFailedDialog") {
                found << dialog;
            }
        }
        return found;
    };
    // Told when the start finds it, whatever the check finds afterwards, and only once.
    {
        Screen screen;
        new UpdatePromptListener(screen.scope);
        // Set before the start, since the start is what finds the earlier failure.
        screen.rig.service->earlierInstallFailed = true;
        screen.rig.service->onCheck = [] { return offered("1.5.0"); };
        runTask(screen.rig.cubit->initializeAndCheckForUpdates());
        ASSERT_EQ(notices(screen).size(), 1);
        QDialog *notice = notices(screen).first();
        // The labels come in the order of the dialog's children, so the title is expected before
        // the message, and no third label may appear.
        const auto labels = notice->findChildren<QLabel *>();
        QStringList texts;
        for (QLabel *label : labels) {
            texts << label->text();
        }
        EXPECT_EQ(texts, QStringList({"Update failed",
                                      "quorvane could not install the update automatically. Please try again later."}));
        // One notice at a time: the new offer waits until the failure has been read.
        EXPECT_EQ(screen.shown<UpdateDialog>().size(), 0) << "the offer opened over the failure notice";
        // A further check while the notice is open may not add a second notice.
        runTask(screen.rig.cubit->checkForUpdates());
        EXPECT_EQ(notices(screen).size(), 1);
        // Pressing OK is enough to bring up the waiting offer; no new check is run between here
        // and the counts below.
        QTest::mouseClick(button(notice, "OK"), Qt::LeftButton);
        test::pumpPending();
        EXPECT_EQ(notices(screen).size(), 0);
        EXPECT_EQ(screen.shown<UpdateDialog>().size(), 1) << "the offer follows the notice";
        // With the failure already read, another check brings back neither the notice nor a second
        // offer.
        runTask(screen.rig.cubit->checkForUpdates());
        EXPECT_EQ(notices(screen).size(), 0);
        EXPECT_EQ(screen.shown<UpdateDialog>().size(), 1);
    }
    // A screen built after the start still tells it.
    {
        Screen screen;
        screen.rig.service->earlierInstallFailed = true;
        runTask(screen.rig.cubit->initialize());
        // The listener arrives after the change has happened, so it has to look at the state it
        // finds and not just wait for the next one.
        new UpdatePromptListener(screen.scope);
        EXPECT_EQ(notices(screen).size(), 1);
        // Closed by hand because shown() looks at the whole application, and an open notice could
        // be counted by the next block.
        for (QDialog *notice : notices(screen)) {
            notice->close();
        }
    }
    // Nothing to tell after a start without one.
    {
        Screen screen;
        new UpdatePromptListener(screen.scope);
        runTask(screen.rig.cubit->initializeAndCheckForUpdates());
        EXPECT_EQ(notices(screen).size(), 0);
    }
}

// Follows a pressed "Restart" through approval asked for again, approval put off and a failed
// hand-off, and then looks at the manual install dialog when there is an address.
TEST(UpdateScreensTest, RestartOutcomes)
{
    // Approval needed: the update dialog stays, the approval dialog comes on top.
    {
        Screen screen;
        screen.rig.service->onCheck = [] { return offered("1.5.0"); };
        screen.rig.service->onRestart = [] { return UpdateRestartKind::approvalRequired; };
        runTask(screen.rig.cubit->initializeAndCheckForUpdates());
        runTask(screen.rig.cubit->downloadUpdate());
        UpdateDialog *dialog = showUpdateRestartDialog(screen.scope, *screen.rig.cubit);
        // The cubit passes through installing and returns to readyToRestart when approval is
        // missing, which is why the dialog is expected to stay with its title unchanged.
        QTest::mouseClick(button(dialog, "Restart"), Qt::LeftButton);
        ASSERT_TRUE(test::pumpUntil([&] { return !screen.shown<ApprovalDialog>().isEmpty(); }));
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->title(), "Restart to update quorvane?");
        ApprovalDialog *approval = screen.shown<ApprovalDialog>().first();
        // The update dialog is the parent, so the approval dialog stays above it and belongs to
        // it.
        EXPECT_EQ(approval->parentWidget(), dialog);
        save(approval, QStringLiteral("approval_dialog"));
        // Linux words: the administrator's approval was not given; no settings to open.
        EXPECT_EQ(approval->findChild<QLabel *>(QStringLiteral("UpdateDialogTitle"))->text(),
                  "Administrator approval needed");
        EXPECT_EQ(approval->findChild<QLabel *>(QStringLiteral("UpdateDialogMessage"))->text(),
                  "Installing this update for every user of this computer needs an administrator’s approval, and it was "
                  "not given. Choose “Ask again” to request it once more.");
        // Just "Ask again" and "Not now"; a third button would offer a step that has no meaning
        // here.
        EXPECT_EQ(approval->findChildren<QPushButton *>().size(), 2);
        // Asking again restarts once more: approved this time, the installer takes over.
        int restarts = 0;
        // Replaced only now, after the first attempt was refused, so the second attempt gets a
        // different answer. The counter tells the new attempt from the earlier one.
        screen.rig.service->onRestart = [&restarts] {
            ++restarts;
            return UpdateRestartKind::scheduled;
        };
        QTest::mouseClick(button(approval, "Ask again"), Qt::LeftButton);
        ASSERT_TRUE(test::pumpUntil([&] { return restarts == 1; }));
        EXPECT_TRUE(screen.shown<ApprovalDialog>().isEmpty());
        EXPECT_TRUE(screen.shown<ManualInstallDialog>().isEmpty());
        // Once the hand-off is scheduled the cubit stays at installing and does not return to
        // readyToRestart as it did after the refusal.
        EXPECT_EQ(screen.rig.cubit->state().status, UpdateStatus::installing);
    }
    // "Not now" leaves the download waiting for a later Restart.
    {
        Screen screen;
        screen.rig.service->onCheck = [] { return offered("1.5.0"); };
        screen.rig.service->onRestart = [] { return UpdateRestartKind::approvalRequired; };
        runTask(screen.rig.cubit->initializeAndCheckForUpdates());
        runTask(screen.rig.cubit->downloadUpdate());
        UpdateDialog *dialog = showUpdateRestartDialog(screen.scope, *screen.rig.cubit);
        QTest::mouseClick(button(dialog, "Restart"), Qt::LeftButton);
        ASSERT_TRUE(test::pumpUntil([&] { return !screen.shown<ApprovalDialog>().isEmpty(); }));
        // Closes only the approval dialog; the update dialog beneath has to remain usable with the
        // same question.
        QTest::mouseClick(button(screen.shown<ApprovalDialog>().first(), "Not now"), Qt::LeftButton);
        ASSERT_TRUE(test::pumpUntil([&] { return screen.shown<ApprovalDialog>().isEmpty(); }));
        EXPECT_EQ(screen.rig.cubit->state().status, UpdateStatus::readyToRestart);
        EXPECT_EQ(dialog->title(), "Restart to update quorvane?");
    }
    // A failed hand-off without an installer address: only the install-failed text; an
    // application this user cannot replace says who can, and its status stays so.
    const struct {
        const char *name;
        // The exception the service throws from the restart, kept as a pointer because the three
        // rows use different types.
        std::exception_ptr failure;
        const char *message;
        // The first two rows end in error. The third ends in administratorRequired, because trying
        // again would not help a user who cannot replace the application.
        UpdateStatus status;
    } failures[] = {
        {"install failed", test::failure("Install failed."),
         "quorvane could not install the update automatically. Please try again later.", UpdateStatus::error},
        {"no room for the helper's copy",
         std::make_exception_ptr(PlatformException(QStringLiteral("InstallError"),
                                                   QStringLiteral("Unable to prepare update installation."),
                                                   QCborMap{{QStringLiteral("phase"), QStringLiteral("installPreparation")},
                                                            {QStringLiteral("reason"), QStringLiteral("installVolumeFull")},
                                                            {QStringLiteral("action"), QStringLiteral("freeDiskSpace")}})),
         "There is not enough free disk space to download the update. Free up some space, then try again.",
         UpdateStatus::error},
        {"folder not writable", std::make_exception_ptr(updrover::UpdateInstallLocationError("/Applications")),
         "Contact your IT department to update quorvane.", UpdateStatus::administratorRequired},
    };
    // The texts shown differ from the exceptions' own: "Install failed." becomes the general
    // install text, the platform error whose details name a full volume becomes the disk space
    // text, and the unwritable location becomes the advice to contact the IT department.
    for (const auto &c : failures) {
        SCOPED_TRACE(c.name);
        Screen screen;
        screen.rig.service->onCheck = [] { return offered("1.5.0"); };
        // A member cannot be captured by its name, so the pointer is copied into a local first and
        // the callback holds its own copy.
        const std::exception_ptr failure = c.failure;
        screen.rig.service->onRestart = [failure]() -> UpdateRestartKind { std::rethrow_exception(failure); };
        runTask(screen.rig.cubit->initializeAndCheckForUpdates());
        runTask(screen.rig.cubit->downloadUpdate());
        UpdateDialog *dialog = showUpdateRestartDialog(screen.scope, *screen.rig.cubit);
        // The update dialog is expected to give way to the manual one and may delete itself
        // meanwhile, so it is watched through a guarded pointer.
        QPointer<UpdateDialog> watched(dialog);
        QTest::mouseClick(button(dialog, "Restart"), Qt::LeftButton);
        ASSERT_TRUE(test::pumpUntil([&] { return !screen.shown<ManualInstallDialog>().isEmpty(); }));
        EXPECT_TRUE(!watched || !watched->isVisible());
        EXPECT_EQ(screen.rig.cubit->state().status, c.status);
        ManualInstallDialog *manual = screen.shown<ManualInstallDialog>().first();
        EXPECT_EQ(manual->message(), c.message);
        // The offer carried no installer address, so there is nothing to link to.
        EXPECT_EQ(manual->link(), nullptr);
        // Spaces become underscores for the file name, so the first case is saved under a name
        // ending in "install_failed".
        save(manual, QStringLiteral("manual_install_dialog_") + QString::fromLatin1(c.name).replace(u' ', u'_'));
    }
    // With an address: the link, and the browser note when no browser opened it.
    {
        Screen screen;
        const QUrl installer("https://downloads.example/Quorvane.dmg");
        screen.rig.service->onCheck = [installer] { return offered("1.5.0", installer); };
        // Answers as the real service does when no app takes the address, so the dialog has to
        // deal with an exception and not with a flag.
        screen.rig.service->onOpenInstaller = [](const QUrl &url) {
            throw UpdateServiceException(QStringLiteral("No app opened %1").arg(url.toString()));
        };
        runTask(screen.rig.cubit->initializeAndCheckForUpdates());
        // Opened directly, without a failed restart before it; the address it shows comes from the
        // state the check left in the cubit.
        ManualInstallDialog *manual = showManualInstallDialog(screen.scope, *screen.rig.cubit);
        test::pumpPending();
        EXPECT_EQ(manual->message(),
                  "Automatic installation failed. Download the latest installer using the link below, quit quorvane, "
                  "then run the installer and reopen the app.");
        ASSERT_NE(manual->link(), nullptr);
        EXPECT_TRUE(manual->link()->text().contains(installer.toString()));
        EXPECT_FALSE(manual->browserNote()->isVisible());
        // Raises the label's own signal, because a mouse click would need the pixel position of
        // the link within the text.
        manual->link()->linkActivated(installer.toString());
        ASSERT_TRUE(test::pumpUntil([&] { return manual->browserNote()->isVisible(); }));
        EXPECT_EQ(manual->browserNote()->text(),
                  "Could not open the browser. Copy the download address above and paste it into your browser.");
        save(manual, QStringLiteral("manual_install_dialog_browser_failed"));
    }
}

// Every text of `dialog` shows whole: each label as tall as its wrapped text needs and
// inside the dialog's card.
void expectWholeTexts(UpdateCardDialog *dialog)
{
    // The card is only part of the dialog, whose remaining area dims the window, so texts are
    // measured against the card and not against the dialog's size.
    const QRect card = dialog->cardGeometry();
    for (QLabel *label : dialog->findChildren<QLabel *>()) {
        // Hidden labels, such as the browser note before it is needed, have no settled place and
        // are passed over.
        if (!label->isVisibleTo(dialog) || label->text().isEmpty()) {
            continue;
        }
        SCOPED_TRACE(label->text().toStdString());
        // The height the text needs once wrapped at the label's present width; a lower label would
        // cut off its last lines.
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
        // A label's own position is relative to its parent, so it is converted to the dialog's
        // coordinates, which the card is given in.
        const QRect place(label->mapTo(dialog, QPoint(0, 0)), label->size());
        EXPECT_TRUE(card.contains(place)) << "label outside the card";
    }
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        EXPECT_TRUE(card.contains(QRect(button->mapTo(dialog, QPoint(0, 0)), button->size())))
            << button->text().toStdString();
    }
    // The card is drawn on the surface colour over the dimmed window.
    const QImage picture = dialog->grab().toImage();
    // The picture is in device pixels and the geometry in logical ones. At a ratio of 2, the point
    // (100, 4) is read at (200, 8).
    const qreal scale = picture.devicePixelRatio();
    const auto pixel = [&](QPoint at) { return picture.pixelColor(at * scale); };
    // Four pixels below the card's top edge at half its width, a spot that should lie above the
    // content and show the bare surface.
    EXPECT_EQ(pixel(card.topLeft() + QPoint(card.width() / 2, 4)), QColor(Qt::white));
    // The sample is taken halfway between the dialog's top and the card, so a card at 100 is
    // sampled at 50. With the card at the very top there is no strip to sample. White has a
    // lightness of 255, so a value under 200 means that the area is darkened.
    if (card.top() > 2) {
        EXPECT_LT(pixel(QPoint(card.center().x(), card.top() / 2)).lightness(), 200) << "the window is not dimmed";
    }
}

// The update dialogs draw a card of their own over the dimmed window, and their texts show
// whole in every language the app ships, also when the dialog grows with the state.
TEST(UpdateScreensTest, TheDialogsShowTheirWholeTextOnACardInEveryLanguage)
{
    // Each language runs the same path in a new Screen: the offer, the finished download, a failed
    // install, and then a refused approval.
    for (const char *language : {"en-GB", "de-DE", "fr-FR", "it-IT"}) {
        SCOPED_TRACE(language);
        // The language part alone goes into the picture names, so "de-DE" gives "de".
        const QString name = QString::fromLatin1(language).left(2);
        Screen screen{QString::fromLatin1(language)};
        screen.provider->resize(1000, 700);
        screen.rig.service->onCheck = [] { return offered("1.5.0"); };
        screen.rig.service->onRestart = []() -> UpdateRestartKind {
            std::rethrow_exception(test::failure("Install failed."));
        };
        runTask(screen.rig.cubit->initializeAndCheckForUpdates());
        // Left open while the download below runs, so the second measurement finds the same dialog
        // after its text has grown.
        UpdateDialog *dialog = showUpdateAvailableDialog(screen.scope);
        test::pumpPending();
        expectWholeTexts(dialog);
        save(dialog, "update_dialog_available_" + name);
        runTask(screen.rig.cubit->downloadUpdate());
        test::pumpPending();
        expectWholeTexts(dialog);
        save(dialog, "update_dialog_ready_to_restart_" + name);

        // The label is translated, so the button is chosen by position: the primary one is last,
        // as in "Not now", "Restart".
        QTest::mouseClick(button(dialog, dialog->buttonLabels().last()), Qt::LeftButton);
        ASSERT_TRUE(test::pumpUntil([&] { return !screen.shown<ManualInstallDialog>().isEmpty(); }));
        ManualInstallDialog *manual = screen.shown<ManualInstallDialog>().first();
        test::pumpPending();
        expectWholeTexts(manual);
        save(manual, "manual_install_dialog_" + name);
        // Put away before the second half, which brings up dialogs of its own.
        manual->close();

        // The administrator's approval not given, in the language's own words.
        screen.rig.service->onCheck = [] { return offered("1.5.0"); };
        screen.rig.service->onRestart = [] { return UpdateRestartKind::approvalRequired; };
        // The failed restart gave up the download and left the cubit in error. A new check and a
        // new download are needed before another restart is accepted.
        runTask(screen.rig.cubit->checkForUpdates());
        runTask(screen.rig.cubit->downloadUpdate());
        UpdateDialog *restart = showUpdateRestartDialog(screen.scope, *screen.rig.cubit);
        QTest::mouseClick(button(restart, restart->buttonLabels().last()), Qt::LeftButton);
        ASSERT_TRUE(test::pumpUntil([&] { return !screen.shown<ApprovalDialog>().isEmpty(); }));
        ApprovalDialog *approval = screen.shown<ApprovalDialog>().first();
        test::pumpPending();
        expectWholeTexts(approval);
        for (const QLabel *label : approval->findChildren<QLabel *>()) {
            // The approval text has one wording for each platform, so a translation that used the
            // other platform's words would show up here.
            EXPECT_FALSE(label->text().contains(QStringLiteral("macOS"))) << label->text().toStdString();
        }
        save(approval, "approval_dialog_" + name);
    }
}

TEST(UpdateScreensTest, AnInstallerOnlyReleaseOpensItsInstallerNeverADownload)
{
    Screen screen;
    const QUrl installer("https://downloads.example/Quorvane-2.0.dmg");
    // Collects the addresses passed to the service, so the test can tell that exactly one was
    // opened and which.
    QList<QUrl> opened;
    screen.rig.service->onCheck = [installer] { return offered("2.0.0", installer, true); };
    screen.rig.service->onOpenInstaller = [&](const QUrl &url) { opened << url; };
    runTask(screen.rig.cubit->initializeAndCheckForUpdates());
    // The dialog deletes itself once closed.
    QPointer<UpdateDialog> dialog = showUpdateAvailableDialog(screen.scope);
    QTest::mouseClick(button(dialog, "Download installer"), Qt::LeftButton);
    // The click starts its work through the event loop, so the test waits for the address to
    // arrive before it looks at the dialog and the calls.
    ASSERT_TRUE(test::pumpUntil([&] { return !opened.isEmpty(); }));
    test::pumpPending();
    EXPECT_EQ(opened, QList<QUrl>({installer}));
    // The press on the primary button may not fall back to the download that the same button
    // starts for an ordinary release.
    EXPECT_FALSE(screen.rig.service->calls.contains("download"));
    EXPECT_TRUE(!dialog || !dialog->isVisible());
}

// One look of the status glyph, with the function that brings the cubit to the status behind it.
struct GlyphCase {
    const char *name;
    std::function<void(Screen &)> reach;
    UpdateStatusIndicator::Glyph glyph;
    // "muted", "highlight" or "error".
    QString colour;
    QString tooltip;
    // Decides the cursor as well: a pointing hand when a press does something, the plain arrow
    // otherwise.
    bool clickable;
};

// The glyph is built before the status is reached, so it has to follow the changes and not just
// read the state once at the start.
TEST(UpdateScreensTest, TheStatusGlyphPerStatus)
{
    using G = UpdateStatusIndicator::Glyph;
    // Takes a function and not a ready result, so that a case can also have the check throw.
    const auto check = [](std::function<UpdateCheckData()> answer) {
        return [answer](Screen &s) {
            s.rig.service->onCheck = answer;
            runTask(s.rig.cubit->initializeAndCheckForUpdates());
        };
    };
    // A download is refused without an offer and a restart without a finished download, so these
    // cases all begin with an offer and then run their own step.
    const auto offeredThen = [](std::function<void(Screen &)> then) {
        return [then](Screen &s) {
            s.rig.service->onCheck = [] { return offered("1.5.0"); };
            runTask(s.rig.cubit->initializeAndCheckForUpdates());
            then(s);
        };
    };
    const GlyphCase cases[] = {
        {"initializing", [](Screen &) {}, G::cloudCheck, "muted", "Preparing update checks…", false},
        {"ready", [](Screen &s) { runTask(s.rig.cubit->initialize()); }, G::cloudCheck, "muted",
         "Hover to check for updates", false},
        {"checking",
         [](Screen &s) {
             // Initialising is done apart from the check here, because the combined command would
             // wait at the closed gate and never return.
             runTask(s.rig.cubit->initialize());
             s.rig.service->checkGateOpen = false;
             spawn(s.rig.cubit->checkForUpdates(), {}, QStringLiteral("test"));
         },
         G::progress, "muted", "Checking for updates…", false},
        {"up_to_date", check([] { return UpdateCheckData{}; }), G::cloudCheck, "muted", "quorvane is up to date", false},
        {"available", check([] { return offered("1.5.0"); }), G::cloudDownload, "highlight",
         "Update 1.5.0 is available. Click to download.", true},
        {"available_without_version", check([] { return offered({}); }), G::cloudDownload, "highlight",
         "An update is available. Click to download.", true},
        {"administrator_required",
         check([] { return UpdateCheckData{UpdateCheckKind::administratorRequired, "1.5.0", {}, false}; }),
         G::cloudDownload, "highlight", "Contact your IT department to update quorvane.", false},
        {"downloading", offeredThen([](Screen &s) {
             s.rig.service->downloadGateOpen = false;
             spawn(s.rig.cubit->downloadUpdate(), {}, QStringLiteral("test"));
         }),
         G::progress, "muted", "Downloading and verifying the update…", false},
        {"ready_to_restart", offeredThen([](Screen &s) { runTask(s.rig.cubit->downloadUpdate()); }), G::restart,
         "highlight", "Update ready. Click to restart.", true},
        {"installing", offeredThen([](Screen &s) {
             runTask(s.rig.cubit->downloadUpdate());
             // Closed only after the download has finished, so that just the restart is held back.
             s.rig.service->restartGateOpen = false;
             spawn(s.rig.cubit->restartApp(), {}, QStringLiteral("test"));
         }),
         G::progress, "muted", "Installing the update…", false},
        {"error", check([]() -> UpdateCheckData { std::rethrow_exception(test::failure("offline")); }), G::cloudCrossed,
         "error", "Could not check for updates. Hover to try again.", false},
        // A failed download or install is not a failed check: the glyph says what failed.
        {"download_failed", offeredThen([](Screen &s) {
             s.rig.service->onDownload = [] { std::rethrow_exception(test::failure("Artifact length mismatch.")); };
             runTask(s.rig.cubit->downloadUpdate());
         }),
         G::cloudCrossed, "error", "quorvane could not download or verify the update. Please try again later.", false},
        {"download_disk_full", offeredThen([](Screen &s) {
             s.rig.service->onDownload = [] { throw updrover::UpdateDiskFullError(QStringLiteral("/cache/stage")); };
             runTask(s.rig.cubit->downloadUpdate());
         }),
         G::cloudCrossed, "error",
         "There is not enough free disk space to download the update. Free up some space, then try again.", false},
        {"install_failed", offeredThen([](Screen &s) {
             runTask(s.rig.cubit->downloadUpdate());
             // The download must succeed before this, since the case is about a failed install and
             // has to show the install text and not the download text.
             s.rig.service->onRestart = []() -> UpdateRestartKind { std::rethrow_exception(test::failure("Gone.")); };
             runTask(s.rig.cubit->restartApp());
         }),
         G::cloudCrossed, "error", "quorvane could not install the update automatically. Please try again later.", false},
    };
    const ThemeDataContainer theme = ThemeDataContainer::desktop();
    // Expected colours are taken from the theme itself, so a changed palette does not break the
    // table.
    const QMap<QString, QColor> colours{
        {"muted", theme.colors.muted}, {"highlight", theme.colors.accent}, {"error", theme.colors.alert}};
    // All glyphs side by side, four times enlarged, for a look at them.
    constexpr int kScale = 4;
    // Each glyph gets a cell of 24 by 24 pixels, enlarged to 96 by 96, so the 14 cases make a
    // strip 1344 pixels wide.
    QImage strip(QSize(int(std::size(cases)) * 24 * kScale, 24 * kScale), QImage::Format_ARGB32);
    strip.fill(Qt::white);
    int index = 0;
    for (const GlyphCase &c : cases) {
        SCOPED_TRACE(c.name);
        Screen screen;
        auto *indicator = new UpdateStatusIndicator(screen.scope);
        c.reach(screen);
        {
            indicator->show();
            EXPECT_EQ(indicator->size(), QSize(20, 20));
            EXPECT_EQ(indicator->glyph(), c.glyph);
            EXPECT_EQ(indicator->glyphColor(), colours.value(c.colour));
            EXPECT_EQ(indicator->toolTip(), c.tooltip);
            EXPECT_EQ(indicator->isClickable(), c.clickable);
            EXPECT_EQ(indicator->cursor().shape(), c.clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
            // Each cell keeps a margin of two pixels around the glyph of 20. At index 2 the
            // picture starts at 2 * 96 + 8 = 200 and is 80 wide, which leaves 8 on the right. The
            // block ends the painter before the strip is used again.
            QPainter painter(&strip);
            painter.drawImage(QRect(index * 24 * kScale + 2 * kScale, 2 * kScale, 20 * kScale, 20 * kScale),
                              indicator->grab().toImage());
        }
        ++index;
        // Cases that held a command back get it finished here, before their screen is destroyed.
        screen.rig.service->checkGateOpen = true;
        screen.rig.service->downloadGateOpen = true;
        screen.rig.service->restartGateOpen = true;
        test::pumpPending();
    }
    const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
    // Written once after the loop; save() takes a widget, while this is a picture put together
    // from many.
    if (!folder.isEmpty()) {
        strip.save(folder + QStringLiteral("/update_status_glyphs.png"));
    }
}

// No listener is created here, so the dialogs that appear come from the glyph's own click.
TEST(UpdateScreensTest, ClickingTheGlyphDownloadsThenOffersTheRestart)
{
    Screen screen;
    screen.rig.service->onCheck = [] { return offered("1.5.0"); };
    runTask(screen.rig.cubit->initializeAndCheckForUpdates());
    auto *indicator = new UpdateStatusIndicator(screen.scope);
    indicator->show();
    // The middle of the glyph, which is 20 pixels square. This one click has to run the download
    // and then open the restart question.
    QTest::mouseClick(indicator, Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(test::pumpUntil([&] { return !screen.shown<UpdateDialog>().isEmpty(); }));
    EXPECT_EQ(screen.rig.cubit->state().status, UpdateStatus::readyToRestart);
    EXPECT_EQ(screen.shown<UpdateDialog>().first()->title(), "Restart to update quorvane?");
    EXPECT_TRUE(screen.rig.service->calls.contains("download"));

    // "Not now", then pointing at the glyph: the verified download stays, nothing is
    // checked or fetched again, and the click opens the Restart dialog the tooltip promises.
    QPushButton *notNow = button(screen.shown<UpdateDialog>().first(), QStringLiteral("Not now"));
    // Checked before use, because button() gives null when no label matches.
    ASSERT_TRUE(notNow);
    notNow->click();
    ASSERT_TRUE(test::pumpUntil([&] { return screen.shown<UpdateDialog>().isEmpty(); }));
    // Drops the first check and download, so the list compared at the end holds only what happens
    // from here on.
    screen.rig.service->calls.clear();
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), indicator->mapToGlobal(QPointF(10, 10)));
    QApplication::sendEvent(indicator, &enter);
    test::pumpPending();
    EXPECT_EQ(screen.rig.cubit->state().status, UpdateStatus::readyToRestart);
    EXPECT_EQ(indicator->toolTip(), "Update ready. Click to restart.");
    QTest::mouseClick(indicator, Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(test::pumpUntil([&] { return !screen.shown<UpdateDialog>().isEmpty(); }));
    EXPECT_EQ(screen.shown<UpdateDialog>().first()->title(), "Restart to update quorvane?");
    QPushButton *restart = button(screen.shown<UpdateDialog>().first(), QStringLiteral("Restart"));
    ASSERT_TRUE(restart);
    restart->click();
    ASSERT_TRUE(test::pumpUntil([&] { return screen.rig.service->calls.contains("restart"); }));
    // The whole list is compared, not just searched, so a check caused by the pointer or a second
    // download would be noticed.
    EXPECT_EQ(screen.rig.service->calls, QStringList({"restart"}));
}

TEST(UpdateScreensTest, ClickingTheGlyphWhenUpToDateDoesNothing)
{
    Screen screen;
    screen.rig.service->onCheck = [] { return UpdateCheckData{}; };
    runTask(screen.rig.cubit->initializeAndCheckForUpdates());
    auto *indicator = new UpdateStatusIndicator(screen.scope);
    indicator->show();
    // The check of the start is in the list already; after this an empty list means that the click
    // asked for nothing.
    screen.rig.service->calls.clear();
    QTest::mouseClick(indicator, Qt::LeftButton, {}, QPoint(10, 10));
    // Without this the assertions would run before a reaction to the click had the chance to
    // appear.
    test::pumpPending();
    EXPECT_EQ(screen.rig.service->calls, QStringList());
    EXPECT_TRUE(screen.shown<UpdateDialog>().isEmpty());
}

// Every update dialog and the status glyph as a screen reader meets them, in every
// language: each control named, none pressable as a filler or label; the glyph reads as
// what its tooltip says, a button while a press does something and a status otherwise.
TEST(UpdateScreensTest, EveryDialogAndTheGlyphInEveryLanguageNameTheirControls)
{
    const QUrl installer(QStringLiteral("https://downloads.example/Quorvane-2.0.dmg"));
    // With no address it stands for an ordinary offer; with one, the manual install dialog has a
    // link to name.
    const auto offeredWith = [](std::optional<QUrl> link) {
        return [link](Screen &s) {
            s.rig.service->onCheck = [link] { return offered("1.5.0", link); };
            runTask(s.rig.cubit->initializeAndCheckForUpdates());
        };
    };
    const auto downloaded = [](Screen &s) {
        s.rig.service->onCheck = [] { return offered("1.5.0"); };
        runTask(s.rig.cubit->initializeAndCheckForUpdates());
        runTask(s.rig.cubit->downloadUpdate());
    };
    // A status, the dialog opened on it, and the role the glyph must have in that status while the
    // dialog is not yet open.
    struct Case {
        const char *name;
        std::function<void(Screen &)> reach;
        std::function<QDialog *(Screen &)> open;
        // Button where a press does something, StatusBar where the glyph only informs, as during a
        // download or after a failure.
        QAccessible::Role glyph;
    };
    // Can be opened in each status, and the dialog takes its content from the cubit, so one
    // function serves four of the cases.
    const auto restartDialog = [](Screen &s) -> QDialog * { return showUpdateRestartDialog(s.scope, *s.rig.cubit); };
    const Case cases[] = {
        {"update available", offeredWith(std::nullopt), restartDialog, QAccessible::Button},
        {"ready to restart", downloaded, restartDialog, QAccessible::Button},
        {"downloading",
         [](Screen &s) {
             s.rig.service->onCheck = [] { return offered("1.5.0"); };
             s.rig.service->downloadGateOpen = false;
             runTask(s.rig.cubit->initializeAndCheckForUpdates());
             spawn(s.rig.cubit->downloadUpdate(), {}, QStringLiteral("test"));
         },
         restartDialog, QAccessible::StatusBar},
        {"update failed with an installer",
         [installer](Screen &s) {
             s.rig.service->onCheck = [installer] { return offered("1.5.0", installer); };
             s.rig.service->onDownload = [] { std::rethrow_exception(test::failure("Download failed.")); };
             runTask(s.rig.cubit->initializeAndCheckForUpdates());
             runTask(s.rig.cubit->downloadUpdate());
         },
         restartDialog, QAccessible::StatusBar},
        {"manual install", offeredWith(installer),
         [](Screen &s) -> QDialog * { return showManualInstallDialog(s.scope, *s.rig.cubit); }, QAccessible::Button},
        {"approval", [](Screen &s) { runTask(s.rig.cubit->initialize()); },
         [](Screen &s) -> QDialog * { return showApprovalDialog(s.scope, *s.rig.cubit); }, QAccessible::StatusBar},
        {"previous install failed", [](Screen &s) { runTask(s.rig.cubit->initialize()); },
         [](Screen &s) -> QDialog * { return showPreviousInstallFailedDialog(s.scope); }, QAccessible::StatusBar},
    };
    // Four languages with seven cases each give 28 runs, each in a Screen of its own.
    for (const char *language : {"de-DE", "en-GB", "fr-FR", "it-IT"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(language);
            Screen screen{QString::fromLatin1(language)};
            auto *indicator = new UpdateStatusIndicator(screen.scope);
            indicator->show();
            c.reach(screen);
            test::pumpPending();
            // The spoken text can go on after a comma, and a translated tooltip may contain a
            // comma itself. Both are cut at their first comma, so that the same part is compared.
            EXPECT_EQ(test::readingOf(indicator).split(u',').first(), indicator->toolTip().split(u',').first());
            EXPECT_EQ(QAccessible::queryAccessibleInterface(indicator)->role(), c.glyph);
            // Examined before the dialog opens, so a fault in the window is not mixed up with one
            // in the dialog.
            EXPECT_EQ(test::accessibilityFaults(screen.provider.get()), test::Names()) << "the glyph's window";
            QPointer<QDialog> dialog = c.open(screen);
            ASSERT_TRUE(dialog);
            test::pumpPending();
            EXPECT_EQ(test::accessibilityFaults(dialog), test::Names());
            // A dialog over a running download ignores this. Opening the gate afterwards lets that
            // download finish before the screen goes.
            dialog->reject();
            screen.rig.service->downloadGateOpen = true;
            test::pumpPending();
        }
    }
}

// The glyph from the keyboard, where it shows: a stop for Tab while a press does
// something, and Enter or Space there do what a click does; a screen reader's press too.
TEST(UpdateScreensTest, TheGlyphFromTheKeyboard)
{
    // A status of the glyph, the key pressed on it, and the dialog and service calls that must
    // follow.
    struct Case {
        const char *name;
        std::function<void(Screen &)> reach;
        Qt::Key key;
        // The dialog the press opens, none when the glyph is no stop.
        QString opens;
        QStringList calls;
    };
    // Stops at the offer or goes on to the finished download. The calls are cleared last, so the
    // list later shows what the key press alone caused.
    const auto offeredThen = [](bool download) {
        return [download](Screen &s) {
            s.rig.service->onCheck = [] { return offered("1.5.0"); };
            runTask(s.rig.cubit->initializeAndCheckForUpdates());
            if (download) {
                runTask(s.rig.cubit->downloadUpdate());
            }
            s.rig.service->calls.clear();
        };
    };
    // Enter on an offer downloads first and then asks for the restart, so "download" is expected.
    // With the download already there, Space opens the same question and the service is not asked.
    const Case cases[] = {
        {"update available, Enter", offeredThen(false), Qt::Key_Return, "Restart to update quorvane?", {"download"}},
        {"ready to restart, Space", offeredThen(true), Qt::Key_Space, "Restart to update quorvane?", {}},
        {"up to date",
         [](Screen &s) {
             s.rig.service->onCheck = [] { return UpdateCheckData{}; };
             runTask(s.rig.cubit->initializeAndCheckForUpdates());
             s.rig.service->calls.clear();
         },
         Qt::Key_Return, QString(), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Screen screen;
        // A button before the glyph, where the keyboard comes from.
        auto *row = new QWidget(screen.scope);
        auto *layout = new QHBoxLayout(row);
        auto *before = new QPushButton(QStringLiteral("Before"), row);
        before->setObjectName(QStringLiteral("Before"));
        layout->addWidget(before);
        // Built after the "Before" button, since Qt's default Tab order follows the order in which
        // widgets are created.
        auto *indicator = new UpdateStatusIndicator(row);
        layout->addWidget(indicator);
        screen.scope->setContent(row);
        c.reach(screen);
        ASSERT_TRUE(test::activate(screen.provider.get()));
        // Puts the focus on the stop before the glyph, so the single Tab below shows whether the
        // glyph is next.
        before->setFocus(Qt::TabFocusReason);
        test::press(Qt::Key_Tab);
        // With nothing to press, the case ends once Tab has passed the glyph by; the key and the
        // dialog have no part in it.
        if (c.opens.isEmpty()) {
            EXPECT_NE(QApplication::focusWidget(), indicator) << "no stop while a press does nothing";
            continue;
        }
        ASSERT_EQ(test::focusName(), QStringLiteral("UpdateStatusIndicator"));
        test::press(c.key);
        // For the offer, the whole download lies between the key press and the dialog, so its
        // appearance has to be awaited.
        ASSERT_TRUE(test::pumpUntil([&] { return !screen.shown<UpdateDialog>().isEmpty(); }));
        EXPECT_EQ(screen.shown<UpdateDialog>().first()->title(), c.opens);
        EXPECT_EQ(screen.rig.service->calls, c.calls);
        // The first dialog must be gone before the next press; otherwise the wait below would find
        // the old one and prove nothing.
        screen.shown<UpdateDialog>().first()->reject();
        ASSERT_TRUE(test::pumpUntil([&] { return screen.shown<UpdateDialog>().isEmpty(); }));
        // A screen reader's press on the glyph opens the restart prompt the same way.
        QAccessibleInterface *glyph = QAccessible::queryAccessibleInterface(indicator);
        // A widget with no actions gives null here, and a screen reader could then not press it.
        ASSERT_TRUE(glyph->actionInterface());
        glyph->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        ASSERT_TRUE(test::pumpUntil([&] { return !screen.shown<UpdateDialog>().isEmpty(); }));
        // By now the download is finished in both remaining cases, so the second press opens the
        // restart question directly.
        EXPECT_EQ(screen.shown<UpdateDialog>().first()->title(), c.opens);
        screen.shown<UpdateDialog>().first()->reject();
        test::pumpPending();
    }
}

} // namespace
} // namespace qv

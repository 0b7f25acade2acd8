// The output-language section and the Personal Data page inside the settings dialog,
// over devcloud; screenshots go to $QV_SCREENSHOT_DIR when it is set.
#include "apps/desktop/features/settings/report/output_language_settings_section.h"
#include "apps/desktop/features/settings/report/personal_data_settings_view.h"
#include "apps/desktop/features/settings/report/report_personal_parts.h"
#include "apps/desktop/features/settings/test/settings_screen_support.h"
#include "packages/common/widgets/async_status_view.h"
#include "packages/common/widgets/custom_text_form_field.h"
#include "testkit/accessibility.h"
#include "testkit/keyboard.h"
#include "tools/devcloud/sign_in_stand_in.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>

namespace qv {
namespace {

using devcloud::GraphQLStandIn;
using devcloud::IdentityStandIn;
using test::pumpUntil;
using test::runTask;

// Has both an e-mail and a phone number, so both read-only rows show a value, and it answers
// without any login.
QCoro::Task<std::optional<auth0::UserProfile>> devProfile()
{
    auth0::UserProfile profile;
    profile.sub = QString::fromLatin1(IdentityStandIn::kDevSubject);
    profile.email = QString::fromLatin1(IdentityStandIn::kDevEmail);
    profile.phoneNumber = QString::fromLatin1(IdentityStandIn::kDevPhone);
    co_return profile;
}

void screenshot(QWidget *widget, const QString &name)
{
    // Without the variable this does nothing, so the tests can call it freely.
    const QByteArray dir = qgetenv("QV_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        widget->grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
}

// True when the middle of the button holds both its face and clearly different text.
bool textStandsOut(QWidget *button)
{
    const QImage image = button->grab().toImage();
    // Cuts 16 pixels off each side and 8 off top and bottom, so that the border and what lies
    // behind rounded corners do not count as contrast. A 100 by 40 image leaves 68 by 24.
    const QImage middle = image.copy(image.rect().adjusted(16, 8, -16, -8));
    // Start at the opposite ends, so the first pixel sets both. A button too small to leave a
    // middle gives 0 - 255 and counts as not readable.
    int darkest = 255;
    int lightest = 0;
    for (int y = 0; y < middle.height(); ++y) {
        for (int x = 0; x < middle.width(); ++x) {
            const int grey = qGray(middle.pixel(x, y));
            darkest = std::min(darkest, grey);
            lightest = std::max(lightest, grey);
        }
    }
    // Grey levels run from 0 to 255. White text on a face of grey 200 differs by 55 and fails; on
    // a face of grey 60 it differs by 195 and passes.
    return lightest - darkest > 96;
}

// The dialog as the main screen opens it, with a ReportSettingsCubit in a scope of the
// main screen's (made on first read, kept across openings).
class ReportPersonalScreens {
public:
    ReportPersonalScreens()
    {
        // Copies for the factory below, which runs on the first read of the cubit, long after this
        // constructor has returned.
        auto api = screens.signedIn.api;
        auto userId = screens.signedIn.userId;
        // Not owned: the clock belongs to `screens`, which has to outlive the scope.
        FakeClock *clock = &screens.clock;
        std::weak_ptr<ErrorReporter> errors = screens.reporter;
        std::vector<ProviderScope::Entry> entries;
        entries.push_back(provideReportSettings(
            [api, userId, clock, errors] {
                return std::make_unique<ReportTemplateRepository>(reportTemplateEntityService({api, clock, errors}),
                                                                  test::userIdFrom(userId), *clock, errors);
            },
            [] { return QList<ReportTemplate>(); },
            [this]() -> const Translations & { return screens.locale.t(); }, &screens.observer, errors));
        // Built as a child of the screens' opener, which deletes it. The dialog is opened from the
        // inner `opener`, so it has the scope above it, as it would on the main screen.
        auto *mainScope = new ProviderScope(std::move(entries), screens.opener);
        opener = new QWidget;
        mainScope->setContent(opener);
        screens.opener->layout()->addWidget(mainScope);
        mainScopeWidget = mainScope;
    }

    SettingsDialog *open()
    {
        SettingsDialogParts parts = screens.dialogParts();
        addReportAndPersonalData(parts, devProfile);
        SettingsDialog *dialog = showDesktopSettingsDialog(opener, std::move(parts));
        pumpUntil([dialog] { return dialog->isVisible(); });
        // Visible is not yet settled: this lets the events still queued by the opening run before
        // a test looks at the dialog.
        test::pumpPending();
        return dialog;
    }

    OutputLanguageSettingsSection *language(SettingsDialog *dialog) const
    {
        return dialog->findChild<OutputLanguageSettingsSection *>();
    }

    // Opens the second menu entry and waits until loading has ended, be it well or badly; a test
    // that needs the values still asserts the completed status.
    PersonalDataSettingsView *personal(SettingsDialog *dialog) const
    {
        dialog->body()->select(1);
        test::pumpPending();
        auto *view = dialog->findChild<PersonalDataSettingsView *>();
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so
        // cannot stand in a function that returns one.
        EXPECT_TRUE(view);
        pumpUntil([view] { return view->statusView()->status() != AsyncCommandStatus::running; });
        return view;
    }

    QComboBox *field(SettingsDialog *dialog) const { return language(dialog)->languages()->dropdown()->field(); }

    // Waits for the dialog's destruction, not just for its hiding: the QPointer turns null when
    // the object is deleted. Returning earlier would leave its pages and cubits alive into the
    // next step.
    void closeDialog(SettingsDialog *dialog)
    {
        QPointer<SettingsDialog> guard(dialog);
        dialog->close();
        pumpUntil([&] { return guard.isNull(); });
    }

    test::SettingsScreens screens;
    QWidget *opener = nullptr;
    ProviderScope *mainScopeWidget = nullptr;
};

TEST(OutputLanguageSettingsSection, ShowsTheStoredLanguageAndTheChoiceAndTheErrorAfterAFailedWrite)
{
    ReportPersonalScreens s;
    // A user without a record: the default one is made with de_CH.
    s.screens.backEnd.standIn.deleteRecord(GraphQLStandIn::Model::userSettings, QStringLiteral("sub-a"));
    // The default record made for this opening holds de_CH, which the box shows as "Deutsch".
    SettingsDialog *dialog = s.open();
    OutputLanguageSettingsSection *section = s.language(dialog);
    ASSERT_TRUE(section);
    // The section starts as running; the box is checked once the record has arrived.
    ASSERT_TRUE(pumpUntil([&] { return section->statusView()->status() == AsyncCommandStatus::completed; }));
    EXPECT_EQ(s.field(dialog)->currentText(), QStringLiteral("Deutsch"));
    EXPECT_EQ(s.field(dialog)->count(), 4);
    test::pumpPending();
    screenshot(dialog, QStringLiteral("output_language"));

    s.field(dialog)->setCurrentIndex(3);
    // QComboBox emits activated() for a user's choice but not for setCurrentIndex(), so the test
    // emits it by hand to set off the write.
    s.field(dialog)->activated(3);
    // Nothing is pumped since the choice, so the text cannot come from a finished write.
    EXPECT_EQ(s.field(dialog)->currentText(), QStringLiteral("English")) << "shown at once";
    // Read from the back end's record, which proves the write arrived and not merely that the box
    // changed.
    ASSERT_TRUE(pumpUntil([&] { return s.screens.backEnd.settingsRecord()->value("output_language", "") == "en_US"; }));

    s.screens.goOffline();
    // A different entry from the one just stored, so there is a real change whose write can fail.
    s.field(dialog)->setCurrentIndex(1);
    s.field(dialog)->activated(1);
    ASSERT_TRUE(pumpUntil([&] { return section->statusView()->status() == AsyncCommandStatus::error; }));
    const QStringList texts = [&] {
        QStringList all;
        for (QLabel *label : section->findChildren<QLabel *>()) {
            // Counts the labels that would show with the section, leaving out those hidden inside
            // it.
            if (label->isVisibleTo(section)) {
                all << label->text();
            }
        }
        return all;
    }();
    EXPECT_TRUE(texts.contains(QStringLiteral("Check your internet connection and try again later.")))
        << texts.join(u'|').toStdString();
    for (QPushButton *button : section->findChildren<QPushButton *>()) {
        // Tested by visibility, since a hidden button may well exist.
        EXPECT_FALSE(button->isVisibleTo(section)) << "no retry";
    }
    screenshot(dialog, QStringLiteral("output_language_error"));
    // Back online first, so closing does not run against a dead connection.
    s.screens.goOnline();
    s.closeDialog(dialog);
}

// The record holds en_CH, a value without an entry in the list. Showing a near match would tell
// the user something that is not stored.
TEST(OutputLanguageSettingsSection, AStoredLanguageTheListLacksIsNotShownAsAnother)
{
    ReportPersonalScreens s;
    UserSettingsUpdate update;
    update.outputLanguage = LanguageEntity::en_CH;
    runTask(s.screens.store().updateUserSettings(update));
    SettingsDialog *dialog = s.open();
    ASSERT_TRUE(pumpUntil([&] { return s.language(dialog)->statusView()->status() == AsyncCommandStatus::completed; }));
    // Index -1 is Qt's "nothing selected". The loop below goes further: the text shown must not be
    // that of any entry either.
    EXPECT_EQ(s.field(dialog)->currentIndex(), -1);
    for (int i = 0; i < s.field(dialog)->count(); ++i) {
        EXPECT_NE(s.field(dialog)->currentText(), s.field(dialog)->itemText(i));
    }
    s.closeDialog(dialog);
}

TEST(PersonalDataSettingsView, ButtonsFollowTheOpenFormAndSaveFollowsTheText)
{
    ReportPersonalScreens s;
    // The first definition is the name, so one row starts with a value and the other editable ones
    // without.
    runTask(s.screens.store().updateCustomUserAttribute(userAttributeDefinitions()[0], QStringLiteral("Dr. Anna Muster")));
    SettingsDialog *dialog = s.open();
    PersonalDataSettingsView *view = s.personal(dialog);
    ASSERT_EQ(view->statusView()->status(), AsyncCommandStatus::completed);
    screenshot(dialog, QStringLiteral("personal_data"));
    // Scrolls down for the second picture and back up afterwards, so the following steps begin
    // from the top.
    dialog->body()->contentScroll()->ensureWidgetVisible(view->item(QStringLiteral("email")));
    screenshot(dialog, QStringLiteral("personal_data_end"));
    dialog->body()->contentScroll()->ensureWidgetVisible(view->item(QStringLiteral("name")));

    struct Row {
        const char *key;
        const char *closed;  // button text with no form open; "" for none
        const char *value;
    };
    // A stored value gives "Edit", a missing one gives "-" and "Add". Phone and e-mail come from
    // the identity and cannot be edited, hence the empty button text.
    const Row rows[] = {{"name", "Edit", "Dr. Anna Muster"}, {"speciality", "Add", "-"},
                        {"additional_certifications", "Add", "-"}, {"organization", "Add", "-"},
                        {"phone_number", "", "+41 44 000 00 00"}, {"email", "", "dev@quorvane.local"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.key);
        AttributeListItem *item = view->item(QString::fromLatin1(row.key));
        ASSERT_TRUE(item);
        EXPECT_EQ(item->valueLabel()->text(), QString::fromUtf8(row.value));
        // An empty text stands for no button at all, not for a disabled one.
        if (*row.closed) {
            ASSERT_TRUE(item->button());
            EXPECT_EQ(item->button()->text(), QString::fromLatin1(row.closed));
            EXPECT_TRUE(item->button()->isEnabled());
        } else {
            EXPECT_EQ(item->button(), nullptr);
        }
    }

    // Opening "name" disables the others, so that they also look it, and offers Cancel.
    const QImage enabledLook = view->item(QStringLiteral("speciality"))->button()->grab().toImage();
    view->item(QStringLiteral("name"))->button()->click();
    test::pumpPending();
    // The open row's own button turns into Cancel and stays usable.
    EXPECT_EQ(view->item(QStringLiteral("name"))->button()->text(), QStringLiteral("Cancel"));
    EXPECT_FALSE(view->item(QStringLiteral("speciality"))->button()->isEnabled());
    // Compares pictures, because a style can leave a disabled button looking just like an enabled
    // one.
    EXPECT_NE(view->item(QStringLiteral("speciality"))->button()->grab().toImage(), enabledLook);
    EXPECT_FALSE(view->item(QStringLiteral("organization"))->button()->isEnabled());
    UserAttributeEditForm *form = view->item(QStringLiteral("name"))->form();
    ASSERT_TRUE(form);
    auto *line = form->field()->findChild<QLineEdit *>();
    ASSERT_TRUE(line) << "name is single-line";
    // Nothing has been changed yet, so there is nothing to save.
    EXPECT_FALSE(form->saveButton()->isEnabled());
    line->setText(QStringLiteral("Dr. Anna"));
    // QLineEdit emits textEdited() for typing but not for setText(), so the test emits it to stand
    // for the user.
    line->textEdited(line->text());
    EXPECT_TRUE(form->saveButton()->isEnabled());
    EXPECT_TRUE(textStandsOut(form->saveButton())) << "Save is readable";
    screenshot(dialog, QStringLiteral("personal_data_changed"));
    line->setText(QStringLiteral("Dr. Anna Muster"));
    line->textEdited(line->text());
    // Save depends on the text being different from the value, not on whether something was typed.
    EXPECT_FALSE(form->saveButton()->isEnabled()) << "the opening value typed back";
    screenshot(dialog, QStringLiteral("personal_data_editing"));

    // Cleared and saved: an empty text is stored, then "-" and "Add".
    line->clear();
    line->textEdited(QString());
    form->saveButton()->click();
    // The form goes when reset() clears the selection, which happens after the write has
    // succeeded.
    ASSERT_TRUE(pumpUntil([&] { return view->item(QStringLiteral("name"))->form() == nullptr; }));
    // The fallback "?" tells a field that is missing from one stored as an empty text.
    EXPECT_EQ(s.screens.backEnd.settingsRecord()->value("name", "?"), "");
    // A separate wait: the form closes before the reload has brought the new value to the label.
    ASSERT_TRUE(pumpUntil([&] { return view->item(QStringLiteral("name"))->valueLabel()->text() == QStringLiteral("-"); }));
    EXPECT_EQ(view->item(QStringLiteral("name"))->button()->text(), QStringLiteral("Add"));
    s.closeDialog(dialog);
}

// Personal Data as a screen reader meets it, in every language: each Add or Edit says
// which field it is for, a value is read with its label, and a missing one ("-") is no
// stop of its own; with a form open, its field is named by its label.
TEST(PersonalDataSettingsView, AScreenReaderReadsEachValueWithItsLabelInEveryLanguage)
{
    // Each language gets its own fixture, so no record, locale or dialog carries over from the
    // round before.
    for (const AppLocale language : AppLocale::values) {
        SCOPED_TRACE(language.languageCode().toStdString());
        ReportPersonalScreens s;
        // Set before the dialog opens, so that its texts are built in this language from the
        // start.
        runTask(s.screens.locale.setLocale(language));
        runTask(s.screens.store().updateCustomUserAttribute(userAttributeDefinitions()[0], QStringLiteral("Dr. Anna Muster")));
        SettingsDialog *dialog = s.open();
        PersonalDataSettingsView *view = s.personal(dialog);
        ASSERT_EQ(view->statusView()->status(), AsyncCommandStatus::completed);
        // An empty list of names means that no widget was found at fault.
        EXPECT_EQ(test::accessibilityFaults(dialog), test::Names());
        const Translations &t = s.screens.locale.t();
        for (AttributeListItem *item : view->findChildren<AttributeListItem *>()) {
            const QString key = item->definition()->key;
            SCOPED_TRACE(key.toStdString());
            // The row's own label serves as the expected text, so the test needs no table of
            // translations.
            const QString label = item->findChild<QLabel *>()->text();
            const QString value = item->valueLabel()->text();
            if (value == QStringLiteral("-")) {
                // For a missing value the accessible name is the bare label; a reader would
                // otherwise speak the dash.
                EXPECT_EQ(QAccessible::queryAccessibleInterface(item->valueLabel())->text(QAccessible::Name), label);
                EXPECT_EQ(item->valueLabel()->focusPolicy(), Qt::NoFocus) << "a missing value is no stop";
            } else {
                // A row labelled "Name" with the value "Anna" has to read "Name: Anna".
                EXPECT_EQ(QAccessible::queryAccessibleInterface(item->valueLabel())->text(QAccessible::Name),
                          label + QStringLiteral(": ") + value);
            }
            if (item->button()) {
                // The button shows just "Add" or "Edit", which would sound the same in every row.
                // Its spoken name therefore has to include the field's label.
                EXPECT_EQ(test::readingOf(item->button()),
                          (value == QStringLiteral("-") ? t.desktop().controls().addField(label)
                                                        : t.desktop().controls().editField(label))
                              + QStringLiteral(", push button"));
            }
        }
        // Has no value in this fixture, so its form opens from "Add".
        AttributeListItem *speciality = view->item(QStringLiteral("speciality"));
        speciality->button()->click();
        test::pumpPending();
        ASSERT_TRUE(speciality->form());
        EXPECT_EQ(test::accessibilityFaults(dialog), test::Names()) << "with a form open";
        EXPECT_EQ(QAccessible::queryAccessibleInterface(speciality->form()->field()->input())->text(QAccessible::Name),
                  speciality->findChild<QLabel *>()->text());
        s.closeDialog(dialog);
    }
}

// From the keyboard alone: Tab reaches each row's button after the menu, Enter on one
// opens its form with the typing in its field, Enter there saves (as in any one-line form)
// and the keyboard is back on the row's button.
TEST(PersonalDataSettingsView, FromTheKeyboardAloneEnterOpensTheFormAndSaves)
{
    ReportPersonalScreens s;
    SettingsDialog *dialog = s.open();
    PersonalDataSettingsView *view = s.personal(dialog);
    ASSERT_EQ(view->statusView()->status(), AsyncCommandStatus::completed);
    // Qt gives keyboard focus to widgets of the active window, so the dialog has to be activated
    // before walking.
    ASSERT_TRUE(test::activate(dialog));
    dialog->findChild<QWidget *>(QStringLiteral("SettingsMenuItem1"))->setFocus(Qt::TabFocusReason);
    const test::TabWalk tabs = test::walkTabs(dialog);
    // Four header buttons for the four editable attributes; phone and e-mail have none and so are
    // no stops. The walk ends with the first menu entry, just before it would be back at its
    // start.
    EXPECT_EQ(tabs.order,
              (test::Names{"SettingsMenuItem1", "SettingsLink/information-for-patients",
                           "SettingsLink/general-terms-and-conditions", "SettingsLink/data-processing-agreement",
                           "SettingsLink/data-privacy-apps", "SettingsLink/license-agreement", "UserAttributeHeaderButton",
                           "UserAttributeHeaderButton", "UserAttributeHeaderButton", "UserAttributeHeaderButton",
                           "SettingsDialogCloseButton", "SettingsMenuItem0"}));
    EXPECT_EQ(tabs.problems, test::Names());

    AttributeListItem *name = view->item(QStringLiteral("name"));
    // Focus is set directly here, since the walk above has already shown that Tab gets there.
    name->button()->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Return);
    ASSERT_TRUE(name->form());
    QWidget *field = name->form()->field()->input();
    // Focus may move into the field a little after the form appears; keys sent earlier would miss
    // it.
    ASSERT_TRUE(pumpUntil([&] { return field->hasFocus(); }));
    QTest::keyClicks(field, QStringLiteral("Dr. Anna"));
    // Return inside the one-line field has to save, without a trip to the Save button.
    test::press(Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return name->form() == nullptr; }));
    EXPECT_EQ(s.screens.backEnd.settingsRecord()->value("name", "?"), "Dr. Anna");
    EXPECT_TRUE(dialog->isVisible()) << "Enter saved, it pressed nothing else";
    // Focus must not be lost with the deleted field: it goes back to the button that opened the
    // form, so the user can carry on from the same row.
    EXPECT_EQ(QApplication::focusWidget(), name->button());
    s.closeDialog(dialog);
}

TEST(PersonalDataSettingsView, AFailedSaveKeepsTheTextAndARemoteUpdateLeavesTheTypedText)
{
    ReportPersonalScreens s;
    // A second client for the same user "sub-a" with its own token. What it writes reaches the
    // open dialog as an update from elsewhere.
    test::SignedInApp phone{s.screens.backEnd.endpoint(), QStringLiteral("token-phone"), QStringLiteral("sub-a"),
                            s.screens.clock, s.screens.reporter};
    SettingsDialog *dialog = s.open();
    PersonalDataSettingsView *view = s.personal(dialog);
    AttributeListItem *certifications = view->item(QStringLiteral("additional_certifications"));
    certifications->button()->click();
    test::pumpPending();
    auto *lines = certifications->form()->field()->findChild<QPlainTextEdit *>();
    ASSERT_TRUE(lines) << "certifications take line breaks";
    // 600 characters go in and 500 remain, so the limit also holds for text set in one go, as by
    // pasting.
    lines->setPlainText(QString(600, QLatin1Char('x')));
    EXPECT_EQ(lines->toPlainText().size(), 500);
    // The line break is part of the test: it has to survive the failure, the remote update and the
    // retry.
    lines->setPlainText(QStringLiteral("FMH Orthopädie\nSportmedizin"));

    s.screens.goOffline();
    certifications->form()->saveButton()->click();
    // The failure shows on the Save button itself, which then works as the retry.
    ASSERT_TRUE(pumpUntil([&] { return certifications->form()->saveButton()->shownText() == QStringLiteral("Please try again"); }));
    EXPECT_EQ(lines->toPlainText(), QStringLiteral("FMH Orthopädie\nSportmedizin"));
    EXPECT_TRUE(certifications->form()->saveButton()->isEnabled());
    EXPECT_TRUE(textStandsOut(certifications->form()->saveButton())) << "the retry text is readable";
    if (QScrollArea *scroll = dialog->body()->contentScroll()) {
        scroll->ensureWidgetVisible(certifications->form()->saveButton());
    }
    screenshot(dialog, QStringLiteral("personal_data_failed_save"));

    // Elsewhere, the same attribute changes: the typed text stays, the others follow.
    s.screens.goOnline();
    // Definition 1 is the speciality, whose row is closed, and definition 2 is the certifications,
    // whose form is open with typed text. The first has to follow the update, the second must keep
    // what was typed.
    runTask(phone.repository->updateCustomUserAttribute(userAttributeDefinitions()[1], QStringLiteral("Orthopädie")));
    runTask(phone.repository->updateCustomUserAttribute(userAttributeDefinitions()[2], QStringLiteral("FMH Orthopädie")));
    ASSERT_TRUE(pumpUntil([&] { return view->item(QStringLiteral("speciality"))->valueLabel()->text() == QStringLiteral("Orthopädie"); }));
    // The update carries the record's fields alone, so this checks that the identity's phone
    // number is not lost when the list is replaced.
    ASSERT_TRUE(pumpUntil([&] { return view->item(QStringLiteral("phone_number"))->valueLabel()->text() != QStringLiteral("-"); }));
    EXPECT_EQ(lines->toPlainText(), QStringLiteral("FMH Orthopädie\nSportmedizin"));
    EXPECT_EQ(view->item(QStringLiteral("email"))->valueLabel()->text(), QStringLiteral("dev@quorvane.local"));
    // From now on Save compares with the value that came in, not the one the form opened with.
    const UserAttributesCubit &holder = ProviderScope::read<UserAttributesCubit>(view);
    // Waits on the cubit's state, because the open field deliberately does not show the incoming
    // value.
    ASSERT_TRUE(pumpUntil([&] { return holder.state().valueOf(&userAttributeDefinitions()[2]) == QStringLiteral("FMH Orthopädie"); }));
    lines->setPlainText(QStringLiteral("FMH Orthopädie"));
    // The form opened with no value, so Save would be enabled if it still compared with that one.
    EXPECT_FALSE(certifications->form()->saveButton()->isEnabled());
    lines->setPlainText(QStringLiteral("FMH Orthopädie\nSportmedizin"));
    EXPECT_TRUE(certifications->form()->saveButton()->isEnabled());

    // Retried: stored with its line break.
    certifications->form()->saveButton()->click();
    // The closed form shows that this attempt succeeded, as a failed one keeps it open.
    ASSERT_TRUE(pumpUntil([&] { return certifications->form() == nullptr; }));
    EXPECT_EQ(s.screens.backEnd.settingsRecord()->value("additional_certifications", ""), "FMH Orthopädie\nSportmedizin");
    EXPECT_TRUE(pumpUntil([&] { return certifications->valueLabel()->text() == QStringLiteral("FMH Orthopädie\nSportmedizin"); }));
    s.closeDialog(dialog);

    // Each opening loads anew; the report holder of the main screen stays.
    EXPECT_TRUE(s.mainScopeWidget->isCreated<ReportSettingsCubit>());
    // Opened again after the first dialog is destroyed, so nothing here can come from its widgets.
    SettingsDialog *again = s.open();
    PersonalDataSettingsView *reopened = s.personal(again);
    // "Edit" proves that the saved value was loaded for this opening.
    EXPECT_EQ(reopened->item(QStringLiteral("additional_certifications"))->button()->text(), QStringLiteral("Edit"));
    // The open form was part of the former dialog's state and does not come back.
    EXPECT_EQ(reopened->item(QStringLiteral("additional_certifications"))->form(), nullptr);
    s.closeDialog(again);
}

} // namespace
} // namespace qv

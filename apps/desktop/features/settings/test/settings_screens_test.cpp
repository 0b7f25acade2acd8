// The settings dialog and its General page on the offscreen platform: the shortcut
// editor's key capture, the sounds checkbox, the dropdown, sections, links and closing.

#include "apps/desktop/features/settings/report/output_language_settings_section.h"
#include "apps/desktop/features/settings/test/settings_screen_support.h"
#include "apps/desktop/features/settings/view/key_event_logical_key.h"
#include "apps/desktop/features/settings/view/push_to_talk_settings_section.h"
#include "apps/desktop/features/settings/widgets/settings_dropdown.h"
#include "packages/common/widgets/esc_close_button.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::pumpPending;
using test::pumpUntil;
using test::runTask;

// A key as the window system reports it: Qt's key, the native keysym and the text.
struct Key {
    int qt;
    quint32 native = 0;
    QString text{};
};

const Key kFn{0, NativeKeysym::fn};
const Key kA{Qt::Key_A, 0x61, QStringLiteral("a")};
const Key kB{Qt::Key_B, 0x62, QStringLiteral("b")};
const Key kControlLeft{Qt::Key_Control, NativeKeysym::controlLeft};
const Key kSuperLeft{Qt::Key_Super_L, NativeKeysym::superLeft};
const Key kSuperRight{Qt::Key_Super_R, NativeKeysym::superRight};
const Key kEscape{Qt::Key_Escape, 0xff1b};
const Key kF5{Qt::Key_F5, 0xffc2};

// Sends the key to `target`; whether anybody took it.
bool send(QWidget *target, QEvent::Type type, const Key &key, bool repeat = false)
{
    QKeyEvent event(type, key.qt, Qt::NoModifier, 0, key.native, 0, key.text, repeat);
    QCoreApplication::sendEvent(target, &event);
    return event.isAccepted();
}
bool press(QWidget *target, const Key &key) { return send(target, QEvent::KeyPress, key); }
bool release(QWidget *target, const Key &key) { return send(target, QEvent::KeyRelease, key); }

// Saves a picture when QV_SCREENSHOT_DIR names a folder.
void save(const QPixmap &picture, const char *name)
{
    const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
    if (!folder.isEmpty()) {
        picture.save(folder + QStringLiteral("/%1.png").arg(QLatin1StringView(name)));
    }
}

// The dialog as the user sees it: the window, dimmed by the dialog, the card on top.
QPixmap composed(QWidget *window, SettingsDialog *dialog)
{
    QPixmap picture = window->grab();
    QPainter p(&picture);
    p.drawPixmap(0, 0, dialog->grab());
    return picture;
}

// A tall page that scrolls, standing in for a second section.
SettingsSectionRecord tallSection(const Translations &)
{
    return {[](QWidget *parent) -> QWidget * {
                auto *page = new QWidget(parent);
                page->setObjectName(QStringLiteral("TallPage"));
                page->setMinimumHeight(3000);
                return page;
            },
            IconName::accountCircle, QStringLiteral("Personal Data")};
}

class SettingsScreensTest : public ::testing::Test {
protected:
    ShortcutEditor *editorOf(SettingsDialog *dialog) const { return dialog->findChild<ShortcutEditor *>(); }

    QStringList combo() const { return screens.shortcuts.combo().value().labels(); }

    test::SettingsScreens screens;
};

TEST_F(SettingsScreensTest, TheGeneralPageShowsItsSectionsInOrder)
{
    ASSERT_TRUE(pumpUntil([&] { return screens.settings().state().fetchStatus == AsyncCommandStatus::completed; }));
    SettingsDialog *dialog = screens.open();
    auto *general = dialog->findChild<QWidget *>(QStringLiteral("GeneralSettingsView"));
    ASSERT_NE(general, nullptr);
    QStringList order;
    for (const char *name : {"PushToTalkSettingsSection", "MicrophoneSettingsSection", "SoundsSettingsSection", "ButtonsSection"}) {
        auto *section = general->findChild<QWidget *>(QString::fromLatin1(name));
        ASSERT_NE(section, nullptr) << name;
        order << QString::number(section->mapTo(general, QPoint()).y()).rightJustified(6, u'0');
    }
    QStringList sorted = order;
    sorted.sort();
    EXPECT_EQ(order, sorted);
    EXPECT_EQ(general->findChildren<QWidget *>(QStringLiteral("SettingsSectionDivider")).size(), 3);
    ASSERT_TRUE(pumpUntil([&] { return dialog->findChild<QWidget *>(QStringLiteral("settings-microphone-selector")) != nullptr; }));
    EXPECT_TRUE(dialog->findChild<QCheckBox *>(QStringLiteral("settings-sounds"))->isChecked())
        << "a record without the sounds flag shows it ticked";
    EXPECT_TRUE(screens.toasts().isEmpty());

    // Screenshot of the General page (the composed window with the dimmed area around).
    pumpPending(20);
    save(composed(screens.window.get(), dialog), "settings_dialog_general");
}

TEST_F(SettingsScreensTest, UntickingTheSoundsOfflineTicksItAgainWithTheFailureToast)
{
    SettingsDialog *dialog = screens.open();
    auto *sounds = dialog->findChild<QCheckBox *>(QStringLiteral("settings-sounds"));
    ASSERT_TRUE(pumpUntil([&] { return screens.settings().state().fetchStatus == AsyncCommandStatus::completed; }));
    screens.goOffline();
    QTest::mouseClick(sounds, Qt::LeftButton);
    EXPECT_FALSE(sounds->isChecked()) << "unticked at once";
    ASSERT_TRUE(pumpUntil([&] { return sounds->isChecked(); }));
    ASSERT_TRUE(pumpUntil([&] { return !screens.toasts().isEmpty(); }));
    EXPECT_EQ(screens.toasts(),
              QStringList{"Failed to update Dictation sounds. Please check your connection and try again."});
    // The toast shows over the dialog, where the user looks.
    EXPECT_EQ(dialog->findChildren<ErrorToast *>().size(), 1);
    EXPECT_TRUE(screens.storedSounds());
}

TEST_F(SettingsScreensTest, TheShortcutEditorRecordsCombinationsFromKeyEvents)
{
    SettingsDialog *dialog = screens.open();
    ShortcutEditor *editor = editorOf(dialog);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->shownLabels(), QStringList{"fn"});

    // An idle editor lets keys pass.
    EXPECT_FALSE(press(editor, kA));
    EXPECT_FALSE(editor->isCapturing());

    // fn alone is accepted: it counts as a modifier.
    QTest::mouseClick(editor->button(), Qt::LeftButton);
    ASSERT_TRUE(editor->isCapturing());
    EXPECT_EQ(editor->button()->text(), QStringLiteral("Cancel"));
    EXPECT_TRUE(press(editor, kFn));
    EXPECT_EQ(editor->shownLabels(), QStringList{"fn"});
    EXPECT_TRUE(release(editor, kFn));
    EXPECT_FALSE(editor->isCapturing());
    EXPECT_EQ(combo(), QStringList{"fn"});

    // A alone: the message, still recording; then control + B while held.
    QTest::mouseClick(editor->button(), Qt::LeftButton);
    press(editor, kA);
    EXPECT_EQ(editor->shownLabels(), QStringList{"a"});
    release(editor, kA);
    EXPECT_TRUE(editor->isCapturing());
    EXPECT_TRUE(editor->isModifierMissing());
    EXPECT_FALSE(editor->message()->isHidden());
    EXPECT_EQ(editor->message()->text(), QStringLiteral("Include Ctrl, Alt, Shift or Cmd in the combination."));
    press(editor, kControlLeft);
    press(editor, kB);
    EXPECT_TRUE(send(editor, QEvent::KeyPress, kB, /*repeat=*/true));
    EXPECT_EQ(editor->shownLabels(), (QStringList{"control", "a", "b"}));
    release(editor, kB);
    EXPECT_FALSE(editor->isCapturing());
    EXPECT_TRUE(editor->message()->isHidden());
    EXPECT_EQ(screens.shortcuts.combo().value(), KeyCombo({LogicalKey::control(), LogicalKey::forCharacter(U'b')}));
    EXPECT_EQ(editor->shownLabels(), (QStringList{"control", "b"}));

    // Left or right Super is the generic meta key, shown as "cmd".
    for (const Key &super : {kSuperLeft, kSuperRight}) {
        QTest::mouseClick(editor->button(), Qt::LeftButton);
        press(editor, super);
        release(editor, super);
        EXPECT_FALSE(editor->isCapturing());
        EXPECT_EQ(screens.shortcuts.combo().value(), KeyCombo({LogicalKey::meta()}));
        EXPECT_EQ(combo(), QStringList{"cmd"});
    }
    ASSERT_TRUE(pumpUntil([&] {
        const std::optional<Json> record = screens.backEnd.settingsRecord();
        return record && (*record)["push_to_talk_shortcuts"].is_object()
            && (*record)["push_to_talk_shortcuts"]["macos"] == KeyCombo({LogicalKey::meta()}).serialize().toStdString();
    }));

    // Escape while recording only cancels: the dialog stays open, and a message about
    // the abandoned attempt goes with it.
    QTest::mouseClick(editor->button(), Qt::LeftButton);
    press(editor, kA);
    release(editor, kA);
    ASSERT_FALSE(editor->message()->isHidden());
    EXPECT_TRUE(press(editor, kEscape));
    EXPECT_FALSE(editor->isCapturing());
    EXPECT_TRUE(editor->message()->isHidden());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(combo(), QStringList{"cmd"});
    EXPECT_EQ(editor->shownLabels(), QStringList{"cmd"});
    // Idle, Escape reaches the dialog, which closes.
    press(editor, kEscape);
    EXPECT_FALSE(dialog->isVisible());
}

// Attempts from "Change": the combination stored, or none and the message while the
// editor keeps recording. A key the monitor cannot report is refused without a reason
// that is not true: no tile, no modifier message, the editor asks for a combination
// again and the next key starts a new attempt with the keys still held. Only keys
// pressed while recording count: the release of one held from before changes nothing.
TEST_F(SettingsScreensTest, EachAttemptEndsInAStoredCombinationOrTheMessage)
{
    const Key kUp{Qt::Key_Up, 0xff52};
    const Key kReturn{Qt::Key_Return, 0xff0d};
    struct Step {
        QEvent::Type type;
        Key key;
    };
    const QEvent::Type down = QEvent::KeyPress;
    const QEvent::Type up = QEvent::KeyRelease;
    enum class Ends { stored, message, refused, asking };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        Ends ends;
        QStringList stored{};
    };
    const Case cases[] = {
        {"control and F5", {{down, kControlLeft}, {down, kF5}, {up, kF5}, {up, kControlLeft}}, Ends::refused},
        {"F5 released after control", {{down, kControlLeft}, {down, kF5}, {up, kControlLeft}, {up, kF5}}, Ends::refused},
        {"F5 alone", {{down, kF5}, {up, kF5}}, Ends::refused},
        {"control and an arrow", {{down, kControlLeft}, {down, kUp}, {up, kUp}, {up, kControlLeft}}, Ends::refused},
        {"a key held from before", {{up, kA}}, Ends::asking},
        {"the Enter that pressed Change", {{up, kReturn}}, Ends::asking},
        {"a key held from before, then A", {{up, kControlLeft}, {down, kA}, {up, kA}}, Ends::message},
        {"a key held from before, then control and B", {{up, kA}, {down, kControlLeft}, {down, kB}, {up, kB}}, Ends::stored,
         {"control", "b"}},
        {"A alone", {{down, kA}, {up, kA}}, Ends::message},
        {"control and F5, then control and B",
         {{down, kControlLeft}, {down, kF5}, {up, kF5}, {up, kControlLeft}, {down, kControlLeft}, {down, kB}, {up, kB}},
         Ends::stored,
         {"control", "b"}},
        {"control held through F5, then B",
         {{down, kControlLeft}, {down, kF5}, {up, kF5}, {down, kB}, {up, kB}},
         Ends::stored,
         {"control", "b"}},
        {"control and B", {{down, kControlLeft}, {down, kB}, {up, kB}}, Ends::stored, {"control", "b"}},
    };
    SettingsDialog *dialog = screens.open();
    ShortcutEditor *editor = editorOf(dialog);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        screens.shortcuts.change(KeyCombo({LogicalKey::fn()}));
        QTest::mouseClick(editor->button(), Qt::LeftButton);
        ASSERT_TRUE(editor->isCapturing());
        for (const Step &step : c.steps) {
            EXPECT_TRUE(send(editor, step.type, step.key)) << "every key is taken while recording";
        }
        if (c.ends != Ends::stored) {
            EXPECT_TRUE(editor->isCapturing());
            EXPECT_EQ(editor->isModifierMissing(), c.ends == Ends::message);
            EXPECT_EQ(editor->message()->isHidden(), c.ends != Ends::message);
            if (c.ends != Ends::message) {
                EXPECT_TRUE(editor->shownLabels().isEmpty()) << "no tile";
                EXPECT_NE(editor->findChild<QLabel *>(QStringLiteral("ShortcutPrompt")), nullptr) << "asks again";
            }
            EXPECT_EQ(combo(), QStringList{"fn"}) << "nothing is stored";
            QTest::mouseClick(editor->button(), Qt::LeftButton);
        } else {
            EXPECT_FALSE(editor->isCapturing());
            EXPECT_TRUE(editor->message()->isHidden());
            EXPECT_EQ(combo(), c.stored);
            // Releases after the attempt ended reach an idle editor, which lets them pass.
            send(editor, up, kControlLeft);
        }
        EXPECT_FALSE(editor->isCapturing());
    }
    // The last accepted combination is stored before the test's back end goes away.
    const std::string accepted = KeyCombo({LogicalKey::control(), LogicalKey::forCharacter(U'b')}).serialize().toStdString();
    ASSERT_TRUE(pumpUntil([&] {
        const std::optional<Json> record = screens.backEnd.settingsRecord();
        return record && (*record)["push_to_talk_shortcuts"].is_object()
            && (*record)["push_to_talk_shortcuts"]["macos"] == accepted;
    }));
    pumpPending(20);
}

TEST_F(SettingsScreensTest, RecordingHandsTheMonitorAnEmptyCombinationUntilItEnds)
{
    auto lastSetCombo = [&] { return screens.setComboCalls.isEmpty() ? QStringList{"<none>"} : screens.setComboCalls.last(); };
    SettingsDialog *dialog = screens.open();
    ShortcutEditor *editor = editorOf(dialog);

    // Cancel.
    QTest::mouseClick(editor->button(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return lastSetCombo() == QStringList(); }));
    QTest::mouseClick(editor->button(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return lastSetCombo() == QStringList{"Fn"}; }));

    // Accept.
    QTest::mouseClick(editor->button(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return lastSetCombo() == QStringList(); }));
    press(editor, kControlLeft);
    release(editor, kControlLeft);
    ASSERT_TRUE(pumpUntil([&] { return lastSetCombo() == QStringList{"Control"}; }));

    // Closing the dialog while recording.
    QTest::mouseClick(editor->button(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return lastSetCombo() == QStringList(); }));
    QPointer<SettingsDialog> guard(dialog);
    dialog->reject();
    ASSERT_TRUE(pumpUntil([&] { return guard.isNull(); }));
    ASSERT_TRUE(pumpUntil([&] { return lastSetCombo() == QStringList{"Control"}; }));
    EXPECT_FALSE(screens.shortcuts.capturing().value());
    EXPECT_EQ(combo(), QStringList{"control"});
    // The accepted combination is stored before the test's back end goes away.
    const std::string accepted = screens.shortcuts.combo().value().serialize().toStdString();
    ASSERT_TRUE(pumpUntil([&] {
        const std::optional<Json> record = screens.backEnd.settingsRecord();
        return record && (*record)["push_to_talk_shortcuts"].is_object()
            && (*record)["push_to_talk_shortcuts"]["macos"] == accepted;
    }));
}

TEST_F(SettingsScreensTest, AFailedStoreToastsAndTheNewCombinationStaysLive)
{
    SettingsDialog *dialog = screens.open();
    ShortcutEditor *editor = editorOf(dialog);
    screens.goOffline();
    QTest::mouseClick(editor->button(), Qt::LeftButton);
    press(editor, kControlLeft);
    release(editor, kControlLeft);
    ASSERT_TRUE(pumpUntil([&] { return !screens.toasts().isEmpty(); }));
    EXPECT_EQ(screens.toasts(), QStringList{"Something went wrong."});
    EXPECT_EQ(combo(), QStringList{"control"});
    EXPECT_TRUE(screens.observer.errors.last().startsWith(QStringLiteral("PushToTalkShortcutCubit: ")));
}

TEST_F(SettingsScreensTest, TheDropdownShowsItsOwnersValueAndCallsBackOnlyWithAnAction)
{
    QList<int> chosen;
    auto params = [&](int value, bool withAction) {
        SettingsDropdown<int>::Params p;
        p.value = value;
        p.items = {{1, QStringLiteral("One")}, {2, QStringLiteral("Two"), QStringLiteral("detail")}, {3, QStringLiteral("Three")}};
        if (withAction) {
            p.onChanged = [&](const int &v) { chosen << v; };
        }
        p.key = QStringLiteral("dropdown");
        return p;
    };
    auto *dropdown = new SettingsDropdown<int>(params(1, true), screens.opener);
    // The user picks Three; the owner then says Two.
    dropdown->field()->setCurrentIndex(2);
    Q_EMIT dropdown->field()->activated(2);
    EXPECT_EQ(chosen, QList<int>{3});
    dropdown->setParams(params(2, true));
    EXPECT_EQ(dropdown->field()->currentText(), QStringLiteral("Two"));
    EXPECT_EQ(chosen, QList<int>{3}) << "showing the owner's value calls nobody";

    dropdown->setParams(params(2, false));
    EXPECT_FALSE(dropdown->field()->isEnabled());
    Q_EMIT dropdown->field()->activated(0);
    EXPECT_EQ(chosen, QList<int>{3});
}

// The microphone picker is rebuilt from inside its own signal: a choice by click or by
// wheel, while the device list changes under it, must leave a working field behind.
TEST_F(SettingsScreensTest, ChoosingAMicrophoneByClickOrWheelWhileTheListChanges)
{
    enum class How { click, wheel };
    enum class Change { none, added, removed };
    struct Case {
        const char *name;
        How how;
        Change change;
    };
    const Case cases[] = {
        {"click", How::click, Change::none},
        {"click, a device added while the menu is open", How::click, Change::added},
        {"click, a device removed while the menu is open", How::click, Change::removed},
        {"wheel", How::wheel, Change::none},
        {"wheel, a device added just before", How::wheel, Change::added},
        {"wheel, a device removed just before", How::wheel, Change::removed},
    };
    SettingsDialog *dialog = screens.open();
    auto field = [&]() -> QComboBox * {
        auto *dropdown = dialog->findChild<SettingsDropdownBase *>(QStringLiteral("settings-microphone-selector"));
        return dropdown && dropdown->isVisible() ? dropdown->field() : nullptr;
    };
    auto count = [&] { return field() ? field()->count() : -1; };
    ASSERT_TRUE(pumpUntil([&] { return count() == 3; })) << "the system default and the two microphones";
    MicrophoneCubit &cubit = ProviderScope::read<MicrophoneCubit>(screens.opener);
    int spare = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Start from the system default with the two simulated microphones.
        cubit.select(std::nullopt);
        ASSERT_TRUE(pumpUntil([&] { return count() >= 3 && field()->currentIndex() == 0 && field()->isEnabled(); }));
        const int before = count();
        QPointer<QComboBox> shown = field();
        shown->window()->activateWindow();
        if (c.how == How::click) {
            shown->showPopup();
        }
        const QString spareId = QStringLiteral("spare-%1").arg(spare++);
        if (c.change == Change::added) {
            screens.capture.audio.addDevice({.objectId = 90 + spare, .uniqueId = spareId, .name = spareId,
                                             .transport = platform::transport::usb});
            // What the device poll does on its next tick.
            runTask(screens.microphones->refresh());
            ASSERT_TRUE(pumpUntil([&] { return count() == before + 1; }));
        } else if (c.change == Change::removed) {
            screens.capture.audio.addDevice({.objectId = 90 + spare, .uniqueId = spareId, .name = spareId,
                                             .transport = platform::transport::usb});
            runTask(screens.microphones->refresh());
            ASSERT_TRUE(pumpUntil([&] { return count() == before + 1; }));
            screens.capture.audio.removeDevice(spareId);
            runTask(screens.microphones->refresh());
            ASSERT_TRUE(pumpUntil([&] { return count() == before; }));
        }
        ASSERT_NE(field(), nullptr);
        // The entry under the pointer, or one down the list by the wheel: the first microphone.
        if (c.how == How::click) {
            QAbstractItemView *menu = field()->view();
            ASSERT_TRUE(menu->isVisible());
            const QRect row = menu->visualRect(menu->model()->index(1, 0));
            QTest::mouseClick(menu->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
        } else {
            // A closed field takes the wheel once the user has given it the focus.
            ASSERT_TRUE(pumpUntil([&] { return field()->isActiveWindow(); }));
            field()->setFocus(Qt::MouseFocusReason);
            ASSERT_TRUE(field()->hasFocus());
            const QPointF at(field()->rect().center());
            QWheelEvent wheel(at, field()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(field(), &wheel);
        }
        pumpPending();
        ASSERT_TRUE(cubit.state().selected.has_value());
        EXPECT_EQ(cubit.state().selected->label, QStringLiteral("USB Mic"));
        ASSERT_NE(field(), nullptr);
        EXPECT_EQ(field()->currentText(), QStringLiteral("USB Mic"));
        EXPECT_FALSE(field()->view()->isVisible()) << "the menu closed";
        EXPECT_TRUE(screens.observer.errors.isEmpty());
    }
}

// The dropdown menus are the theme's: its font, rounded corners, a quiet highlight,
// opening under the field and as wide as the widest entry with its detail.
TEST_F(SettingsScreensTest, DropdownMenusAreThemedAndWideEnoughForTheirEntries)
{
    auto *languages = new LanguageDropdown(LanguageEntity::de_CH, [](LanguageEntity) {}, screens.opener);
    screens.opener->layout()->addWidget(languages);
    screens.opener->layout()->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
    pumpPending();
    QComboBox *field = languages->dropdown()->field();
    ASSERT_TRUE(field->isVisible());
    field->showPopup();
    pumpPending();
    QAbstractItemView *view = field->view();
    QWidget *menu = view->window();
    ASSERT_TRUE(menu->isVisible());
    ASSERT_NE(menu, field->window());

    const TextStyle &body = themeOf(field).typography[TextSlot::bodySmall];
    EXPECT_EQ(view->font().family(), body.family) << "the theme's font, not the system's";
    EXPECT_EQ(menu->mapToGlobal(QPoint()).x(), field->mapToGlobal(QPoint()).x()) << "aligned with the field";
    EXPECT_GE(menu->mapToGlobal(QPoint()).y(), field->mapToGlobal(QPoint(0, field->height())).y() - 1)
        << "under the field, not over it";
    EXPECT_FALSE(menu->mask().isEmpty());
    EXPECT_FALSE(menu->mask().contains(QPoint(1, 1))) << "rounded corners";
    EXPECT_TRUE(menu->mask().contains(menu->rect().center()));

    QFont small = view->font();
    small.setPixelSize(12);
    small.setWeight(QFont::Normal);
    const QFontMetrics labels(view->font());
    const QFontMetrics details(small);
    for (int row = 0; row < field->count(); ++row) {
        const QString label = field->itemText(row);
        const QString detail = field->itemData(row, Qt::UserRole + 1).toString();
        const int needed = 2 * 8 + labels.horizontalAdvance(label) + 12 + details.horizontalAdvance(detail);
        EXPECT_GE(view->viewport()->width(), needed) << label.toStdString() << " is shown whole";
    }

    // The highlighted entry: a quiet grey, not the platform's blue.
    view->setCurrentIndex(view->model()->index(2, 0));
    const QImage picture = view->viewport()->grab().toImage();
    const QRect row = view->visualRect(view->model()->index(2, 0));
    const QColor highlight = picture.pixelColor(row.right() - 2, row.center().y());
    EXPECT_LT(qAbs(highlight.blue() - highlight.red()), 16) << highlight.name().toStdString();
    EXPECT_GT(highlight.lightness(), 180);
    save(menu->grab(), "output_language_menu");
    field->hidePopup();
}

// The microphone picker in every language: the wheel over the closed picker scrolls the
// page and leaves the microphone until the picker has the focus, and its menu opens
// inside the window with each entry shown.
TEST_F(SettingsScreensTest, TheMicrophonePickerLetsThePageScrollAndOpensInsideTheWindow)
{
    // Low enough for the page to scroll; inside the offscreen platform's 800 x 800 screen.
    screens.window->resize(780, 560);
    for (const AppLocale language : AppLocale::values) {
        SCOPED_TRACE(language.languageCode().toStdString());
        runTask(screens.locale.setLocale(language));
        SettingsDialog *dialog = screens.open();
        QComboBox *field = nullptr;
        ASSERT_TRUE(pumpUntil([&] {
            auto *dropdown = dialog->findChild<SettingsDropdownBase *>(QStringLiteral("settings-microphone-selector"));
            field = dropdown && dropdown->isVisible() ? dropdown->field() : nullptr;
            return field && field->count() == 3 && field->isEnabled();
        }));
        MicrophoneCubit &cubit = ProviderScope::read<MicrophoneCubit>(screens.opener);
        ASSERT_FALSE(cubit.state().selected.has_value());
        QScrollBar *page = dialog->body()->contentScroll()->verticalScrollBar();
        ASSERT_GT(page->maximum(), 0) << "a page that scrolls";
        dialog->body()->contentScroll()->ensureWidgetVisible(field);
        pumpPending();
        // A wheel turn as the window system delivers it: what the field leaves goes on to
        // the widgets around it.
        auto wheelOver = [&](QWidget *target) {
            const QPointF at(target->rect().center());
            QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            // sendEvent() would mark it the application's own, which Qt hands to the target only.
            QSpontaneKeyEvent::setSpontaneous(&wheel);
            qApp->notify(target, &wheel);
            pumpPending();
        };
        dialog->window()->activateWindow();
        ASSERT_TRUE(pumpUntil([&] { return field->isActiveWindow(); }));
        const int scrolled = page->value();
        ASSERT_LT(scrolled, page->maximum());
        field->clearFocus();
        wheelOver(field);
        EXPECT_GT(page->value(), scrolled) << "the page scrolled";
        EXPECT_FALSE(cubit.state().selected.has_value()) << "the microphone stayed";
        EXPECT_EQ(field->currentIndex(), 0);

        dialog->body()->contentScroll()->ensureWidgetVisible(field);
        field->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(field->hasFocus());
        const int before = page->value();
        wheelOver(field);
        ASSERT_TRUE(pumpUntil([&] { return cubit.state().selected.has_value(); })) << "with the focus it changes";
        EXPECT_EQ(page->value(), before);
        cubit.select(std::nullopt);
        ASSERT_TRUE(pumpUntil([&] { return field->currentIndex() == 0 && field->isEnabled(); }));

        // The menu inside the dialog's window, every entry inked.
        field->showPopup();
        pumpPending();
        QWidget *menu = field->view()->window();
        ASSERT_TRUE(menu->isVisible());
        const QRect window(dialog->window()->mapToGlobal(QPoint()), dialog->window()->size());
        const QRect menuBox(menu->mapToGlobal(QPoint()), menu->size());
        EXPECT_TRUE(window.contains(menuBox));
        const QImage entries = field->view()->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        for (int row = 0; row < field->count(); ++row) {
            const QRect box = field->view()->visualRect(field->model()->index(row, 0));
            EXPECT_TRUE(field->view()->viewport()->rect().contains(box)) << row << " shown whole";
            int ink = 0;
            for (int y = box.top(); y <= box.bottom(); ++y) {
                for (int x = box.left(); x <= box.right(); ++x) {
                    ink += qGray(entries.pixel(x, y)) < 128;
                }
            }
            EXPECT_GT(ink, 20) << row << " has its label";
        }
        QPixmap picture = composed(screens.window.get(), dialog);
        QPainter(&picture).drawPixmap(menuBox.topLeft() - window.topLeft(), menu->grab());
        save(picture, QStringLiteral("settings_microphone_menu_%1").arg(language.languageCode()).toLatin1().constData());
        field->hidePopup();
        dialog->close();
        pumpPending(20);
    }
}

TEST_F(SettingsScreensTest, ReopeningStartsOnGeneralAtTheTopAndSwitchingSectionsStartsAtTheTop)
{
    SettingsDialogParts parts = screens.dialogParts();
    parts.moreSections.push_back(&tallSection);
    SettingsDialog *dialog = screens.open(parts);
    SettingsDialogLayout *body = dialog->body();
    QTest::mouseClick(body->findChild<QWidget *>(QStringLiteral("SettingsMenuItem1")), Qt::LeftButton);
    EXPECT_EQ(body->section(), 1);
    pumpPending();
    QScrollBar *scroll = body->contentScroll()->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0);
    scroll->setValue(scroll->maximum());
    // Switching sections starts at the top, also reselecting the one shown.
    QTest::mouseClick(body->findChild<QWidget *>(QStringLiteral("SettingsMenuItem1")), Qt::LeftButton);
    EXPECT_EQ(scroll->value(), 0);
    scroll->setValue(scroll->maximum());
    QTest::mouseClick(body->findChild<QWidget *>(QStringLiteral("SettingsMenuItem0")), Qt::LeftButton);
    EXPECT_EQ(body->section(), 0);
    EXPECT_EQ(body->contentScroll()->verticalScrollBar()->value(), 0);

    QTest::mouseClick(body->findChild<QWidget *>(QStringLiteral("SettingsMenuItem1")), Qt::LeftButton);
    body->contentScroll()->verticalScrollBar()->setValue(500);
    auto *close = dialog->findChild<EscCloseButton *>(QStringLiteral("SettingsDialogCloseButton"));
    QTest::mouseClick(close, Qt::LeftButton, Qt::NoModifier, close->buttonRect().center());
    EXPECT_FALSE(dialog->isVisible());
    pumpPending();

    SettingsDialog *again = screens.open(parts);
    EXPECT_EQ(again->body()->section(), 0);
    EXPECT_EQ(again->body()->contentScroll()->verticalScrollBar()->value(), 0);
    EXPECT_NE(again->findChild<QWidget *>(QStringLiteral("GeneralSettingsView")), nullptr);
}

TEST_F(SettingsScreensTest, AChangeMadeInTheDialogOutlivesIt)
{
    ASSERT_TRUE(pumpUntil([&] { return screens.settings().state().fetchStatus == AsyncCommandStatus::completed; }));
    SettingsDialog *dialog = screens.open();
    QTest::mouseClick(dialog->findChild<QCheckBox *>(QStringLiteral("settings-sounds")), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return screens.settings().state().updateStatus == AsyncCommandStatus::completed; }));
    // A click on the dimmed area closes the dialog.
    QTest::mouseClick(dialog, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_FALSE(dialog->isVisible());
    pumpPending();
    EXPECT_FALSE(screens.settings().isClosed());
    SettingsDialog *again = screens.open();
    EXPECT_FALSE(again->findChild<QCheckBox *>(QStringLiteral("settings-sounds"))->isChecked());
    EXPECT_FALSE(screens.storedSounds());
}

TEST_F(SettingsScreensTest, LinksOpenWithTheSystemsOpenerAndARefusalIsOnlyReported)
{
    SettingsDialog *dialog = screens.open();
    QWidget *legal = dialog->findChild<QWidget *>(QStringLiteral("SettingsLegalLinks"));
    ASSERT_NE(legal, nullptr);
    const QList<QWidget *> items = legal->findChildren<QWidget *>(QRegularExpression(QStringLiteral("^SettingsLink")));
    ASSERT_EQ(items.size(), 4);
    QTest::mouseClick(items[2], Qt::LeftButton);
    EXPECT_EQ(screens.opened, QList<QUrl>{QUrl(QStringLiteral("https://www.example.org/data-privacy-apps"))});

    screens.openerRefuses = true;
    QWidget *support = dialog->findChild<QWidget *>(QStringLiteral("SettingsSupportLinks"));
    QTest::mouseClick(support->findChild<QWidget *>(QStringLiteral("SettingsLink/information-for-patients")),
                      Qt::LeftButton);
    ASSERT_EQ(screens.uncaught.size(), 1u);
    EXPECT_EQ(describeError(screens.uncaught[0]),
              QStringLiteral("No app opened https://www.example.org/information-for-patients"));
    EXPECT_TRUE(screens.toasts().isEmpty());
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(SettingsScreensTest, SigningOutClosesTheDialogFirst)
{
    SettingsDialog *dialog = screens.open();
    int logoutsWhenClosed = -1;
    QObject::connect(dialog, &QDialog::finished, [&] { logoutsWhenClosed = screens.identity.logoutCalls; });
    QTest::mouseClick(dialog->findChild<QWidget *>(QStringLiteral("CustomSignoutButton")), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return screens.identity.logoutCalls == 1; }));
    EXPECT_EQ(logoutsWhenClosed, 0);
}

TEST_F(SettingsScreensTest, InALowWindowTheMenuScrollsByItself)
{
    screens.window->resize(900, 420);
    pumpPending();
    SettingsDialogParts parts = screens.dialogParts();
    parts.moreSections.push_back(&tallSection);
    SettingsDialog *dialog = screens.open(parts);
    EXPECT_EQ(dialog->size(), screens.window->size());
    const QRect card = dialog->cardGeometry();
    EXPECT_EQ(card.height(), 420 - 2 * 24) << "90 % of the height, within the margins to the window's edges";
    EXPECT_EQ(card.width(), 900 - 80);
    SettingsDialogLayout *body = dialog->body();
    QScrollBar *menu = body->menuScroll()->verticalScrollBar();
    ASSERT_GT(menu->maximum(), 0);
    menu->setValue(menu->maximum());
    EXPECT_EQ(body->contentScroll()->verticalScrollBar()->value(), 0) << "the content keeps its place";
    pumpPending(20);
    save(composed(screens.window.get(), dialog), "settings_dialog_low_window");

    // The dialog follows the window's size.
    screens.window->resize(1400, 900);
    pumpPending();
    EXPECT_EQ(dialog->size(), screens.window->size());
    EXPECT_EQ(dialog->cardGeometry().width(), 1200);
}

TEST(KeyEventLogicalKey, SidesComeFromTheNativeKeyAndCharactersAreLowerCase)
{
    struct Case {
        int qt;
        quint32 native;
        std::optional<LogicalKey> expected;
    };
    const Case cases[] = {
        {Qt::Key_Shift, NativeKeysym::shiftLeft, LogicalKey::shiftLeft()},
        {Qt::Key_Shift, NativeKeysym::shiftRight, LogicalKey::shiftRight()},
        {Qt::Key_Control, NativeKeysym::controlRight, LogicalKey::controlRight()},
        {Qt::Key_Alt, NativeKeysym::altLeft, LogicalKey::altLeft()},
        {Qt::Key_AltGr, NativeKeysym::altGr, LogicalKey::altRight()},
        {Qt::Key_Super_L, NativeKeysym::superLeft, LogicalKey::metaLeft()},
        {Qt::Key_Meta, NativeKeysym::metaRight, LogicalKey::metaRight()},
        {0, NativeKeysym::fn, LogicalKey::fn()},
        {Qt::Key_Control, 0, LogicalKey::control()},
        {Qt::Key_Q, 0x51, LogicalKey::forCharacter(U'q')},
        {Qt::Key_5, 0x35, LogicalKey::forCharacter(U'5')},
        {Qt::Key_F5, 0xffc2, std::nullopt},
        {Qt::Key_Return, 0xff0d, std::nullopt},
    };
    for (const Case &c : cases) {
        const QKeyEvent event(QEvent::KeyPress, c.qt, Qt::NoModifier, 0, c.native, 0);
        const std::optional<LogicalKey> key = logicalKeyOf(event);
        EXPECT_EQ(key.has_value(), c.expected.has_value()) << std::hex << c.qt;
        if (key && c.expected) {
            EXPECT_EQ(key->id(), c.expected->id()) << std::hex << c.qt;
        }
    }
}

// Keys read by their key code with no modifier held, as the key monitor reads them:
// Shift+1 is "1", and keys that type nothing printable have no id.
TEST(KeyEventLogicalKey, TheUnshiftedKeysymOfTheKeyCodeDecides)
{
    struct Case {
        const char *name;
        int qt;
        quint32 native;
        QString text;
        quint32 unshifted;
        std::optional<LogicalKey> expected;
    };
    const Case cases[] = {
        {"shift and 1", Qt::Key_Exclam, 0x21, QStringLiteral("!"), 0x31, LogicalKey::forCharacter(U'1')},
        {"shift and a", Qt::Key_A, 0x41, QStringLiteral("A"), 0x61, LogicalKey::forCharacter(U'a')},
        {"shift and minus", Qt::Key_Underscore, 0x5f, QStringLiteral("_"), 0x2d, LogicalKey::forCharacter(U'-')},
        {"a German umlaut", Qt::Key_Adiaeresis, 0xc4, QStringLiteral("\u00c4"), 0xe4, LogicalKey::forCharacter(U'\u00e4')},
        {"a Unicode keysym", 0, 0x010003b1, QStringLiteral("\u03b1"), 0x010003b1, LogicalKey::forCharacter(U'\u03b1')},
        {"control and F5", Qt::Key_F5, 0xffc2, QString(), 0xffc2, std::nullopt},
        {"an arrow", Qt::Key_Left, 0xff51, QString(), 0xff51, std::nullopt},
        {"Enter", Qt::Key_Return, 0xff0d, QStringLiteral("\r"), 0xff0d, std::nullopt},
        {"Tab", Qt::Key_Tab, 0xff09, QStringLiteral("\t"), 0xff09, std::nullopt},
        {"right control", Qt::Key_Control, NativeKeysym::controlRight, QString(), NativeKeysym::controlRight,
         LogicalKey::controlRight()},
        {"shift held on Alt, which then reads as Meta", Qt::Key_Meta, NativeKeysym::metaLeft, QString(),
         NativeKeysym::altLeft, LogicalKey::altLeft()},
        {"the fn key", 0, NativeKeysym::fn, QString(), NativeKeysym::fn, LogicalKey::fn()},
        {"no key code known: Qt's key", Qt::Key_Q, 0x51, QStringLiteral("q"), 0, LogicalKey::forCharacter(U'q')},
    };
    for (const Case &c : cases) {
        const QKeyEvent event(QEvent::KeyPress, c.qt, Qt::ShiftModifier, 0, c.native, 0, c.text);
        const std::optional<LogicalKey> key = logicalKeyOf(event, c.unshifted);
        EXPECT_EQ(key.has_value(), c.expected.has_value()) << c.name;
        if (key && c.expected) {
            EXPECT_EQ(key->id(), c.expected->id()) << c.name;
        }
    }
}

} // namespace
} // namespace qv

// The push-to-talk section on a Wayland desktop, on the offscreen platform: the note that
// the desktop's global shortcuts cannot bind the combination, and the switch for reading
// the keyboard devices, from what the native side says of its sources, in every language.

#include "apps/desktop/features/settings/test/settings_screen_support.h"
#include "apps/desktop/features/settings/view/push_to_talk_settings_section.h"
#include "apps/desktop/features/settings/view/wayland_push_to_talk_parts.h"
#include "apps/desktop/features/settings/widgets/settings_section.h"
#include "testkit/keyboard.h"

#include <QCborArray>
#include <QCborMap>
#include <QCheckBox>
#include <QLabel>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::pumpPending;
using test::pumpUntil;
using test::runTask;

// One source as the native side describes it.
QCborMap source(const char *name, const char *reach, bool sees, bool fits = true)
{
    QCborMap entry;
    entry[QStringLiteral("name")] = QLatin1StringView(name);
    entry[QStringLiteral("reach")] = QLatin1StringView(reach);
    entry[QStringLiteral("sees")] = sees;
    entry[QStringLiteral("fits")] = fits;
    return entry;
}

const QCborMap kCommand = source("command", "desktopShortcut", false);
// The desktop's global shortcuts with a combination they cannot bind (modifiers alone,
// fn), and with one they bound (a letter with modifiers).
const QCborMap kPortalRefusing = source("global-shortcuts", "withKey", false, false);
const QCborMap kPortalBound = source("global-shortcuts", "withKey", true);
const QCborMap kDevicesSeeing = source("keyboard-devices", "any", true);
const QCborMap kDevicesBlind = source("keyboard-devices", "any", false);

class WaylandPushToTalkTest : public ::testing::Test {
protected:
    WaylandPushToTalkTest()
    {
        screens.monitorChannel.setMethodCallHandler([this](MethodCall call) -> QCoro::Task<QCborValue> {
            if (call.method == QLatin1String("setReadKeyboardDevices")) {
                switchCalls << call.arguments.toBool();
                if (!devicesRefusal.isEmpty()) {
                    throw PlatformException(devicesRefusal, QStringLiteral("refused"));
                }
            }
            co_return QCborValue(nullptr);
        });
    }

    // What the native side says after a combination or a change.
    void tell(const QList<QCborMap> &sources)
    {
        QCborArray list;
        for (const QCborMap &entry : sources) {
            list.append(entry);
        }
        runTask(screens.monitorChannel.invokeMethod(QStringLiteral("sources"), list));
        pumpPending();
    }

    test::SettingsScreens screens;
    QString devicesRefusal;
    QList<bool> switchCalls;
};

TEST_F(WaylandPushToTalkTest, TheNoteSaysWhenTheDesktopCannotBindTheCombinationInEveryLanguage)
{
    struct Case {
        const char *name;
        std::optional<QList<QCborMap>> sources; // none: an X11 session, where nothing is said
        bool note;
    };
    const Case cases[] = {
        {"X11", std::nullopt, false},
        {"no global shortcuts (sway, GNOME before 48)", QList<QCborMap>{kCommand}, false},
        {"global shortcuts, modifiers alone or fn", QList<QCborMap>{kCommand, kPortalRefusing}, true},
        {"global shortcuts, a letter with modifiers", QList<QCborMap>{kCommand, kPortalBound}, false},
        {"modifiers alone, seen on the keyboard devices", QList<QCborMap>{kCommand, kPortalRefusing, kDevicesSeeing}, false},
        {"modifiers alone, no keyboard device readable", QList<QCborMap>{kCommand, kPortalRefusing, kDevicesBlind}, true},
    };
    QSet<QString> texts;
    for (const AppLocale language : AppLocale::values) {
        runTask(screens.locale.setLocale(language));
        SettingsDialog *dialog = screens.open();
        auto *note = dialog->findChild<WaylandShortcutNote *>();
        ASSERT_NE(note, nullptr);
        for (const Case &c : cases) {
            SCOPED_TRACE(language.languageCode().toStdString() + ": " + c.name);
            if (c.sources) {
                tell(*c.sources);
            } else {
                screens.shortcuts.sources().setValue(std::nullopt);
            }
            EXPECT_EQ(note->isVisible(), c.note);
            if (c.note) {
                EXPECT_EQ(note->text(), screens.locale.t().common().settings().pushToTalk().waylandUnbindable());
                texts.insert(note->text());
            }
        }
        // While a new combination is recorded the native side holds none: no note then.
        tell({kCommand, kPortalRefusing});
        ASSERT_TRUE(note->isVisible());
        dialog->findChild<ShortcutEditor *>()->startCapture();
        EXPECT_FALSE(note->isVisible());
        dialog->findChild<ShortcutEditor *>()->cancelCapture();
        EXPECT_TRUE(note->isVisible());
        dialog->close();
        pumpPending();
        screens.shortcuts.sources().setValue(std::nullopt);
    }
    // Each language has its own words for it.
    EXPECT_EQ(texts.size(), 4);
}

// The note, the switch and its message all showing, in every language: each text wraps
// within the page's width and shows every line, and the switch stands beside its title.
// Pictures of the page go to $QV_SCREENSHOT_DIR when it is set.
TEST_F(WaylandPushToTalkTest, TheNoteAndTheSwitchFitThePageInEveryLanguage)
{
    devicesRefusal = QStringLiteral("not-in-input-group");
    // Modifiers alone, the combination the note is about, and the widest key row.
    screens.shortcuts.combo().setValue(KeyCombo({LogicalKey::meta(), LogicalKey::control(), LogicalKey::alt()}));
    for (const AppLocale language : AppLocale::values) {
        SCOPED_TRACE(language.languageCode().toStdString());
        runTask(screens.locale.setLocale(language));
        SettingsDialog *dialog = screens.open();
        tell({kCommand, kPortalRefusing});
        auto *section = dialog->findChild<KeyboardDevicesSection *>();
        QTest::mouseClick(section->checkbox(), Qt::LeftButton);
        ASSERT_TRUE(pumpUntil([&] { return section->message()->isVisible(); }));
        pumpPending();
        QWidget *page = dialog->body()->contentScroll()->widget();
        const QRect bounds = page->rect();
        const auto box = [page](const QWidget *w) { return QRect(w->mapTo(page, QPoint()), w->size()); };
        const QList<QLabel *> texts{dialog->findChild<WaylandShortcutNote *>(), section->message(),
                                    section->findChild<SettingsSection *>()->titleLabel(),
                                    section->findChild<SettingsSection *>()->descriptionLabel()};
        for (QLabel *text : texts) {
            ASSERT_NE(text, nullptr);
            SCOPED_TRACE(text->text().toStdString());
            EXPECT_TRUE(text->isVisible());
            EXPECT_TRUE(bounds.contains(box(text)));
            EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "every wrapped line";
        }
        EXPECT_TRUE(bounds.contains(box(section->checkbox())));
        EXPECT_GE(section->checkbox()->width(), section->checkbox()->sizeHint().width());
        EXPECT_FALSE(box(section->checkbox()).intersects(box(section->findChild<SettingsSection *>()->titleLabel())));
        if (const QByteArray folder = qgetenv("QV_SCREENSHOT_DIR"); !folder.isEmpty()) {
            page->grab().save(QStringLiteral("%1/settings_wayland_%2_%3.png")
                                  .arg(QString::fromLocal8Bit(folder), language.languageCode())
                                  .arg(qRound(page->devicePixelRatioF() * 10)));
            dialog->grab().save(QStringLiteral("%1/settings_wayland_dialog_%2_%3.png")
                                    .arg(QString::fromLocal8Bit(folder), language.languageCode())
                                    .arg(qRound(page->devicePixelRatioF() * 10)));
        }
        dialog->close();
        pumpPending();
        screens.shortcuts.sources().setValue(std::nullopt);
    }
}

// From the keyboard alone: Tab goes from Change to the switch with its ring showing,
// Shift+Tab comes back the same way, Space switches it, and Escape still ends the dialog.
TEST_F(WaylandPushToTalkTest, TheKeyboardReachesAndSwitchesTheKeyboardDevices)
{
    SettingsDialog *dialog = screens.open();
    tell({kCommand, kPortalRefusing});
    ASSERT_TRUE(test::activate(dialog));
    auto *change = dialog->findChild<QWidget *>(QStringLiteral("ShortcutChangeButton"));
    auto *devices = dialog->findChild<KeyboardDevicesSection *>()->checkbox();
    change->setFocus(Qt::TabFocusReason);
    const test::TabWalk tabs = test::walkTabs(dialog);
    const auto at = [&](QWidget *w) { return std::find(tabs.round.begin(), tabs.round.end(), w) - tabs.round.begin(); };
    ASSERT_LT(at(devices), qsizetype(tabs.round.size())) << ::testing::PrintToString(tabs.order);
    EXPECT_EQ(at(devices), at(change) + 1) << ::testing::PrintToString(tabs.order);
    EXPECT_EQ(tabs.problems, test::Names());

    devices->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Space);
    ASSERT_TRUE(pumpUntil([&] { return switchCalls == QList<bool>{true}; }));
    test::press(Qt::Key_Escape);
    EXPECT_TRUE(pumpUntil([&] { return !dialog->isVisible(); })) << "no trap";
}

TEST_F(WaylandPushToTalkTest, TheKeyboardDevicesSwitchShowsOnWaylandAndSaysWhyItStaysOff)
{
    SettingsDialog *dialog = screens.open();
    auto *section = dialog->findChild<KeyboardDevicesSection *>();
    ASSERT_NE(section, nullptr);
    EXPECT_FALSE(section->isVisible()) << "not on X11";

    tell({kCommand, kPortalRefusing});
    ASSERT_TRUE(section->isVisible());
    EXPECT_FALSE(section->checkbox()->isChecked());
    EXPECT_FALSE(section->message()->isVisible());

    // A user outside the input group: told so, and the switch stays off.
    devicesRefusal = QStringLiteral("not-in-input-group");
    QTest::mouseClick(section->checkbox(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return section->message()->isVisible(); }));
    EXPECT_EQ(switchCalls, QList<bool>{true});
    EXPECT_FALSE(section->checkbox()->isChecked());
    EXPECT_EQ(section->message()->text(), screens.locale.t().common().settings().pushToTalk().keyboardDevicesNotInGroup());
    EXPECT_TRUE(screens.reporter->errors.empty()) << "the user's situation, not a fault";

    // In the group it is on once the native side reads them.
    devicesRefusal.clear();
    QTest::mouseClick(section->checkbox(), Qt::LeftButton);
    tell({kCommand, kPortalRefusing, kDevicesSeeing});
    ASSERT_TRUE(pumpUntil([&] { return switchCalls.size() == 2 && section->checkbox()->isChecked(); }));
    EXPECT_FALSE(section->message()->isVisible());
    // On, with no keyboard it can read: it says so.
    tell({kCommand, kPortalRefusing, kDevicesBlind});
    EXPECT_TRUE(section->checkbox()->isChecked());
    EXPECT_EQ(section->message()->text(), screens.locale.t().common().settings().pushToTalk().keyboardDevicesUnreadable());
    EXPECT_TRUE(section->message()->isVisible());

    // A failure that is nobody's doing shows the general message and is reported.
    devicesRefusal = QStringLiteral("preferences-not-written");
    QTest::mouseClick(section->checkbox(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return switchCalls.size() == 3 && !screens.reporter->errors.empty(); }));
    EXPECT_TRUE(section->checkbox()->isChecked()) << "still on, as the native side said";
    EXPECT_EQ(section->message()->text(), screens.locale.t().app().error().message());
}

} // namespace
} // namespace qv

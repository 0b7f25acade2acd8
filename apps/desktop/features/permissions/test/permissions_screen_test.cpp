#include "apps/desktop/features/permissions/test/permissions_test_support.h"
#include "apps/desktop/features/permissions/view/permissions_gate.h"
#include "apps/desktop/features/permissions/view/permissions_view.h"
#include "apps/desktop/native/session_permission_checks.h"
#include "platform/keyboard/real/keyboard_devices_source.h"
#include "platform/push_to_talk/command_push_to_talk_source.h"
#include "packages/localization/generated/translations.h"
#include "packages/localization/locale_settings.h"
#include "packages/localization/translation_provider.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QGlyphRun>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QTest>

#include "testkit/keyboard.h"
#include "testkit/pixels.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::permissionstest;
using platform::ListenEventAccess;
using Shown = PermissionsGate::Shown;

namespace {

// The gate in a window of its own, in English, over the native side's answers.
struct GateWindow {
    explicit GateWindow(bool startNow = true)
    {
        test::runTask(locale.useDeviceLocale());
        provider = new TranslationProvider(locale, nullptr);
        window.reset(provider);
        if (startNow) {
            start();
        }
    }

    void start()
    {
        PermissionsGate::Parts parts{.service = native.makeService(), .clock = &clock, .observer = &observer,
                                     .errors = reporter};
        gate = new PermissionsGate(
            std::move(parts),
            [this](QWidget *parent) -> QWidget * {
                ++childrenBuilt;
                auto *child = new QLabel(QStringLiteral("signed-in tree"), parent);
                child->setObjectName(QStringLiteral("SignedInTree"));
                return child;
            },
            provider);
        provider->layout()->addWidget(gate);
        window->resize(1200, 760);
        window->show();
    }

    void tick()
    {
        clock.advance(std::chrono::seconds(1));
        test::pumpPending();
    }

    QWidget *child() const { return gate->findChild<QWidget *>(QStringLiteral("SignedInTree")); }
    PermissionsView *screen() const { return gate->findChild<PermissionsView *>(QStringLiteral("PermissionsView")); }
    PermissionCard *card(Permission permission) const
    {
        return gate->findChild<PermissionCard *>(QStringLiteral("PermissionCard-") + permissionName(permission));
    }

    NativePermissions native;
    FakeClock clock;
    RecordingObserver observer;
    std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
    LocaleSettings locale{*reporter, [] { return QStringList{QStringLiteral("en-GB")}; }};
    std::unique_ptr<QWidget> window;
    TranslationProvider *provider = nullptr;
    PermissionsGate *gate = nullptr;
    int childrenBuilt = 0;
};

} // namespace

// An empty frame until the first check answers, then the signed-in tree.
TEST(PermissionsGate, ShowsNothingUntilTheFirstCheckThenTheChild)
{
    GateWindow w;
    EXPECT_EQ(w.gate->shown(), Shown::nothing);
    EXPECT_EQ(w.child(), nullptr);
    EXPECT_EQ(w.screen(), nullptr);
    ASSERT_TRUE(test::pumpUntil([&] { return w.gate->shown() == Shown::child; }));
    EXPECT_NE(w.child(), nullptr);
    EXPECT_EQ(w.childrenBuilt, 1);
    EXPECT_EQ(&ProviderScope::read<PermissionsCubit>(w.child()), &w.gate->cubit());
}

// A permission taken away while a dialog is open: on the next tick the dialog closes,
// the screen replaces the tree, which is gone; giving it back builds the tree anew.
TEST(PermissionsGate, ARevokeClosesDialogsAndRemovesTheTreeAGrantBuildsItAnew)
{
    GateWindow w;
    ASSERT_TRUE(test::pumpUntil([&] { return w.gate->shown() == Shown::child; }));
    QPointer<QWidget> tree = w.child();
    QPointer<QDialog> dialog = new QDialog(tree);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    QPointer<QDialog> kept = new QDialog(w.window.get());
    kept->open();

    w.native.checks.listenAccess = ListenEventAccess::Denied;
    test::pumpPending();
    EXPECT_EQ(w.gate->shown(), Shown::child);
    w.tick();
    ASSERT_TRUE(test::pumpUntil([&] { return w.gate->shown() == Shown::permissions; }));
    EXPECT_TRUE(dialog.isNull());
    EXPECT_TRUE(tree.isNull());
    ASSERT_FALSE(kept.isNull());
    EXPECT_FALSE(kept->isVisible());
    EXPECT_NE(w.screen(), nullptr);
    EXPECT_EQ(w.card(Permission::inputMonitoring)->isCurrent(), true);

    w.native.checks.listenAccess = ListenEventAccess::Granted;
    w.tick();
    ASSERT_TRUE(test::pumpUntil([&] { return w.gate->shown() == Shown::child; }));
    EXPECT_EQ(w.childrenBuilt, 2);
    EXPECT_EQ(w.screen(), nullptr);
    delete kept.data();
}

// A first check that fails keeps the empty frame until a later one succeeds.
TEST(PermissionsGate, AFailingFirstCheckKeepsTheEmptyFrame)
{
    GateWindow w(false);
    w.native.adapter.reset();
    w.start();
    test::pumpPending();
    EXPECT_EQ(w.gate->shown(), Shown::nothing);
    EXPECT_FALSE(w.observer.errors.isEmpty());

    w.native.adapter = std::make_unique<PermissionsChannelAdapter>(w.native.hostSide, w.native.checks);
    w.tick();
    ASSERT_TRUE(test::pumpUntil([&] { return w.gate->shown() == Shown::child; }));
}

// Only the first missing permission shows its explanation and buttons; granted ones
// carry a check mark.
TEST(PermissionsView, OnlyTheFirstMissingCardIsExpanded)
{
    struct Row {
        const char *name;
        bool accessibility;
        ListenEventAccess listen;
        MicrophoneAuthorization microphone;
        // Per card, in order: granted, expanded.
        std::array<std::pair<bool, bool>, 3> cards;
    };
    const Row rows[] = {
        {"only input monitoring missing", true, ListenEventAccess::Denied, MicrophoneAuthorization::authorized,
         {{{true, false}, {false, true}, {true, false}}}},
        {"accessibility and microphone missing", false, ListenEventAccess::Granted, MicrophoneAuthorization::denied,
         {{{false, true}, {true, false}, {false, false}}}},
        {"all missing", false, ListenEventAccess::Unknown, MicrophoneAuthorization::notDetermined,
         {{{false, true}, {false, false}, {false, false}}}},
        {"only microphone missing", true, ListenEventAccess::Granted, MicrophoneAuthorization::notDetermined,
         {{{true, false}, {true, false}, {false, true}}}},
    };
    const Permission order[] = {Permission::accessibility, Permission::inputMonitoring, Permission::microphone};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        GateWindow w(false);
        w.native.checks.accessibilityTrusted = row.accessibility;
        w.native.checks.listenAccess = row.listen;
        w.native.microphone->authorization = row.microphone;
        w.start();
        ASSERT_TRUE(test::pumpUntil([&] { return w.gate->shown() == Shown::permissions; }));
        for (int i = 0; i < 3; ++i) {
            PermissionCard *card = w.card(order[i]);
            ASSERT_NE(card, nullptr);
            EXPECT_EQ(card->findChild<QLabel *>(QStringLiteral("PermissionGranted"))->isVisible(), row.cards[i].first)
                << i;
            auto *allow = card->findChild<QPushButton *>(QStringLiteral("PermissionAllow"));
            auto *again = card->findChild<QPushButton *>(QStringLiteral("PermissionCheckAgain"));
            EXPECT_EQ(allow->isVisible(), row.cards[i].second) << i;
            EXPECT_EQ(again->isVisible(), row.cards[i].second) << i;
            EXPECT_EQ(card->findChild<QLabel *>(QStringLiteral("PermissionDescription"))->isVisible(),
                      row.cards[i].second)
                << i;
        }
    }
}

// The buttons of the current card: Allow opens the pane of a permission the system
// no longer prompts for, and every check picks up a grant made in the system settings;
// the explanation then moves to the next missing permission.
TEST(PermissionsView, AllowAndCheckAgainActOnTheCurrentPermission)
{
    GateWindow w(false);
    w.native.checks.listenAccess = ListenEventAccess::Denied;
    w.native.microphone->authorization = MicrophoneAuthorization::notDetermined;
    w.native.microphone->userAllows = true;
    w.start();
    ASSERT_TRUE(test::pumpUntil([&] { return w.gate->shown() == Shown::permissions; }));
    EXPECT_TRUE(w.card(Permission::inputMonitoring)->isCurrent());
    auto press = [&](Permission permission, const char *button) {
        QTest::mouseClick(w.card(permission)->findChild<QPushButton *>(QString::fromLatin1(button)), Qt::LeftButton);
        test::pumpPending();
    };
    press(Permission::inputMonitoring, "PermissionAllow");
    press(Permission::inputMonitoring, "PermissionAllow");
    EXPECT_EQ(w.native.opened,
              (QList<QUrl>{PermissionsServiceMacos::settingsLink(Permission::inputMonitoring),
                           PermissionsServiceMacos::settingsLink(Permission::inputMonitoring)}));
    EXPECT_EQ(w.native.checks.listenEventPrompts, 0);

    w.native.checks.listenAccess = ListenEventAccess::Granted;
    press(Permission::inputMonitoring, "PermissionCheckAgain");
    ASSERT_TRUE(test::pumpUntil([&] { return w.card(Permission::microphone)->isCurrent(); }));
    EXPECT_TRUE(w.card(Permission::inputMonitoring)->isGranted());
    // The explanation slides from the granted card to the next one.
    auto description = [&](Permission permission) {
        return w.card(permission)->findChild<QLabel *>(QStringLiteral("PermissionDescription"));
    };
    ASSERT_TRUE(test::pumpUntil([&] {
        return !description(Permission::inputMonitoring)->isVisible() && description(Permission::microphone)->isVisible() &&
               description(Permission::microphone)->height() > 0 &&
               w.card(Permission::microphone)->findChild<QPushButton *>(QStringLiteral("PermissionAllow"))->height() >= 42;
    }));

    // The microphone is still undecided: Allow shows the system's prompt, which the user accepts.
    press(Permission::microphone, "PermissionAllow");
    ASSERT_TRUE(test::pumpUntil([&] { return w.gate->shown() == Shown::child; }));
    EXPECT_EQ(w.native.microphone->requests, 1);
    EXPECT_EQ(w.native.opened.size(), 2);
}

// From the keyboard: the screen begins at the current permission's Allow, Tab goes round
// its two buttons with the ring standing out, and once Check again (pressed with Enter)
// finds it granted, the keyboard moves on with the explanation to the next Allow.
TEST(PermissionsView, TheKeyboardFollowsThePermissionWorkedOn)
{
    GateWindow w(false);
    w.native.checks.listenAccess = ListenEventAccess::Denied;
    w.native.microphone->authorization = MicrophoneAuthorization::denied;
    w.start();
    ASSERT_TRUE(test::pumpUntil([&] { return w.gate->shown() == Shown::permissions; }));
    ASSERT_TRUE(test::activate(w.window.get()));
    QWidget *allow = w.card(Permission::inputMonitoring)->findChild<QWidget *>(QStringLiteral("PermissionAllow"));
    ASSERT_TRUE(test::pumpUntil([&] { return QApplication::focusWidget() == allow; }));
    const test::TabWalk tabs = test::walkTabs(w.screen());
    EXPECT_EQ(tabs.order, (test::Names{"PermissionAllow", "PermissionCheckAgain"}));
    EXPECT_EQ(tabs.problems, test::Names());
    const std::vector<QWidget *> &round = tabs.round;

    round[0]->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Return);
    EXPECT_TRUE(test::pumpUntil([&] { return !w.native.opened.isEmpty(); }));
    EXPECT_EQ(w.native.opened, QList<QUrl>{PermissionsServiceMacos::settingsLink(Permission::inputMonitoring)});
    w.native.checks.listenAccess = ListenEventAccess::Granted;
    round[1]->setFocus(Qt::TabFocusReason);
    test::press(Qt::Key_Return);
    ASSERT_TRUE(test::pumpUntil([&] { return w.card(Permission::microphone)->isCurrent(); }));
    EXPECT_EQ(QApplication::focusWidget(),
              w.card(Permission::microphone)->findChild<QWidget *>(QStringLiteral("PermissionAllow")));
}

// From 900 pixels the photo stands beside a pane of 40 % of the width, kept between
// 440 and 560; below, the pane takes the whole width and no photo shows.
TEST(PermissionsView, PaneWidthAndPhoto)
{
    struct Row {
        int width;
        int pane;
        bool photo;
    };
    const Row rows[] = {{800, 800, false}, {899, 899, false}, {900, 440, true},  {1000, 440, true},
                        {1200, 480, true}, {1400, 560, true}, {1600, 560, true}};
    GateWindow w(false);
    w.native.checks.accessibilityTrusted = false;
    w.start();
    ASSERT_TRUE(test::pumpUntil([&] { return w.gate->shown() == Shown::permissions; }));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.width);
        EXPECT_EQ(PhotoPaneLayout::contentPaneWidth(row.width), row.pane);
        w.window->resize(row.width, 700);
        test::pumpPending();
        QWidget *photo = w.screen()->findChild<QWidget *>(QStringLiteral("permissions-photo"));
        QWidget *pane = w.screen()->findChild<QWidget *>(QStringLiteral("PermissionsContentPane"));
        EXPECT_EQ(photo->isVisible(), row.photo);
        EXPECT_EQ(pane->width(), row.pane);
        EXPECT_EQ(pane->geometry().right(), w.screen()->width() - 1);
    }
}

// How the screen looks, wide with the photo and narrow without: the pane on the surface
// colour beside the photo, the title's and the current card's ink inside the pane's
// insets and not cut, Allow filled in the inverted colours with its label inside.
TEST(PermissionsView, Screenshots)
{
    GateWindow w(false);
    w.native.checks.listenAccess = ListenEventAccess::Denied;
    w.native.microphone->authorization = MicrophoneAuthorization::notDetermined;
    w.start();
    ASSERT_TRUE(test::pumpUntil([&] { return w.gate->shown() == Shown::permissions; }));
    const ColorScheme colors = ThemeDataContainer::main().colorScheme;
    const struct {
        int width;
        int inset;
        bool photo;
    } rows[] = {{1200, 24, true}, {800, 48, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.width);
        w.window->resize(row.width, 760);
        test::pumpPending();
        const QImage image = w.window->grab().toImage();
        ASSERT_EQ(image.width(), row.width);
        const auto box = [&](const char *name, const QWidget *within = nullptr) {
            const QWidget *widget = (within ? within : w.screen())->findChild<QWidget *>(QString::fromLatin1(name));
            return widget && widget->isVisible() ? QRect(widget->mapTo(w.window.get(), QPoint(0, 0)), widget->size()) : QRect();
        };

        const QRect pane = box("PermissionsContentPane");
        EXPECT_GT(test::shareOf(image, pane.adjusted(1, 1, -1, -1), colors.surface, 2), 0.7) << "the pane's background";
        const QRect beside(0, 0, pane.left(), image.height());
        if (row.photo) {
            EXPECT_LT(test::shareOf(image, beside, colors.surface, 2), 0.2) << "the photo beside the pane";
        } else {
            EXPECT_EQ(pane.left(), 0);
        }

        // The title: two lines of ink inside the pane's insets, not cut by its label.
        const QRect titleBox = box("PermissionsTitle");
        const QRect title = test::inkBox(image, titleBox, colors.surface);
        ASSERT_FALSE(title.isEmpty());
        EXPECT_GE(title.left(), pane.left() + row.inset);
        EXPECT_LE(title.right(), pane.right() - row.inset);
        EXPECT_GT(title.top(), titleBox.top()) << "cut at the top";
        EXPECT_LT(title.bottom(), titleBox.bottom()) << "cut at the bottom";
        const int lineHeight = w.screen()->findChild<QLabel *>(QStringLiteral("PermissionsTitle"))->fontMetrics().height();
        EXPECT_GT(title.height(), lineHeight) << "two lines";

        // Allow on the current card: the on-surface colour with the surface-coloured label inside.
        const QRect allow = box("PermissionAllow", w.card(Permission::inputMonitoring));
        ASSERT_FALSE(allow.isEmpty());
        EXPECT_GE(allow.height(), 42);
        EXPECT_GT(test::shareOf(image, allow.adjusted(12, 4, -12, -4), colors.onSurface, 12), 0.6);
        const QRect label = test::inkBox(image, allow.adjusted(12, 4, -12, -4), colors.onSurface);
        ASSERT_FALSE(label.isEmpty()) << "Allow has no label";
        EXPECT_LT(std::abs(label.center().x() - allow.center().x()), 3) << "the label is centred";
        EXPECT_GT(test::shareOf(image, label, colors.surface, 60), 0.05) << "the label is drawn in the surface colour";

        // The granted card shows its check mark; the current card's description is inside its card.
        EXPECT_FALSE(test::inkBox(image, box("PermissionGranted", w.card(Permission::accessibility)), colors.surface).isEmpty());
        const QRect description =
            test::inkBox(image, box("PermissionDescription", w.card(Permission::inputMonitoring)), colors.surface);
        const QRect card = box("PermissionCard-inputMonitoring");
        ASSERT_FALSE(description.isEmpty());
        EXPECT_TRUE(card.adjusted(20, 20, -20, -20).contains(description)) << "the description leaves its card's inset";

        // Kept for a look only when QV_SCREENSHOT_DIR names a folder.
        const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
        if (!folder.isEmpty()) {
            image.save(folder + QStringLiteral("/permissions_screen_%1.png").arg(row.width));
        }
    }
}

// The title at the window's first size in every language: two lines, each as the
// catalogue breaks it when it fits, the text inside the pane's insets.
TEST(PermissionsView, OnAWaylandSessionTheCardsSayWhatWorksThereInEveryLanguage)
{
    for (const bool wayland : {false, true}) {
        SCOPED_TRACE(wayland ? "Wayland session" : "X11 session");
        GateWindow w(false);
        w.native.adapter = std::make_unique<PermissionsChannelAdapter>(w.native.hostSide, w.native.checks, wayland);
        w.native.checks.accessibilityTrusted = false;
        w.native.checks.listenAccess = ListenEventAccess::Denied;
        w.start();
        ASSERT_TRUE(test::pumpUntil([&] { return w.gate->shown() == Shown::permissions; }));
        for (const AppLocale language : AppLocale::values) {
            SCOPED_TRACE(language.languageCode().toStdString());
            test::runTask(w.locale.setLocale(language));
            test::pumpPending();
            const auto description = [&](Permission permission) {
                return w.card(permission)->findChild<QLabel *>(QStringLiteral("PermissionDescription"))->text();
            };
            // The desktop's own shortcut is the way there; the system's privacy panes are not.
            EXPECT_EQ(description(Permission::inputMonitoring).contains(QStringLiteral("quorvane --push-to-talk toggle")),
                      wayland);
            EXPECT_EQ(description(Permission::accessibility).contains(QStringLiteral("Wayland")), wayland);
        }
    }
}

namespace {

// The desktop's GlobalShortcuts portal as the listening card needs it: offered, and not
// (yet) seeing the combination.
class OfferedPortalSource final : public platform::PushToTalkSource {
public:
    QString name() const override { return QStringLiteral("global-shortcuts"); }
    void setCombo(const QStringList &) override {}
    Stream<platform::PushToTalkEdge> edges() override { return _edges.stream(); }
    platform::PushToTalkSight sight(platform::FocusOwner) const override { return {false, QStringLiteral("not bound")}; }
    platform::PushToTalkReach reach() const override { return platform::PushToTalkReach::combinationWithKey; }
    Stream<std::monostate> changes() override { return _changes.stream(); }

private:
    StreamController<platform::PushToTalkEdge> _edges = StreamController<platform::PushToTalkEdge>::broadcast();
    StreamController<std::monostate> _changes = StreamController<std::monostate>::broadcast();
};

} // namespace

// The listening card on a Wayland session says what works on this desktop, from the
// sources the native side runs: held keys in X apps only, the desktop's global shortcuts
// for a combination with a letter, or the keyboard devices the user has read and none of
// which can be.
TEST(PermissionsView, OnAWaylandDesktopTheListeningCardSaysWhatSeesTheKeysThere)
{
    QTemporaryDir noKeyboards;
    ASSERT_TRUE(noKeyboards.isValid());
    enum class Said { xOnly, globalShortcuts, keyboardDevices };
    struct Case {
        const char *name;
        bool portal;
        bool devices;
        Said said;
    };
    const Case cases[] = {
        {"sway, GNOME before 48", false, false, Said::xOnly},
        {"KDE Plasma, GNOME 48", true, false, Said::globalShortcuts},
        {"keyboard devices read, none readable", false, true, Said::keyboardDevices},
        {"KDE Plasma with the keyboard devices read, none readable", true, true, Said::keyboardDevices},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        platform::CommandPushToTalkSource command;
        OfferedPortalSource portal;
        platform::KeyboardDevicesSource devices(
            [&] { return std::make_unique<platform::EvdevKeyboard>(noKeyboards.path()); }, c.devices);
        std::vector<platform::PushToTalkSource *> sources{&command};
        if (c.portal) {
            sources.push_back(&portal);
        }
        sources.push_back(&devices);
        SessionPermissionChecks session(sources, {}, [] { return true; });
        GateWindow w(false);
        w.native.adapter = std::make_unique<PermissionsChannelAdapter>(w.native.hostSide, session, true, &session);
        w.start();
        ASSERT_TRUE(test::pumpUntil([&] { return w.gate->shown() == Shown::permissions; }));
        for (const AppLocale language : AppLocale::values) {
            SCOPED_TRACE(language.languageCode().toStdString());
            test::runTask(w.locale.setLocale(language));
            const auto &texts = w.locale.t().desktop().permissions().inputMonitoring();
            const QString expected = c.said == Said::xOnly ? texts.waylandDescription()
                : c.said == Said::globalShortcuts          ? texts.waylandPortalDescription()
                                                           : texts.waylandDevicesDescription();
            EXPECT_TRUE(test::pumpUntil([&] { return w.card(Permission::inputMonitoring)->description()->text() == expected; }));
            // The longer texts still show every line inside the card.
            test::pumpPending();
            PermissionCard *card = w.card(Permission::inputMonitoring);
            QLabel *description = card->description();
            EXPECT_GE(description->height(), description->heightForWidth(description->width())) << "every wrapped line";
            EXPECT_TRUE(card->rect().contains(QRect(description->mapTo(card, QPoint()), description->size())));
            EXPECT_TRUE(w.window->rect().contains(QRect(card->mapTo(w.window.get(), QPoint()), card->size())));
            // The command's "--" is drawn as the two hyphens to type, not as one dash.
            QTextLayout command(QStringLiteral("quorvane --push-to-talk toggle"), description->font());
            command.beginLayout();
            command.createLine();
            command.endLayout();
            qsizetype glyphs = 0;
            for (const QGlyphRun &run : command.glyphRuns()) {
                glyphs += run.glyphIndexes().size();
            }
            EXPECT_EQ(glyphs, QStringLiteral("quorvane --push-to-talk toggle").size());
            const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
            if (!folder.isEmpty()) {
                w.window->grab().save(QStringLiteral("%1/permissions_wayland_%2_%3.png")
                                          .arg(folder, QString::number(int(c.said)), language.languageCode()));
            }
        }
        w.gate = nullptr;
        w.window.reset();
    }
}

TEST(PermissionsView, TheTitleTakesTwoLinesInEveryLanguage)
{
    GateWindow w(false);
    w.native.checks.accessibilityTrusted = false;
    w.start();
    w.window->resize(1000, 700);
    ASSERT_TRUE(test::pumpUntil([&] { return w.gate->shown() == Shown::permissions; }));
    const ColorScheme colors = ThemeDataContainer::main().colorScheme;
    for (const AppLocale language : AppLocale::values) {
        SCOPED_TRACE(language.languageCode().toStdString());
        test::runTask(w.locale.setLocale(language));
        test::pumpPending();
        const QImage image = w.window->grab().toImage();
        auto *title = w.screen()->findChild<QLabel *>(QStringLiteral("PermissionsTitle"));
        const QRect box(title->mapTo(w.window.get(), QPoint()), title->size());
        EXPECT_EQ(test::inkLines(image, box, colors.surface), 2);
        const QRect pane(w.screen()->findChild<QWidget *>(QStringLiteral("PermissionsContentPane"))->mapTo(w.window.get(), QPoint()),
                         w.screen()->findChild<QWidget *>(QStringLiteral("PermissionsContentPane"))->size());
        const QRect ink = test::inkBox(image, box, colors.surface);
        EXPECT_TRUE(pane.adjusted(24, 0, -24, 0).contains(ink)) << "inside the insets of a 440 px pane";
        EXPECT_GE(title->font().pixelSize(), 20) << "a title's size";
        const QString folder = QString::fromLocal8Bit(qgetenv("QV_SCREENSHOT_DIR"));
        if (!folder.isEmpty()) {
            image.save(folder + QStringLiteral("/permissions_title_%1.png").arg(language.languageCode()));
        }
    }
}

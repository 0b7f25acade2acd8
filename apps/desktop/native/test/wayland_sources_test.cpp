// What the native host tells the app of the push-to-talk sources on a Wayland session,
// through the real shortcut and permissions adapters to the app's own client, and the
// switch for the keyboard devices, which writes the user's preferences file.

#include "apps/desktop/native/keyboard_devices_preference.h"
#include "apps/desktop/native/test/native_host_fixture.h"
#include "packages/common/features/dictation/dictation_shortcut_service.h"
#include "packages/common/features/dictation/push_to_talk_shortcut_service.h"
#include "platform/keyboard/real/keyboard_devices_source.h"
#include "platform/portals/desktop_portals.h"
#include "platform/portals/portal_request.h"
#include "testkit/session_bus.h"
#include "testkit/strict.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>

namespace qv::test {

namespace {

// A desktop's portal as far as the app asks before binding: the GlobalShortcuts interface
// is there (its version); every call on it is refused, as by a portal that binds nothing.
class OfferedGlobalShortcuts : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.GlobalShortcuts")
    Q_PROPERTY(uint version READ version)
public:
    uint version() const { return 1; }
};

KeyCombo comboOf(const QList<LogicalKey> &keys)
{
    return KeyCombo(keys);
}

const PushToTalkSourceInfo *find(const std::optional<PushToTalkSources> &sources, PushToTalkSourceInfo::Reach reach)
{
    return sources ? sources->find(reach) : nullptr;
}

} // namespace

class WaylandSourcesTest : public NativeHostTest {
protected:
    void SetUp() override
    {
        if (bus.address().empty()) {
            QV_SKIP_MISSING() << "no dbus-daemon to run a private bus";
        }
        ASSERT_TRUE(keyboards.isValid() && home.isValid());
    }

    void TearDown() override
    {
        service.reset();
        NativeHostTest::TearDown();
        portalSources.clear();
        portals.reset();
        for (const QString &name : {QStringLiteral("app"), QStringLiteral("portal")}) {
            QDBusConnection::disconnectFromBus(name);
        }
        if (!bus.address().empty()) {
            // The bus lets the portal's name go on its own time: the next start must not
            // find the one that ended here.
            QDBusConnection probe = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("probe"));
            EXPECT_TRUE(pumpUntil([&] { return !probe.interface()->isServiceRegistered(platform::kPortalService).value(); }));
            QDBusConnection::disconnectFromBus(QStringLiteral("probe"));
        }
    }

    // The desktop's portal offers GlobalShortcuts from now on.
    void offerGlobalShortcuts()
    {
        QDBusConnection portal = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("portal"));
        ASSERT_TRUE(portal.registerObject(platform::kPortalPath, &offered, QDBusConnection::ExportAllProperties));
        ASSERT_TRUE(portal.registerService(platform::kPortalService));
    }

    // The host as the program composes it on a Wayland desktop (the portals' sources,
    // the keyboard devices switched off, the desktop's shortcut command), and the app's
    // client of its shortcut channel.
    UiInstance &startWayland(const KeyCombo &combo)
    {
        waylandSession = true;
        portals = std::make_unique<platform::DesktopPortals>(
            clock, QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("app")),
            home.filePath(QStringLiteral("no-wayland-display")));
        portalSources = portals->sources();
        for (const auto &source : portalSources) {
            extraSources.push_back(source.get());
        }
        extraSources.push_back(&devices);
        keyboardDevices = &preference;
        return startApp(combo);
    }

    UiInstance &startApp(const KeyCombo &combo)
    {
        shortcuts.combo().setValue(combo);
        UiInstance &main = start();
        service = std::make_unique<DictationShortcutService>(main.appMessenger(), shortcuts, reporter);
        return main;
    }

    // Waits until the app has heard sources that satisfy `condition`.
    bool heard(const std::function<bool(const PushToTalkSources &)> &condition)
    {
        return pumpUntil([&] { return shortcuts.sources().value() && condition(*shortcuts.sources().value()); });
    }

    BusDaemon bus;
    OfferedGlobalShortcuts offered;
    QTemporaryDir keyboards; // a machine without keyboard devices
    QTemporaryDir home;
    // In a configuration folder that is not there yet, as a new user's.
    QString preferencesFile = home.filePath(QStringLiteral("quorvane/preferences.ini"));
    bool inInputGroup = false;
    platform::KeyboardDevicesSource devices{
        [this] { return std::make_unique<platform::EvdevKeyboard>(keyboards.path()); }, false};
    KeyboardDevicesPreference preference{preferencesFile, devices, [this] { return inInputGroup; }};
    std::unique_ptr<platform::DesktopPortals> portals;
    std::vector<std::unique_ptr<platform::PushToTalkSource>> portalSources;
    std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
    PushToTalkShortcutService shortcuts{std::weak_ptr<AnalyticsService>(), KeyCombo::applicationDefault()};
    std::unique_ptr<DictationShortcutService> service;
};

TEST_F(WaylandSourcesTest, TheAppHearsWhetherTheDesktopCanBindTheCombination)
{
    using Reach = PushToTalkSourceInfo::Reach;
    const LogicalKey d = LogicalKey::forCharacter(U'd');
    struct Case {
        const char *name;
        bool portal;
        KeyCombo combo;
        // What the app then knows: the desktop's global shortcuts run, and cannot bind it.
        bool globalShortcuts;
        bool cannotBind;
    };
    const Case cases[] = {
        {"modifiers alone, portal", true, comboOf({LogicalKey::control(), LogicalKey::meta()}), true, true},
        {"fn alone, portal", true, comboOf({LogicalKey::fn()}), true, true},
        {"fn with a letter, portal", true, comboOf({LogicalKey::fn(), d}), true, true},
        {"a letter with modifiers, portal", true, comboOf({LogicalKey::control(), LogicalKey::alt(), d}), true, false},
        {"modifiers alone, no portal", false, comboOf({LogicalKey::control(), LogicalKey::meta()}), false, false},
        {"a letter with modifiers, no portal", false, comboOf({LogicalKey::control(), LogicalKey::alt(), d}), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.portal) {
            offerGlobalShortcuts();
        }
        UiInstance &main = startWayland(c.combo);
        // Once the desktop has answered whether it offers the portal and how it bound.
        ASSERT_TRUE(heard([&](const PushToTalkSources &sources) {
            const PushToTalkSourceInfo *desktop = sources.find(Reach::withKey);
            return c.globalShortcuts ? desktop && (desktop->fits == !c.cannotBind) : true;
        }));
        pumpPending();
        const std::optional<PushToTalkSources> sources = shortcuts.sources().value();
        EXPECT_EQ(find(sources, Reach::withKey) != nullptr, c.globalShortcuts);
        EXPECT_EQ(sources->desktopCannotBind(), c.cannotBind);
        // The desktop's shortcut command runs everywhere; the devices are switched off.
        ASSERT_NE(find(sources, Reach::desktopShortcut), nullptr);
        EXPECT_EQ(find(sources, Reach::desktopShortcut)->name, QStringLiteral("command"));
        EXPECT_EQ(find(sources, Reach::any), nullptr);
        // The screen before sign-in hears the same from the permissions channel.
        EXPECT_EQ(PushToTalkSources::fromCbor(call(main, QStringLiteral("quorvane/macos_permissions"),
                                                  QStringLiteral("pushToTalkSources"))),
                  sources);
        TearDown();
        extraSources.clear();
        shortcuts.sources().setValue(std::nullopt);
    }
}

TEST_F(WaylandSourcesTest, ADesktopShortcutThatRunsIsHeardAsSeeingTheKeys)
{
    startWayland(KeyCombo::applicationDefault());
    ASSERT_TRUE(heard([](const PushToTalkSources &s) { return s.find(PushToTalkSourceInfo::Reach::desktopShortcut); }));
    EXPECT_FALSE(shortcuts.sources().value()->anySees());
    pushToTalkCommands.receive(platform::PushToTalkEdge::toggled);
    EXPECT_TRUE(heard([](const PushToTalkSources &s) { return s.anySees(); }));
}

TEST_F(WaylandSourcesTest, TheKeyboardDevicesSwitchWritesThePreferencesTheProgramReadsAtStart)
{
    using Reach = PushToTalkSourceInfo::Reach;
    startWayland(KeyCombo::applicationDefault());
    ASSERT_TRUE(heard([](const PushToTalkSources &s) { return s.find(Reach::desktopShortcut); }));

    // A user outside the input group is told so, and nothing changes.
    const std::optional<ErrorAnswer> refused = errorOf([&] { runTask(shortcuts.setReadKeyboardDevices(true)); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, QStringLiteral("not-in-input-group"));
    EXPECT_FALSE(QFile::exists(preferencesFile));
    EXPECT_FALSE(devices.isEnabled());

    // In the group it is on at once, and stays on for the next start.
    inInputGroup = true;
    runTask(shortcuts.setReadKeyboardDevices(true));
    EXPECT_TRUE(KeyboardDevicesPreference::isOn(preferencesFile));
    ASSERT_TRUE(heard([](const PushToTalkSources &s) { return s.readsKeyboardDevices(); }));
    // This machine has no keyboard device: the reader runs and sees nothing, and says so.
    EXPECT_FALSE(shortcuts.sources().value()->find(Reach::any)->sees);
    EXPECT_EQ(shortcuts.sources().value()->find(Reach::any)->name, QStringLiteral("keyboard-devices"));

    runTask(shortcuts.setReadKeyboardDevices(false));
    EXPECT_FALSE(KeyboardDevicesPreference::isOn(preferencesFile));
    EXPECT_TRUE(heard([](const PushToTalkSources &s) { return !s.readsKeyboardDevices(); }));
    EXPECT_FALSE(devices.isEnabled());

    // A file that cannot be written keeps the switch where it was.
    QFile::remove(preferencesFile);
    ASSERT_TRUE(QDir().mkpath(preferencesFile));
    const std::optional<ErrorAnswer> unwritten = errorOf([&] { runTask(shortcuts.setReadKeyboardDevices(true)); });
    ASSERT_TRUE(unwritten);
    EXPECT_EQ(unwritten->code, QStringLiteral("preferences-not-written"));
    EXPECT_FALSE(devices.isEnabled());
}

TEST_F(WaylandSourcesTest, OnX11NothingIsToldAndTheDevicesAreNotOffered)
{
    UiInstance &main = startApp(KeyCombo::applicationDefault());
    pumpPending(20);
    EXPECT_FALSE(shortcuts.sources().value().has_value());
    EXPECT_EQ(call(main, QStringLiteral("quorvane/macos_permissions"), QStringLiteral("pushToTalkSources")),
              QCborValue(QCborArray()));
    const std::optional<ErrorAnswer> refused = errorOf([&] { runTask(shortcuts.setReadKeyboardDevices(true)); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, QStringLiteral("unsupported"));
}

} // namespace qv::test

#include "wayland_sources_test.moc"

// Dictation on KDE Plasma as a user has it: KWin run headless with Xwayland, the desktop
// portal and its KDE back end registered only on the test's own session bus
// (kwin_session.h), quorvane started with no platform chosen and signed in as on sway
// (wayland_user.h). The user's combination is Control+Alt+D, which KDE's global
// shortcuts can bind (Control+Super, a combination of modifiers alone, it cannot).
//
// The user holds the keys over a native Wayland field (a Qt line edit on Qt's Wayland
// platform, off the accessibility bus, so that no insert at the caret can reach it): the
// hold comes through the GlobalShortcuts portal, KDE repeating its Activated while the
// keys stay down, and is one dictation; the transcript is pasted through the
// RemoteDesktop portal from the seat's clipboard; the field never gets the user's old
// clipboard, USERCLIP-WL, which is the clipboard again afterwards.

#include "apps/desktop/native/test/wayland_user.h"
#include "packages/common/features/dictation/logical_key.h"
#include "platform/portals/test/kwin_session.h"

#include <QCoreApplication>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QSettings>

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#ifndef KWIN_FAKE_KEYS
#error "KWIN_FAKE_KEYS names the tests' fake keyboard for KWin"
#endif
#ifndef WAYLAND_FIELD
#error "WAYLAND_FIELD names the tests' native Wayland field"
#endif

namespace {

using namespace std::chrono_literals;
using namespace qv::test::wayland;
using qv::test::pumpUntil;

struct Plasma {
    qv::test::KWinSession session;
    std::unique_ptr<User> user;
};

Plasma *gPlasma = nullptr;

QStringList down(std::initializer_list<int> keys)
{
    QStringList commands;
    for (const int key : keys) {
        commands << QStringLiteral("down %1").arg(key);
    }
    return commands;
}

QStringList up(std::initializer_list<int> keys)
{
    QStringList commands;
    for (const int key : keys) {
        commands << QStringLiteral("up %1").arg(key);
    }
    return commands;
}

// The global shortcut components KDE's shortcut service holds that bind at least one
// action.
std::set<QString> componentsWithActions(const QDBusConnection &bus)
{
    std::set<QString> found;
    const QDBusReply<QList<QDBusObjectPath>> components =
        bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.kde.kglobalaccel"), QStringLiteral("/kglobalaccel"),
                                                QStringLiteral("org.kde.KGlobalAccel"), QStringLiteral("allComponents")));
    for (const QDBusObjectPath &component : components.value()) {
        QDBusMessage names = QDBusMessage::createMethodCall(QStringLiteral("org.kde.kglobalaccel"), component.path(),
                                                            QStringLiteral("org.kde.kglobalaccel.Component"),
                                                            QStringLiteral("shortcutNames"));
        names << QStringLiteral("default");
        const QDBusReply<QStringList> reply = bus.call(names);
        if (reply.isValid() && !reply.value().isEmpty()) {
            found.insert(component.path());
        }
    }
    return found;
}

TEST(PlasmaDictation, AHoldThroughTheGlobalShortcutsPortalPastesTheTranscriptThroughTheRemoteDesktopPortal)
{
    ASSERT_TRUE(gPlasma);
    qv::test::KWinSession &session = gPlasma->session;
    if (!session.missing().empty()) {
        QV_SKIP_MISSING() << session.missing();
    }
    ASSERT_TRUE(gPlasma->user);
    User &user = *gPlasma->user;
    ASSERT_EQ(user.home.browserFailure, "");
    const std::set<QString> before = componentsWithActions(session.connection());

    // The user's combination, kept from an earlier version of the app on this computer.
    {
        QSettings preferences(user.home.path(QStringLiteral("config/quorvane/preferences.ini")), QSettings::IniFormat);
        preferences.setValue(QStringLiteral("push_to_talk_key"),
                             QStringLiteral("%1,%2,%3")
                                 .arg(qv::LogicalKey::control().id())
                                 .arg(qv::LogicalKey::alt().id())
                                 .arg(qv::LogicalKey(U'd').id()));
        preferences.sync();
        ASSERT_EQ(preferences.status(), QSettings::NoError);
    }
    // The first-run card on a Wayland desktop asks for a desktop shortcut that runs the
    // command, pressed once; the user did so (startQuorvane). The combination is in force
    // once signed in, and quorvane binds it through the portal then.
    ASSERT_EQ(startQuorvane(user), "");
    Program &quorvane = user.quorvane;
    const auto log = [&] { return "quorvane said:\n" + quorvane.output().toStdString(); };
    ASSERT_TRUE(pumpUntil([&] {
        const std::set<QString> now = componentsWithActions(session.connection());
        return std::any_of(now.cbegin(), now.cend(), [&](const QString &component) { return !before.count(component); });
    }, kLimit)) << "quorvane's shortcut was never bound through the portal\n" << log();

    Program field;
    QProcessEnvironment fieldEnvironment = session.processEnvironment();
    fieldEnvironment.remove(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"));
    // The field copies the user's text once it has the focus.
    field.start(QStringLiteral(WAYLAND_FIELD), {kUsersClipboard}, fieldEnvironment);
    ASSERT_TRUE(field.waitForOutput("focused\n")) << "the field never had the focus:\n" << field.output().toStdString();
    ASSERT_EQ(runTool(QStringLiteral("wl-paste"), {QStringLiteral("-n")}, session.processEnvironment()), kUsersClipboard);

    const qsizetype from = quorvane.output().size();
    const qsizetype shown = field.output().size();
    // Held long enough for KDE to repeat its Activated.
    ASSERT_TRUE(qv::test::typeKeys(session, QStringLiteral(KWIN_FAKE_KEYS),
                                   down({KEY_LEFTCTRL, KEY_LEFTALT, KEY_D}) + QStringList{QStringLiteral("wait 1500")}
                                       + up({KEY_D, KEY_LEFTALT, KEY_LEFTCTRL})));
    ASSERT_TRUE(pumpUntil([&] { return dictationEnded(quorvane, from) || !quorvane.running(); }, kLimit) && quorvane.running())
        << "the dictation did not end:\n" << log();
    EXPECT_EQ(quorvane.output().mid(from).count("[Analytics] dictation_started"), 1)
        << "one hold, one dictation, however often KDE repeats\n" << log();
    EXPECT_TRUE(logged(quorvane, "text_inserted", from)) << log();
    EXPECT_LT(quorvane.said("through the accessibility interface", from), 0) << "the field is not on the accessibility bus";

    // The user goes on typing where the text went.
    ASSERT_TRUE(qv::test::typeKeys(session, QStringLiteral(KWIN_FAKE_KEYS), down({KEY_Q}) + up({KEY_Q})));
    const QByteArray expected = "text " + (kTranscript + kLetter).toUtf8() + "\n";
    EXPECT_TRUE(field.waitForOutput(expected, shown)) << field.output().mid(shown).toStdString() << log();
    EXPECT_FALSE(field.output().mid(shown).contains(kUsersClipboard.toUtf8())) << "the user's old clipboard went into the field";
    QString clipboard;
    pumpUntil([&] {
        return (clipboard = runTool(QStringLiteral("wl-paste"), {QStringLiteral("-n")}, session.processEnvironment()))
            == kUsersClipboard;
    }, kLimit);
    EXPECT_EQ(clipboard.toStdString(), kUsersClipboard.toStdString());
    field.stop();
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The test reads and clicks over the buses and the X display; it shows nothing itself.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    QCoreApplication app(argc, argv);
    std::unique_ptr<Plasma> plasma;
    if (!GTEST_FLAG_GET(list_tests)) {
        plasma = std::make_unique<Plasma>();
        qv::test::KWinSession &session = plasma->session;
        if (session.missing().empty()) {
            // The session's bus (with its accessibility bus) and its Xwayland are the test's
            // and the user's.
            ::setenv("DBUS_SESSION_BUS_ADDRESS", qPrintable(session.busAddress()), 1);
            ::setenv("DISPLAY", qPrintable(session.xDisplay()), 1);
            ::setenv("XAUTHORITY", qPrintable(session.xAuthority()), 1);
            plasma->user = std::make_unique<User>();
            QProcessEnvironment &environment = plasma->user->home.environment;
            environment.insert(QStringLiteral("WAYLAND_DISPLAY"), session.path("run/") + session.waylandDisplay());
            environment.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
            environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
            // As a Plasma session names itself: xdg-open hands links to kde-open5.
            environment.insert(QStringLiteral("KDE_FULL_SESSION"), QStringLiteral("true"));
            environment.insert(QStringLiteral("KDE_SESSION_VERSION"), QStringLiteral("5"));
        }
        gPlasma = plasma.get();
    }
    const int status = RUN_ALL_TESTS();
    gPlasma = nullptr;
    plasma.reset();
    return status;
}

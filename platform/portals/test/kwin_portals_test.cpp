#include "platform/portals/global_shortcuts_portal.h"
#include "platform/portals/remote_desktop_portal.h"
#include "platform/portals/test/kwin_session.h"
#include "platform/wayland/data_control_pasteboard.h"
#include "runtime/async/clock.h"
#include "testkit/strict.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QProcess>

#include <linux/input-event-codes.h>

#include <vector>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

// Counts what the portal emits on the bus, whoever it is for.
class SignalCounter : public QObject {
    Q_OBJECT
public:
    int activated = 0;
public slots:
    void onActivated(const QDBusMessage &) { ++activated; }
};

// Keys typed into the session through KWin's fake input, each line a command of the
// helper; true once all went through.
bool typeKeys(const test::KWinSession &session, const QStringList &commands)
{
    QProcess keys;
    keys.setProcessEnvironment(session.processEnvironment());
    keys.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    keys.start(QStringLiteral(KWIN_FAKE_KEYS), {});
    if (!keys.waitForStarted()) {
        return false;
    }
    keys.write((commands.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    keys.closeWriteChannel();
    // The event loop runs meanwhile: the portal's signals arrive while the keys are held.
    const bool ended = test::pumpUntil([&] { return keys.state() == QProcess::NotRunning; }, 30s);
    return ended && keys.exitStatus() == QProcess::NormalExit && keys.exitCode() == 0
        && keys.readAllStandardOutput().count("ok") == commands.size();
}

// Holding a combination the portal bound is one press and one release, however many
// times KDE repeats its Activated while the keys stay down.
TEST(KWinPortals, HoldThroughTheGlobalShortcutsPortal)
{
    test::KWinSession session;
    if (!session.missing().empty()) {
        QV_SKIP_MISSING() << session.missing();
    }
    SystemClock clock;
    GlobalShortcutsPortal portal(session.connection(), clock);
    SignalCounter counter;
    ASSERT_TRUE(session.connection().connect(QString(), QStringLiteral("/org/freedesktop/portal/desktop"),
                                             QStringLiteral("org.freedesktop.portal.GlobalShortcuts"),
                                             QStringLiteral("Activated"), &counter, SLOT(onActivated(QDBusMessage))));
    std::vector<HoldEdge> edges;
    auto subscription = portal.hold().edges().listen([&edges](const HoldEdge &edge) { edges.push_back(edge); });

    EXPECT_EQ(test::runTask(portal.bind({QStringLiteral("Control"), QStringLiteral("Meta")})).binding,
              ShortcutBinding::Unbindable);
    const ShortcutBindResult bound = test::runTask(portal.bind({QStringLiteral("Control"), QStringLiteral("Alt"), QStringLiteral("D")}));
    ASSERT_EQ(bound.binding, ShortcutBinding::Bound);
    EXPECT_EQ(bound.triggerDescription, QStringLiteral("Ctrl+Alt+D")) << "what KDE says it bound";
    EXPECT_TRUE(portal.hasSession());

    ASSERT_TRUE(typeKeys(session, {QStringLiteral("down %1").arg(KEY_LEFTCTRL), QStringLiteral("down %1").arg(KEY_LEFTALT),
                                   QStringLiteral("down %1").arg(KEY_D), QStringLiteral("wait 1500"),
                                   QStringLiteral("up %1").arg(KEY_D), QStringLiteral("up %1").arg(KEY_LEFTALT),
                                   QStringLiteral("up %1").arg(KEY_LEFTCTRL)}));
    EXPECT_TRUE(test::pumpUntil([&] { return edges.size() >= 2; }, 10s));
    EXPECT_EQ(edges, (std::vector<HoldEdge>{HoldEdge::Pressed, HoldEdge::Released}));
    EXPECT_GT(counter.activated, 2) << "KDE repeats Activated while the keys are held";

    // A second hold within the same session.
    ASSERT_TRUE(typeKeys(session, {QStringLiteral("down %1").arg(KEY_LEFTCTRL), QStringLiteral("down %1").arg(KEY_LEFTALT),
                                   QStringLiteral("down %1").arg(KEY_D), QStringLiteral("up %1").arg(KEY_D),
                                   QStringLiteral("up %1").arg(KEY_LEFTALT), QStringLiteral("up %1").arg(KEY_LEFTCTRL)}));
    EXPECT_TRUE(test::pumpUntil([&] { return edges.size() >= 4; }, 10s));
    EXPECT_EQ(edges, (std::vector<HoldEdge>{HoldEdge::Pressed, HoldEdge::Released, HoldEdge::Pressed, HoldEdge::Released}));
}

// A paste into a native Wayland window as the clipboard helper makes it: the transcript
// goes on the seat's clipboard without the focus (data control), the paste keystroke
// through the RemoteDesktop portal, and the user's clipboard comes back; a later paste
// reuses the portal's session.
TEST(KWinPortals, PasteIntoANativeWaylandFieldThroughTheSeatClipboardAndTheRemoteDesktopPortal)
{
    test::KWinSession session;
    if (!session.missing().empty()) {
        QV_SKIP_MISSING() << session.missing();
    }
    QProcess field;
    field.setProcessEnvironment(session.processEnvironment());
    field.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The field copies the user's text once it has the focus.
    field.start(QStringLiteral(WAYLAND_FIELD), {QStringLiteral("USERCLIP-WL")});
    QByteArray shown;
    auto fieldShows = [&](const QByteArray &text) {
        return test::pumpUntil([&] {
            shown += field.readAllStandardOutput();
            return shown.contains(text);
        });
    };
    ASSERT_TRUE(fieldShows("focused\n")) << "the field never had the focus";

    DataControlPasteboard clipboard(session.path("run/") + session.waylandDisplay());
    ASSERT_TRUE(clipboard.isAvailable()) << "KWin offers data control";
    ASSERT_TRUE(test::pumpUntil([&] { return clipboard.string() == QStringLiteral("USERCLIP-WL"); }))
        << "the user's clipboard is read without the focus";
    const qint64 before = clipboard.changeCount();
    PasteboardItem transcript;
    transcript.setData(PasteboardType::string(), "TRANSCRIPT-1");
    ASSERT_TRUE(clipboard.writeItems({transcript}));
    EXPECT_GT(clipboard.changeCount(), before);
    EXPECT_EQ(clipboard.string(), QStringLiteral("TRANSCRIPT-1"));

    SystemClock clock;
    QString savedToken;
    RestoreTokenStore tokens{[] { return QString(); }, [&savedToken](const QString &token) { savedToken = token; }};
    RemoteDesktopPortal portal(session.connection(), clock, tokens);
    EXPECT_TRUE(test::runTask(portal.isOffered()));
    EXPECT_TRUE(test::runTask(portal.sendKeystroke({KEY_LEFTCTRL, KEY_V})));
    EXPECT_TRUE(fieldShows("text TRANSCRIPT-1\n")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("USERCLIP")) << "never the user's old clipboard";
    EXPECT_EQ(portal.state(), RemoteDesktopPortal::State::Started);

    // The user's clipboard back, as it was.
    PasteboardItem users;
    users.setData(PasteboardType::string(), "USERCLIP-WL");
    ASSERT_TRUE(clipboard.writeItems({users}));
    EXPECT_TRUE(test::runTask(portal.sendKeystroke({KEY_LEFTCTRL, KEY_V})));
    EXPECT_TRUE(fieldShows("text TRANSCRIPT-1USERCLIP-WL\n")) << shown.toStdString();
    // Version 1 of the portal (Debian 12) has no restore token to keep.
    EXPECT_TRUE(savedToken.isEmpty());
    field.kill();
    field.waitForFinished();
}

} // namespace
} // namespace qv::platform

#include "kwin_portals_test.moc"

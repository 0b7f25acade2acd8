#include "platform/pasteboard/paste_route.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/portals/desktop_portals.h"
#include "platform/push_to_talk/push_to_talk_source.h"
#include "platform/portals/test/kwin_session.h"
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

bool typeKeys(const test::KWinSession &session, const QStringList &commands)
{
    return test::typeKeys(session, QStringLiteral(KWIN_FAKE_KEYS), commands);
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList hold(const char *wait)
{
    QStringList keys{QStringLiteral("down %1").arg(KEY_LEFTCTRL), QStringLiteral("down %1").arg(KEY_LEFTALT),
                     QStringLiteral("down %1").arg(KEY_D)};
    if (wait) {
        keys << QString::fromLatin1(wait);
    }
    return keys + QStringList{QStringLiteral("up %1").arg(KEY_D), QStringLiteral("up %1").arg(KEY_LEFTALT),
                              QStringLiteral("up %1").arg(KEY_LEFTCTRL)};
}

// The push-to-talk source the program composes on KDE: a modifier-only combination is
// refused with what can be bound instead; a bound one held is one press and one
// release, however many times KDE repeats its Activated while the keys stay down.
TEST(KWinPortals, HoldThroughTheGlobalShortcutsPortal)
{
    test::KWinSession session;
    if (!session.missing().empty()) {
        QV_SKIP_MISSING() << session.missing();
    }
    SystemClock clock;
    auto portals = std::make_unique<DesktopPortals>(clock, session.connection(), session.path("run/") + session.waylandDisplay());
    auto sources = portals->sources();
    ASSERT_EQ(sources.size(), 1u);
    PushToTalkSource &source = *sources.front();
    EXPECT_EQ(source.name(), QStringLiteral("global-shortcuts"));
    SignalCounter counter;
    ASSERT_TRUE(session.connection().connect(QString(), QStringLiteral("/org/freedesktop/portal/desktop"),
                                             QStringLiteral("org.freedesktop.portal.GlobalShortcuts"),
                                             QStringLiteral("Activated"), &counter, SLOT(onActivated(QDBusMessage))));
    std::vector<PushToTalkEdge> edges;
    auto subscription = source.edges().listen([&edges](const PushToTalkEdge &edge) { edges.push_back(edge); });

    source.setCombo({QStringLiteral("Control"), QStringLiteral("Meta")});
    test::pumpPending();
    const PushToTalkSight refused = source.sight(FocusOwner::waylandWindow);
    EXPECT_FALSE(refused.sees);
    EXPECT_TRUE(refused.reason.contains(QStringLiteral("Control+Alt+D"))) << refused.reason.toStdString();

    source.setCombo({QStringLiteral("Control"), QStringLiteral("Alt"), QStringLiteral("D")});
    ASSERT_TRUE(test::pumpUntil([&] { return source.sight(FocusOwner::waylandWindow).sees; }))
        << source.sight(FocusOwner::waylandWindow).reason.toStdString();

    ASSERT_TRUE(typeKeys(session, hold("wait 1500")));
    EXPECT_TRUE(test::pumpUntil([&] { return edges.size() >= 2; }, 10s));
    EXPECT_EQ(edges, (std::vector<PushToTalkEdge>{PushToTalkEdge::pressed, PushToTalkEdge::released}));
    EXPECT_GT(counter.activated, 2) << "KDE repeats Activated while the keys are held";

    // A second hold within the same session.
    ASSERT_TRUE(typeKeys(session, hold(nullptr)));
    EXPECT_TRUE(test::pumpUntil([&] { return edges.size() >= 4; }, 10s));
    EXPECT_EQ(edges, (std::vector<PushToTalkEdge>{PushToTalkEdge::pressed, PushToTalkEdge::released, PushToTalkEdge::pressed,
                                                  PushToTalkEdge::released}));

    // quorvane started again (a new connection, the old one gone) binds the same shortcut
    // group; KDE, which opens its shortcut settings at every BindShortcuts, never opened
    // them for quorvane.
    subscription.cancel();
    sources.clear();
    portals.reset();
    test::pumpPending();
    {
        QDBusConnection again = QDBusConnection::connectToBus(session.busAddress(), QStringLiteral("quorvane-again"));
        DesktopPortals restarted(clock, again, session.path("run/") + session.waylandDisplay());
        auto restartedSources = restarted.sources();
        restartedSources.front()->setCombo({QStringLiteral("Control"), QStringLiteral("Alt"), QStringLiteral("D")});
        EXPECT_TRUE(test::pumpUntil([&] { return restartedSources.front()->sight(FocusOwner::waylandWindow).sees; }));
        std::vector<PushToTalkEdge> restartedEdges;
        auto restartedSubscription = restartedSources.front()->edges().listen(
            [&restartedEdges](const PushToTalkEdge &edge) { restartedEdges.push_back(edge); });
        ASSERT_TRUE(typeKeys(session, hold(nullptr)));
        EXPECT_TRUE(test::pumpUntil([&] { return restartedEdges.size() >= 2; }, 10s));
        EXPECT_EQ(restartedEdges, (std::vector<PushToTalkEdge>{PushToTalkEdge::pressed, PushToTalkEdge::released}));
        EXPECT_EQ(contentOf(session.path("opened.log")), QByteArray());

        // The user changes the combination: the new one holds, the old one no longer does,
        // and still KDE opened nothing.
        restartedSources.front()->setCombo({QStringLiteral("Control"), QStringLiteral("Alt"), QStringLiteral("K")});
        ASSERT_TRUE(test::pumpUntil([&] { return !restartedSources.front()->sight(FocusOwner::waylandWindow).sees; }));
        ASSERT_TRUE(test::pumpUntil([&] { return restartedSources.front()->sight(FocusOwner::waylandWindow).sees; }));
        ASSERT_TRUE(typeKeys(session, {QStringLiteral("down %1").arg(KEY_LEFTCTRL), QStringLiteral("down %1").arg(KEY_LEFTALT),
                                       QStringLiteral("down %1").arg(KEY_K), QStringLiteral("up %1").arg(KEY_K),
                                       QStringLiteral("up %1").arg(KEY_LEFTALT), QStringLiteral("up %1").arg(KEY_LEFTCTRL)}));
        EXPECT_TRUE(test::pumpUntil([&] { return restartedEdges.size() >= 4; }, 10s));
        ASSERT_TRUE(typeKeys(session, hold(nullptr)));
        test::pumpPending();
        EXPECT_EQ(restartedEdges, (std::vector<PushToTalkEdge>{PushToTalkEdge::pressed, PushToTalkEdge::released,
                                                               PushToTalkEdge::pressed, PushToTalkEdge::released}));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("quorvane-again"));
}

// A paste into a native Wayland window through the route the program composes on KDE, as
// the clipboard helper makes it: the transcript goes on the seat's clipboard without the
// focus (data control), the paste keystroke through the RemoteDesktop portal, and the
// user's clipboard comes back; a later paste reuses the portal's session.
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

    SystemClock clock;
    DesktopPortals portals(clock, session.connection(), session.path("run/") + session.waylandDisplay());
    auto routes = portals.routes();
    ASSERT_EQ(routes.size(), 1u) << "KWin has data control and no virtual keyboard";
    PasteRoute &route = *routes.front();
    EXPECT_EQ(route.name(), QStringLiteral("remote-desktop"));
    Pasteboard &clipboard = route.clipboard();
    ASSERT_TRUE(test::pumpUntil([&] { return clipboard.string() == QStringLiteral("USERCLIP-WL"); }))
        << "the user's clipboard is read without the focus";
    const qint64 before = clipboard.changeCount();
    PasteboardItem transcript;
    transcript.setData(PasteboardType::string(), "TRANSCRIPT-1");
    ASSERT_TRUE(clipboard.writeItems({transcript}));
    EXPECT_GT(clipboard.changeCount(), before);
    EXPECT_EQ(clipboard.string(), QStringLiteral("TRANSCRIPT-1"));

    EXPECT_FALSE(route.isReady());
    EXPECT_FALSE(route.postKeystroke(VirtualKey::v, ModifierFlag::Command)) << "no keys before the session";
    EXPECT_TRUE(test::runTask(route.prepare()));
    EXPECT_TRUE(route.isReady());
    EXPECT_TRUE(route.postKeystroke(VirtualKey::v, ModifierFlag::Command));
    EXPECT_TRUE(fieldShows("text TRANSCRIPT-1\n")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("USERCLIP")) << "never the user's old clipboard";

    // The user's clipboard back, as it was.
    PasteboardItem users;
    users.setData(PasteboardType::string(), "USERCLIP-WL");
    ASSERT_TRUE(clipboard.writeItems({users}));
    EXPECT_TRUE(route.isReady());
    EXPECT_TRUE(route.postKeystroke(VirtualKey::v, ModifierFlag::Command));
    EXPECT_TRUE(fieldShows("text TRANSCRIPT-1USERCLIP-WL\n")) << shown.toStdString();
    field.kill();
    field.waitForFinished();
}

} // namespace
} // namespace qv::platform

#include "kwin_portals_test.moc"

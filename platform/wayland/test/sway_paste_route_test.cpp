#include "platform/pasteboard/paste_route.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/portals/desktop_portals.h"
#include "platform/wayland/test/sway_session.h"
#include "runtime/async/clock.h"
#include "testkit/strict.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

namespace qv::platform {
namespace {

// A paste into a native Wayland window on sway, through the route the program composes
// there, as the clipboard helper makes it: the
// transcript on the seat's clipboard without the focus, the paste keystroke through a
// virtual keyboard of quorvane's own, and the user's clipboard back afterwards.
TEST(SwayPasteRoute, PastesTheTranscriptIntoANativeWaylandFieldThroughTheVirtualKeyboard)
{
    test::SwaySession session;
    if (!session.missing().empty()) {
        QV_SKIP_MISSING() << session.missing();
    }
    // The routes the program composes there; the keyboard first, so that the seat has
    // one when the field comes. sway has no portal of its own: the bus is none.
    SystemClock clock;
    DesktopPortals desktop(clock, QDBusConnection(QStringLiteral("no-bus")), session.socket());
    auto routes = desktop.routes();
    ASSERT_EQ(routes.size(), 1u) << "sway has data control";
    PasteRoute &route = *routes.front();
    EXPECT_EQ(route.name(), QStringLiteral("virtual-keyboard")) << "sway's own keyboard rather than a portal";
    ASSERT_TRUE(route.isReady());
    EXPECT_TRUE(test::runTask(route.prepare()));
    Pasteboard &clipboard = route.clipboard();

    QProcess field;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("WAYLAND_DISPLAY"), session.socket());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), session.path("field-run"));
    QDir().mkpath(session.path("field-run"));
    QFile::setPermissions(session.path("field-run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment.remove(QStringLiteral("DISPLAY"));
    field.setProcessEnvironment(environment);
    field.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    field.start(QStringLiteral(WAYLAND_FIELD), {});
    QByteArray shown;
    auto fieldShows = [&](const QByteArray &text) {
        return test::pumpUntil([&] {
            shown += field.readAllStandardOutput();
            return shown.contains(text);
        });
    };
    ASSERT_TRUE(fieldShows("focused\n")) << "the field never had the focus";
    // The user's clipboard, copied by another client.
    QProcess copy;
    copy.setProcessEnvironment(environment);
    copy.start(QStringLiteral("wl-copy"), {QStringLiteral("--foreground"), QStringLiteral("USERCLIP-WL")});
    ASSERT_TRUE(copy.waitForStarted()) << "wl-copy (wl-clipboard) is not installed";
    ASSERT_TRUE(test::pumpUntil([&] { return clipboard.string() == QStringLiteral("USERCLIP-WL"); }))
        << "another client's clipboard is read without the focus";

    PasteboardItem transcript;
    transcript.setData(PasteboardType::string(), "TRANSCRIPT-1");
    ASSERT_TRUE(clipboard.writeItems({transcript}));
    EXPECT_TRUE(route.postKeystroke(VirtualKey::v, ModifierFlag::Command));
    EXPECT_TRUE(fieldShows("text TRANSCRIPT-1\n")) << shown.toStdString();

    PasteboardItem users;
    users.setData(PasteboardType::string(), "USERCLIP-WL");
    ASSERT_TRUE(clipboard.writeItems({users}));
    EXPECT_TRUE(route.postKeystroke(VirtualKey::v, ModifierFlag::Command));
    EXPECT_TRUE(fieldShows("text TRANSCRIPT-1USERCLIP-WL\n")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("text TRANSCRIPT-1USERCLIP-WLv")) << "no key stayed down";
    field.kill();
    field.waitForFinished();
    copy.kill();
    copy.waitForFinished();
}

} // namespace
} // namespace qv::platform

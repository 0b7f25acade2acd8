/*
 * Tests that listening counts as granted once a push-to-talk command has arrived, and inserting as
 * trusted when the accessibility bus is there, neither depending on the other. The command source
 * holds the first fact and SessionPermissionChecks reads it through a pointer; the second comes
 * from a callback. The other test follows the arrival of a command through a file into a later
 * source.
 */
#include "apps/desktop/native/session_permission_checks.h"
#include "platform/push_to_talk/command_push_to_talk_source.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using qv::SessionPermissionChecks;
using qv::platform::CommandPushToTalkSource;
using qv::platform::ListenEventAccess;
using qv::platform::PushToTalkEdge;

TEST(SessionPermissionChecks, TheRowsStandForWhatReachesWaylandWindows)
{
    struct Case {
        const char *name;
        bool commandArrived;
        bool accessibilityBus;
        bool listening;
        bool inserting;
    };
    const Case cases[] = {
        {"nothing set up", false, false, false, false},
        {"the desktop's shortcut has run the command", true, false, true, false},
        {"the accessibility bus is there", false, true, false, true},
        {"both", true, true, true, true},
    };
    for (const Case &c : cases) {
        CommandPushToTalkSource commands;
        if (c.commandArrived) {
            // A release is enough, though nothing was pressed before it: what counts is that a
            // command came at all, not which one.
            commands.receive(PushToTalkEdge::released);
        }
        SessionPermissionChecks checks({&commands}, {}, [&] { return c.accessibilityBus; });
        EXPECT_EQ(checks.preflightListenEventAccess(), c.listening) << c.name;
        EXPECT_EQ(checks.requestListenEventAccess(), c.listening) << c.name;
        EXPECT_EQ(checks.listenEventAccess(), c.listening ? ListenEventAccess::Granted : ListenEventAccess::Denied) << c.name;
        EXPECT_EQ(checks.isAccessibilityTrusted(), c.inserting) << c.name;
        EXPECT_EQ(checks.whyNoSourceSees().isEmpty(), c.listening) << c.name;
    }
}

TEST(CommandPushToTalkSource, ADesktopShortcutThatRanOnceStaysSetUpForLaterRuns)
{
    QTemporaryDir home;
    // Neither folder exists in the fresh directory, so the source has to make both before it can
    // write the file.
    const QString remembered = home.filePath(QStringLiteral("state/quorvane/desktop-shortcut-ran"));
    {
        CommandPushToTalkSource first(remembered);
        EXPECT_FALSE(first.sight(qv::platform::FocusOwner::waylandWindow).sees);
        first.receive(PushToTalkEdge::toggled);
        EXPECT_TRUE(first.sight(qv::platform::FocusOwner::waylandWindow).sees);
    }
    // Takes away the owner's read and write bits and expects nothing to be left: 0600 passes,
    // while 0644 would leave the read bits of the group and of others.
    EXPECT_EQ(QFileInfo(remembered).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
              QFileDevice::Permissions());
    // The first source is gone and this one has received nothing, so only the file can tell it
    // that the shortcut ran.
    CommandPushToTalkSource later(remembered);
    EXPECT_TRUE(later.sight(qv::platform::FocusOwner::waylandWindow).sees);

    // Where nothing can be written the shortcut counts for the run it came in.
    CommandPushToTalkSource unwritable(QStringLiteral("/proc/quorvane-test/desktop-shortcut-ran"));
    unwritable.receive(PushToTalkEdge::released);
    EXPECT_TRUE(unwritable.sight(qv::platform::FocusOwner::waylandWindow).sees);
    EXPECT_FALSE(CommandPushToTalkSource(QStringLiteral("/proc/quorvane-test/desktop-shortcut-ran"))
                     .sight(qv::platform::FocusOwner::waylandWindow)
                     .sees);
}

} // namespace

/*
 * Checks the simulated launchd against real processes: a temporary bundle holds a shell script as
 * its daemon, and the tests follow it through the registry record, the file the script writes and
 * /proc. One test takes a daemon from registration to its end, the other covers a registration
 * that needs approval. The daemon runs on its own, so its effects are polled for rather than
 * expected at once.
 */
#include "platform/service_management/sim/simulated_daemon_services.h"

#include "testkit/testkit.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace qv::platform;

namespace {

// A bundle whose daemon is a script that records its arguments and then waits. The record
// is written aside and renamed into place, so once it exists it is whole.
class DaemonBundle {
public:
    DaemonBundle()
    {
        QDir().mkpath(bundle() + "/Contents/Library/LaunchDaemons");
        QDir().mkpath(bundle() + "/Contents/Helpers");
        QFile program(bundle() + "/Contents/Helpers/daemon");
        program.open(QIODevice::WriteOnly);
        // The final `exec` lets sleep take over the shell's process number, so the recorded number
        // stays right and SIGTERM reaches the process that is waiting.
        program.write("#!/bin/sh\nd=\"$(dirname \"$0\")\"\necho \"$@\" > \"$d/arguments.part\"\n"
                      "mv \"$d/arguments.part\" \"$d/arguments\"\nexec sleep 600\n");
        // Flushes the script and gives up the write handle; Linux refuses to execute a file that
        // is still open for writing.
        program.close();
        program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile definition(bundle() + "/Contents/Library/LaunchDaemons/com.quorvane.helper.plist");
        definition.open(QIODevice::WriteOnly);
        definition.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>Label</key><string>com.quorvane.helper</string>
  <key>BundleProgram</key><string>Contents/Helpers/daemon</string>
  <key>MachServices</key><dict><key>com.quorvane.helper</key><true/></dict>
</dict></plist>
)");
    }

    QString bundle() const { return dir.path() + "/Quorvane.app"; }
    QString registry() const { return dir.path() + "/launchd"; }
    // The process number in the daemon's record, or 0 when the record is absent or holds none.
    qint64 recordedPid() const
    {
        QFile record(registry() + "/com.quorvane.helper.plist.json");
        record.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(record.readAll()).object().value(u"pid").toInteger();
    }

    // Removed with the fixture, and with it the bundle, the registry and the script's output.
    QTemporaryDir dir;
};

const QString plist = QStringLiteral("com.quorvane.helper.plist");

} // namespace

TEST(SimulatedDaemonServices, RegisteringStartsTheDaemonAndUnregisteringStopsIt)
{
    DaemonBundle fixture;
    SimulatedDaemonServices services(fixture.bundle(), fixture.registry());
    EXPECT_EQ(services.status(QStringLiteral("other.plist")), DaemonServiceStatus::notFound);
    // A name that points outside the definitions folder is answered like an unknown one.
    EXPECT_EQ(services.status(QStringLiteral("../x.plist")), DaemonServiceStatus::notFound);
    EXPECT_EQ(services.status(plist), DaemonServiceStatus::notRegistered);

    services.registerDaemon(plist);
    EXPECT_EQ(services.status(plist), DaemonServiceStatus::enabled);
    const qint64 pid = fixture.recordedPid();
    // Fatal, since the /proc lookups at the end need a real process number.
    ASSERT_GT(pid, 0);
    // `registerDaemon` returns as soon as the process exists, possibly before the script has run,
    // so its output has to be waited for.
    EXPECT_TRUE(qv::test::pumpUntil([&] { return QFile::exists(fixture.bundle() + "/Contents/Helpers/arguments"); }));
    QFile arguments(fixture.bundle() + "/Contents/Helpers/arguments");
    arguments.open(QIODevice::ReadOnly);
    EXPECT_EQ(arguments.readAll(), "--daemon-service com.quorvane.helper\n");

    // The outer optional tells whether the completion ran, the inner one whether it brought an
    // error. It is checked without pumping events, so the completion must run inside the call.
    std::optional<std::optional<DaemonServiceError>> completed;
    services.unregisterDaemon(plist, [&](std::optional<DaemonServiceError> error) { completed = error; });
    ASSERT_TRUE(completed);
    EXPECT_FALSE(*completed);
    EXPECT_EQ(services.status(plist), DaemonServiceStatus::notRegistered);
    // Not our child: it has ended once it is gone or waits to be reaped by its parent.
    EXPECT_TRUE(qv::test::pumpUntil([&] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) {
            return true;
        }
        const QByteArray text = stat.readAll();
        // The state letter stands two characters after the last ')', past the space: "12 (sleep) Z
        // 1" gives "Z".
        return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
    }));
}

TEST(SimulatedDaemonServices, AnUnapprovedDaemonIsRecordedButRefused)
{
    DaemonBundle fixture;
    SimulatedDaemonServices services(fixture.bundle(), fixture.registry(), true);
    try {
        services.registerDaemon(plist);
        FAIL() << "registered";
    } catch (const DaemonServiceError &error) {
        EXPECT_EQ(error.code(), DaemonServiceError::launchDeniedByUser);
    }
    EXPECT_EQ(services.status(plist), DaemonServiceStatus::requiresApproval);
    // No number in the record shows that the refused registration started no process.
    EXPECT_EQ(fixture.recordedPid(), 0);
    // Without a definition the call fails before anything is recorded, whether or not approval is
    // required.
    EXPECT_THROW(services.registerDaemon(QStringLiteral("missing.plist")), DaemonServiceError);
}

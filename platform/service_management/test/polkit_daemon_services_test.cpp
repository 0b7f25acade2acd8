#include "platform/service_management/real/polkit_daemon_services.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace qv::platform;

namespace {

const QString label = QStringLiteral("com.quorvane.helper");
const QString plistName = label + QStringLiteral(".plist");

// A bundle declaring its daemon, and a polkit actions folder of its own. pkexec is a
// stand-in file: nothing here starts it.
class PolkitBundle : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir().mkpath(bundle() + "/Contents/Library/LaunchDaemons");
        QDir().mkpath(actions());
        write(bundle() + "/Contents/Library/LaunchDaemons/" + plistName, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>Label</key><string>com.quorvane.helper</string>
  <key>BundleProgram</key><string>Contents/Helpers/UpdroverInstallHelper</string>
</dict></plist>
)");
        paths.pkexec = dir.path() + "/pkexec";
        write(paths.pkexec, "#!/bin/sh\nexit 127\n");
        QFile(paths.pkexec).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        paths.actions = actions();
        paths.pkcheck = dir.path() + "/no-pkcheck";
    }

    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QString bundle() const { return dir.path() + "/Quorvane.app"; }
    QString actions() const { return dir.path() + "/actions"; }
    QString program() const { return bundle() + "/Contents/Helpers/UpdroverInstallHelper"; }

    QTemporaryDir dir;
    PolkitPaths paths;
};

// Only the action written for this very bundle's helper makes the daemon known; then it
// is enabled exactly while it answers.
TEST_F(PolkitBundle, TheDaemonIsKnownOnlyThroughTheActionForThisBundlesHelper)
{
    struct Row {
        const char *name;
        QByteArray action; // empty: none installed
        bool answers;
        DaemonServiceStatus status;
    };
    const Row rows[] = {
        {"no action", {}, true, DaemonServiceStatus::notFound},
        {"an action for another bundle's helper", PolkitDaemonServices::actionDocument(label, "/opt/Other.app/x"), true,
         DaemonServiceStatus::notFound},
        {"the action with loosened defaults",
         PolkitDaemonServices::actionDocument(label, program()).replace("auth_admin_keep", "yes"), true,
         DaemonServiceStatus::notFound},
        {"the action, no daemon", PolkitDaemonServices::actionDocument(label, program()), false,
         DaemonServiceStatus::notRegistered},
        {"the action, a daemon answering", PolkitDaemonServices::actionDocument(label, program()), true,
         DaemonServiceStatus::enabled},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(actions() + "/" + label + ".policy");
        if (!row.action.isEmpty()) {
            write(actions() + "/" + label + ".policy", row.action);
        }
        const bool answers = row.answers;
        const PolkitDaemonServices services(bundle(), [answers](const QString &) { return answers; },
                                            std::chrono::seconds(30), paths);
        EXPECT_EQ(services.status(plistName), row.status);
        // Without pkcheck nobody can be asked.
        EXPECT_FALSE(services.canAuthorise(plistName));
    }
}

// pkexec's refusal (127: not authorised, or nobody to ask) is the user's denial, and the
// daemon then waits for approval; a bundle without the action never starts pkexec.
TEST_F(PolkitBundle, ARefusedPkexecIsADenialThatAwaitsApproval)
{
    PolkitDaemonServices services(bundle(), [](const QString &) { return false; }, std::chrono::seconds(30), paths);
    try {
        services.registerDaemon(plistName);
        ADD_FAILURE() << "registered without the action";
    } catch (const DaemonServiceError &error) {
        EXPECT_EQ(error.code(), DaemonServiceError::notFound);
    }

    write(actions() + "/" + label + ".policy", PolkitDaemonServices::actionDocument(label, program()));
    try {
        services.registerDaemon(plistName);
        ADD_FAILURE() << "registered although pkexec refused";
    } catch (const DaemonServiceError &error) {
        EXPECT_EQ(error.code(), DaemonServiceError::launchDeniedByUser);
    }
    EXPECT_EQ(services.status(plistName), DaemonServiceStatus::requiresApproval);
}

} // namespace

#pragma once

#include "platform/macos_tools/system_tools.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace qv::updroverkit {

// One of the stager's system tool steps: the exact command and whether its output is
// read (through one pipe for standard output and standard error) or discarded.
struct MacStagingCommand {
    platform::ToolInvocation invocation;
    bool capturesOutput = false;

    friend bool operator==(const MacStagingCommand &, const MacStagingCommand &) = default;
};

// The stager's steps, each with its command line.
namespace mac_staging_commands {
MacStagingCommand extractZip(const QString &archive, const QString &stageRoot);
MacStagingCommand verifyAppSignature(const QString &bundle);
MacStagingCommand assessApp(const QString &bundle);
MacStagingCommand validateTicket(const QString &bundleOrPackage);
MacStagingCommand queryAppSigningTeam(const QString &bundle);
MacStagingCommand verifyImageSignature(const QString &image);
MacStagingCommand attachImage(const QString &image);
MacStagingCommand copyBundleOutOfImage(const QString &bundleInVolume, const QString &destinationInStage);
MacStagingCommand detachImage(const QString &mountPoint);
MacStagingCommand checkPackageSignature(const QString &package);
MacStagingCommand assessPackage(const QString &package);
// Into the stage root's "expanded-pkg".
MacStagingCommand expandPackage(const QString &package, const QString &stageRoot);
} // namespace mac_staging_commands

// Runs one step and gives its captured output (empty when discarded). A non-zero exit
// status is RuntimeError stagingFailure "Native trust or staging command failed."; a
// tool that cannot be started passes on its ToolLaunchError. Nothing is retried.
QByteArray runStagingCommand(platform::SystemToolRunner &tools, const MacStagingCommand &command);

// The signing team in the output of the team query: the rest of the first line that
// starts with "TeamIdentifier=" (exact case, nothing trimmed), lines split at every line
// break character and read as UTF-8 with invalid sequences replaced.
std::optional<QString> signingTeamFromCodesignOutput(const QByteArray &output);

} // namespace qv::updroverkit

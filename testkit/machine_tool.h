#pragma once

// Runs one of the machine's tools (mount, umount, chattr) to its end, bounded like every
// other wait of the test kit.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace qv::test {

// Its exit code; -1 when it did not start, crashed or hung past `limitMs`, in which case
// it has been ended (SIGTERM, then SIGKILL).
inline int runMachineTool(const QString &program, const QStringList &arguments, int limitMs = 60000)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedChannels);
    tool.start(program, arguments);
    if (!tool.waitForStarted(limitMs)) {
        return -1;
    }
    if (!tool.waitForFinished(limitMs)) {
        tool.terminate();
        if (!tool.waitForFinished(10000)) {
            tool.kill();
            tool.waitForFinished(10000);
        }
        return -1;
    }
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

} // namespace qv::test

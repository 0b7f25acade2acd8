#include "mac_tool_runner.h"

#include <QProcess>

namespace qv::updroverkit {

MacToolLaunchError::MacToolLaunchError(QString tool, QStringList arguments, QString reason)
    : Error(QStringLiteral("Unable to launch %1: %2").arg(tool, reason).toStdString()),
      _tool(std::move(tool)),
      _arguments(std::move(arguments)),
      _reason(std::move(reason))
{
}

MacToolResult ProcessMacToolRunner::run(const QString &tool, const QStringList &arguments, bool capturesOutput)
{
    QProcess process;
    process.setProgram(tool);
    process.setArguments(arguments);
    // A tool that asks for input gets end of file instead of waiting for ever.
    process.setStandardInputFile(QProcess::nullDevice());
    if (capturesOutput) {
        process.setProcessChannelMode(QProcess::MergedChannels);
    } else {
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
    }
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) {
        throw MacToolLaunchError(tool, arguments, process.errorString());
    }
    // QProcess drains the pipe into its own buffer while it waits, so a tool that writes
    // more than a pipe holds never blocks on a full pipe.
    process.waitForFinished(-1);
    MacToolResult result;
    if (capturesOutput) {
        result.output = process.readAll();
    }
    result.exitStatus = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

} // namespace qv::updroverkit

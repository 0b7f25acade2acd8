#include "system_tool_process_runner.h"

#include "packages/updrover/src/core/update_errors.h"
#include "platform/macos_tools/system_tools.h"

#include <exception>
#include <optional>

namespace qv::updrover {

QCoro::Task<ToolProcessResult> SystemToolProcessRunner::run(QString executable, QStringList arguments)
{
    platform::ToolInvocation invocation{executable, arguments};
    std::optional<platform::ToolResult> result;
    std::optional<QString> launchFailure;
    try {
        result = co_await _tools.run(std::move(invocation), platform::ToolOutput::Separate);
    } catch (const platform::ToolLaunchError &error) {
        launchFailure = QString::fromUtf8(error.what());
    }
    if (launchFailure) {
        throw UpdateProcessError(*launchFailure, executable, arguments);
    }
    ToolProcessResult text{result->exitStatus, QString::fromLocal8Bit(result->standardOutput),
                           QString::fromLocal8Bit(result->standardError)};
    co_return text;
}

} // namespace qv::updrover

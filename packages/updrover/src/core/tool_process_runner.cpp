#include "tool_process_runner.h"

#include "packages/updrover/src/core/update_errors.h"

namespace qv::updrover {

QCoro::Task<ToolProcessResult> runToolRequiringSuccess(ToolProcessRunner &runner, QString executable,
                                                       QStringList arguments)
{
    ToolProcessResult result = co_await runner.run(executable, arguments);
    if (result.exitStatus != 0) {
        throw UpdateProcessError(QStringLiteral("Command failed with exit %1: %2%3")
                                     .arg(QString::number(result.exitStatus), result.standardError, result.standardOutput),
                                 executable, arguments);
    }
    co_return result;
}

} // namespace qv::updrover

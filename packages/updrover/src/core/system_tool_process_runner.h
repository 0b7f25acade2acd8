#pragma once

#include "packages/updrover/src/core/tool_process_runner.h"

namespace qv::platform {
class SystemToolRunner;
}

namespace qv::updrover {

// The updater's tool runner over the platform's system tools: the same invocation, its
// output read as text in the system's encoding. A tool that cannot be started is
// UpdateProcessError naming the tool and its arguments.
class SystemToolProcessRunner : public ToolProcessRunner {
public:
    explicit SystemToolProcessRunner(platform::SystemToolRunner &tools) : _tools(tools) {}

    QCoro::Task<ToolProcessResult> run(QString executable, QStringList arguments) override;

private:
    platform::SystemToolRunner &_tools;
};

} // namespace qv::updrover

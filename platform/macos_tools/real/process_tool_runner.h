#pragma once

#include "platform/macos_tools/system_tools.h"

namespace qv::platform {

// Starts each tool as a child process by its absolute path with its argument list
// (QProcess, never a shell). A relative path is refused before anything starts, so the
// search path can never choose the tool.
class ProcessToolRunner final : public SystemToolRunner {
public:
    QCoro::Task<ToolResult> run(ToolInvocation invocation, ToolOutput output = ToolOutput::Separate) override;
    ToolResult runBlocking(const ToolInvocation &invocation, ToolOutput output = ToolOutput::Separate) override;
};

} // namespace qv::platform

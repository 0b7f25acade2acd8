#include "platform/macos_tools/system_tools.h"

namespace qv::platform {

ToolLaunchError::ToolLaunchError(ToolInvocation invocation, const QString &reason)
    : Error(QStringLiteral("Cannot run %1: %2").arg(invocation.executable, reason).toStdString()),
      _invocation(std::move(invocation))
{
}

} // namespace qv::platform

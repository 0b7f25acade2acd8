#include "platform/service_management/daemon_service_management.h"

namespace qv::platform {

DaemonServiceError::DaemonServiceError(int code)
    : Error("The daemon service request failed with code " + std::to_string(code)), _code(code)
{
}

} // namespace qv::platform

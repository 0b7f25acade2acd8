#include "real_platform.h"

namespace qv {

RealPlatform::RealPlatform(const QString &executablePath)
    : _loginItem(executablePath)
    , _pointer(_clock)
{
}

NativePlatform RealPlatform::facilities()
{
    return {_permissions, _loginItem, _screens, _workspace, _pointer, _clock};
}

} // namespace qv

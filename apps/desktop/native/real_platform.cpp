#include "real_platform.h"

namespace qv {

RealPlatform::RealPlatform(const QString &executablePath)
    : _loginItem(executablePath)
    , _pointer(_clock)
#ifdef QUORVANE_HAVE_X11_KEYBOARD
    , _keyboard(_clock)
#endif
{
}

NativePlatform RealPlatform::facilities()
{
    return {_permissions, _loginItem, _screens, _workspace, _pointer, _clock, _keyboard, _accessibility, _pasteboard, _log};
}

} // namespace qv

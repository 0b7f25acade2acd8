#include "sim_permission_checks.h"

namespace qv::platform {

bool SimPermissionChecks::isAccessibilityTrusted()
{
    return accessibilityTrusted;
}

bool SimPermissionChecks::requestAccessibilityTrust()
{
    // The prompt only opens System Settings; the answer is the trust at this moment.
    ++accessibilityPrompts;
    return accessibilityTrusted;
}

bool SimPermissionChecks::preflightListenEventAccess()
{
    return listenAccess == ListenEventAccess::Granted;
}

bool SimPermissionChecks::requestListenEventAccess()
{
    ++listenEventPrompts;
    if (listenAccess == ListenEventAccess::Unknown && userAllowsListening) {
        listenAccess = *userAllowsListening ? ListenEventAccess::Granted : ListenEventAccess::Denied;
    }
    return listenAccess == ListenEventAccess::Granted;
}

ListenEventAccess SimPermissionChecks::listenEventAccess()
{
    return listenAccess;
}

} // namespace qv::platform

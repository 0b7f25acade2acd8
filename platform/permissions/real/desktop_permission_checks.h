#pragma once

#include "platform/permissions/permission_checks.h"

namespace qv::platform {

// A Linux desktop session has no per-application gate on accessibility or on
// listening to the keyboard: every process may, so every answer is "granted" and
// there is never a prompt to show.
class DesktopPermissionChecks final : public PermissionChecks {
public:
    bool isAccessibilityTrusted() override { return true; }
    bool requestAccessibilityTrust() override { return true; }
    bool preflightListenEventAccess() override { return true; }
    bool requestListenEventAccess() override { return true; }
    ListenEventAccess listenEventAccess() override { return ListenEventAccess::Granted; }
};

} // namespace qv::platform

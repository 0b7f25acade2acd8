#pragma once

#include "platform/permissions/permission_checks.h"

#include <optional>

namespace qv::platform {

// Scripted permission answers; counts the prompts the system would have shown.
class SimPermissionChecks final : public PermissionChecks {
public:
    bool accessibilityTrusted = false;
    ListenEventAccess listenAccess = ListenEventAccess::Unknown;
    // What the user answers when the listen-event prompt is shown while undecided.
    std::optional<bool> userAllowsListening;

    int accessibilityPrompts = 0;
    int listenEventPrompts = 0;

    bool isAccessibilityTrusted() override;
    bool requestAccessibilityTrust() override;
    bool preflightListenEventAccess() override;
    bool requestListenEventAccess() override;
    ListenEventAccess listenEventAccess() override;
};

} // namespace qv::platform

#include "release_support_policy.h"

#include "packages/updrover/macos/UpdroverKit/runtime_error.h"
#include "packages/updrover/macos/UpdroverKit/runtime_iso8601.h"
#include "packages/updrover/macos/UpdroverKit/runtime_json_readers.h"
#include "packages/updrover/shared/release_instant.h"
#include "runtime/core/json.h"

namespace qv::updroverkit {

ReleaseSupportPolicy ReleaseSupportPolicy::fromJson(const Json &json)
{
    DesktopVersion minimum(runtimeString(json, "minimumSupportedVersion"));
    const auto deadline = RuntimeISO8601::date(runtimeString(json, "enforcedAfter"));
    if (!deadline) {
        throw RuntimeError::outcome(RuntimeOutcome::invalidDescriptor, QStringLiteral("Invalid support policy deadline."));
    }
    return ReleaseSupportPolicy(std::move(minimum), *deadline);
}

SupportPolicyStatus ReleaseSupportPolicy::status(const DesktopVersion &currentVersion, const DateTime &now) const
{
    if (!applies(currentVersion)) {
        return SupportPolicyStatus::supported;
    }
    return updrover::shared::compareInstants(now, _enforcedAfter) >= 0 ? SupportPolicyStatus::blocked
                                                                         : SupportPolicyStatus::warning;
}

bool ReleaseSupportPolicy::applies(const DesktopVersion &version) const
{
    return version < _minimumSupportedVersion;
}

bool ReleaseSupportPolicy::isEnforced(const DesktopVersion &currentVersion, const DateTime &now) const
{
    return status(currentVersion, now) == SupportPolicyStatus::blocked;
}

} // namespace qv::updroverkit

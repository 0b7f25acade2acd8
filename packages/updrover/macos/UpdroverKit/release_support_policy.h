#pragma once

#include "packages/updrover/macos/UpdroverKit/desktop_version.h"
#include "packages/updrover/shared/enum_text.h"
#include "runtime/values/date_time.h"

#include <nlohmann/json_fwd.hpp>

namespace qv {
using Json = nlohmann::ordered_json;
} // namespace qv

namespace qv::updroverkit {

// Whether the running version is supported; the text form is the case name.
enum class SupportPolicyStatus { supported, warning, blocked };

} // namespace qv::updroverkit

template <>
struct qv::updrover::shared::EnumNames<qv::updroverkit::SupportPolicyStatus> {
    static constexpr std::string_view typeName = "SupportPolicyStatus";
    static constexpr std::array<std::string_view, 3> names{"supported", "warning", "blocked"};
};

namespace qv::updroverkit {

// A minimum supported version and the instant from which a lower one is blocked rather
// than only warned about.
class ReleaseSupportPolicy {
public:
    ReleaseSupportPolicy(DesktopVersion minimumSupportedVersion, DateTime enforcedAfter)
        : _minimumSupportedVersion(std::move(minimumSupportedVersion)), _enforcedAfter(enforcedAfter.toUtc())
    {
    }

    // The index's "supportPolicy" object: a required version text (made into a version,
    // its RuntimeError passing through) and a required internet date-time deadline
    // ("Invalid support policy deadline." when it does not read).
    static ReleaseSupportPolicy fromJson(const Json &json);

    const DesktopVersion &minimumSupportedVersion() const { return _minimumSupportedVersion; }
    const DateTime &enforcedAfter() const { return _enforcedAfter; }

    // Supported when not below the minimum; below it, blocked from the deadline on
    // (the deadline itself included), else a warning.
    SupportPolicyStatus status(const DesktopVersion &currentVersion, const DateTime &now) const;
    bool applies(const DesktopVersion &version) const;
    bool isEnforced(const DesktopVersion &currentVersion, const DateTime &now) const;

    friend bool operator==(const ReleaseSupportPolicy &, const ReleaseSupportPolicy &) = default;

private:
    DesktopVersion _minimumSupportedVersion;
    DateTime _enforcedAfter;
};

} // namespace qv::updroverkit

#pragma once

#include "packages/updrover/src/core/desktop_version_info.h"
#include "packages/updrover/src/core/release_signature.h"
#include "runtime/values/date_time.h"

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace qv::updrover {

// The release cannot be reached by an in-place update; the user installs it anew.
struct ReleaseFreshInstall {
    QUrl downloadUrl;
    std::optional<QString> message;

    static ReleaseFreshInstall fromJson(const Json &json);
    Json toJson() const;

    friend bool operator==(const ReleaseFreshInstall &, const ReleaseFreshInstall &) = default;
};

// A staged rollout. This client offers only a complete one (100); the salt matters to the
// native kit's cohorts alone and is kept as written.
struct ReleaseRollout {
    std::int64_t percentage = 0;
    QString salt;

    static ReleaseRollout fromJson(const Json &json);
    Json toJson() const;

    friend bool operator==(const ReleaseRollout &, const ReleaseRollout &) = default;
};

// A minimum supported version with the instant from which it is enforced.
struct ReleaseSupportPolicy {
    // Trimmed; read as a version only when the policy is used.
    QString minimumSupportedVersion;
    // UTC.
    DateTime enforcedAfter = DateTime::fromTimePoint({});

    // A deadline without zone is read as this machine's local time.
    static ReleaseSupportPolicy fromJson(const Json &json);
    Json toJson() const;

    // Whether `currentVersion` is below the minimum. UpdateFormatError when the minimum
    // is not a version.
    bool appliesTo(const DesktopVersionInfo &currentVersion) const;
    // Whether the policy applies and `now` is at or after the deadline.
    bool isEnforced(const DesktopVersionInfo &currentVersion, const DateTime &now) const;

    friend bool operator==(const ReleaseSupportPolicy &, const ReleaseSupportPolicy &) = default;
};

// One published release in the index.
struct ReleaseIndexItem {
    QString version;
    std::optional<std::int64_t> buildNumber;
    QString platform;
    QString channel;
    bool mandatory = false;
    // Where that release's "release.json" is.
    QUrl release;
    std::optional<ReleaseFreshInstall> freshInstall;
    std::optional<ReleaseRollout> rollout;

    static ReleaseIndexItem fromJson(const Json &json);
    Json toJson() const;

    // The item's version for comparisons: a build number below 1 counts as none.
    // UpdateFormatError when `version` is not a semantic version.
    DesktopVersionInfo versionInfo() const;

    friend bool operator==(const ReleaseIndexItem &, const ReleaseIndexItem &) = default;
};

// The release index "app-archive.json".
struct ReleaseIndex {
    std::int64_t schemaVersion = 3;
    QString appName;
    QList<ReleaseIndexItem> items;
    std::optional<ReleaseSupportPolicy> supportPolicy;
    std::optional<ReleaseSignature> signature;

    // UpdateFormatError for every refusal; nothing of a refused index remains.
    static ReleaseIndex fromJson(const Json &json);

    // The normalised form a publisher signs: trimmed identity fields, "buildNumber" in
    // place of "shortVersion", "channel" and "mandatory" always written, URLs normalised,
    // the deadline in UTC with milliseconds.
    Json toJson() const;
    // toJson with the signature's value emptied, keys sorted at every depth.
    Json toCanonicalSignatureJson() const;
    // The UTF-8 bytes the index signature covers.
    QByteArray canonicalSignatureBytes() const;

    friend bool operator==(const ReleaseIndex &, const ReleaseIndex &) = default;
};

// The item offered to this installation: platform "macos", channel "stable", no rollout
// below 100 percent, newer than `currentVersion`; of those the highest, and among equals
// the later in the index. The choice is one pass over the candidates, so versions whose
// order is not transitive still give a defined answer. None when nothing qualifies;
// UpdateFormatError when a considered item's version is not a semantic version.
std::optional<ReleaseIndexItem> selectReleaseIndexItem(const DesktopVersionInfo &currentVersion,
                                                       const ReleaseIndex &index);

} // namespace qv::updrover

#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace qv::updrover {

// One dot-separated pre-release identifier. A numeric one is all ASCII digits and
// compares by value however long it is; its text has no leading zeros.
struct SemanticVersionIdentifier {
    QString text;
    bool numeric = false;

    friend bool operator==(const SemanticVersionIdentifier &, const SemanticVersionIdentifier &) = default;
};

// A semantic version without build metadata.
struct SemanticVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    QList<SemanticVersionIdentifier> preRelease;

    // MAJOR.MINOR.PATCH, then a hyphen and the identifiers joined by full stops when there are any.
    QString toString() const;

    friend bool operator==(const SemanticVersion &, const SemanticVersion &) = default;
};

// Semantic Versioning 2.0.0 precedence: negative, zero or positive.
int compareSemanticVersions(const SemanticVersion &a, const SemanticVersion &b);

// The app's parsed application version.
struct DesktopVersionInfo {
    // The version text as received, trimmed.
    std::optional<QString> rawVersion;
    // The normalised name: the semantic version without build metadata.
    std::optional<QString> versionName;
    std::optional<SemanticVersion> semanticVersion;
    std::optional<std::int64_t> buildNumber;

    // `versionName` must be a strict semantic version (three numbers, optional pre-release
    // and build identifiers of ASCII letters, digits and hyphens) when it is given and not
    // blank: else UpdateFormatError "Could not parse "{text}".". The build number is the
    // `buildNumber` text when it is a decimal integer, else the first build identifier of
    // the version when that is one, else none.
    static DesktopVersionInfo fromParts(const std::optional<QString> &versionName,
                                        const std::optional<QString> &buildNumber = std::nullopt);

    friend bool operator==(const DesktopVersionInfo &, const DesktopVersionInfo &) = default;
};

// Two versions that both carry a build number are ordered by build number alone;
// otherwise by semantic-version precedence, and a version without one is equal to any.
// This is not a strict weak ordering (build numbers and texts can disagree), so a choice
// among several versions must not sort by it.
int compareDesktopVersions(const DesktopVersionInfo &a, const DesktopVersionInfo &b);

} // namespace qv::updrover

#pragma once

#include "packages/updrover/shared/updater_identity.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <variant>

namespace qv::updroverkit {

// One pre-release identifier of a native version: a signed 64-bit number, or text.
class PrereleaseIdentifier {
public:
    enum class Kind { numeric, text };

    // Numeric when the whole text is a decimal integer with at most one sign that fits
    // 64 bits; text otherwise. RuntimeError invalidConfiguration for the empty text.
    explicit PrereleaseIdentifier(const QString &text);

    Kind kind() const { return std::holds_alternative<std::int64_t>(_value) ? Kind::numeric : Kind::text; }
    // Meaningful for the matching kind only.
    std::int64_t number() const { return kind() == Kind::numeric ? std::get<std::int64_t>(_value) : 0; }
    QString text() const { return kind() == Kind::text ? std::get<QString>(_value) : QString(); }

    // Numeric below text; numbers by value, texts by code-unit order.
    friend bool operator<(const PrereleaseIdentifier &a, const PrereleaseIdentifier &b);
    friend bool operator==(const PrereleaseIdentifier &, const PrereleaseIdentifier &) = default;

private:
    std::variant<std::int64_t, QString> _value;
};

// The native kit's application version. Its grammar is wider than strict semantic
// versioning (leading zeros, any pre-release characters but "+", signed numbers), and
// its equality compares the text as well, so equal precedence does not mean equal.
class DesktopVersion {
public:
    // RuntimeError invalidConfiguration: "Version must not be empty.", "Version must use
    // semantic MAJOR.MINOR.PATCH syntax." or "Build number must not be negative." (for a
    // negative `buildNumber`, which replaces the build number of the text when given).
    explicit DesktopVersion(const QString &text, std::optional<std::int64_t> buildNumber = std::nullopt);

    // The text trimmed, pre-release and build parts as written.
    const QString &rawValue() const { return _rawValue; }
    std::int64_t major() const { return _major; }
    std::int64_t minor() const { return _minor; }
    std::int64_t patch() const { return _patch; }
    const QList<PrereleaseIdentifier> &prerelease() const { return _prerelease; }
    std::optional<std::int64_t> buildNumber() const { return _buildNumber; }

    // Build numbers alone when both have one; otherwise semantic precedence, in which
    // build numbers take no part. Not a strict weak ordering across the two rules.
    friend bool operator<(const DesktopVersion &a, const DesktopVersion &b);
    friend bool operator>(const DesktopVersion &a, const DesktopVersion &b) { return b < a; }
    friend bool operator<=(const DesktopVersion &a, const DesktopVersion &b) { return !(b < a); }
    friend bool operator>=(const DesktopVersion &a, const DesktopVersion &b) { return !(a < b); }
    friend bool operator==(const DesktopVersion &, const DesktopVersion &) = default;

private:
    QString _rawValue;
    std::int64_t _major = 0;
    std::int64_t _minor = 0;
    std::int64_t _patch = 0;
    QList<PrereleaseIdentifier> _prerelease;
    std::optional<std::int64_t> _buildNumber;
};

// The kit's own version.
namespace UpdroverVersion {
inline constexpr QStringView string = updrover::shared::updaterVersion;
} // namespace UpdroverVersion

} // namespace qv::updroverkit

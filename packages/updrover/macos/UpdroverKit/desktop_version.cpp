#include "desktop_version.h"

#include "packages/updrover/macos/UpdroverKit/runtime_error.h"

#include <QStringList>

#include <limits>

namespace qv::updroverkit {

namespace {

bool isAsciiDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

// ASCII digits only, as many as there are, with the value fitting 64 bits.
std::optional<std::int64_t> readDigits(QStringView digits, bool negative)
{
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), isAsciiDigit)) {
        return std::nullopt;
    }
    // Accumulates as a negative number so that the smallest 64-bit value fits.
    std::int64_t value = 0;
    for (const QChar c : digits) {
        const int digit = c.unicode() - u'0';
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (negative) {
        return value;
    }
    if (value == std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    return -value;
}

// A decimal integer with at most one leading sign.
std::optional<std::int64_t> readSignedInteger(QStringView text)
{
    if (text.startsWith(u'+') || text.startsWith(u'-')) {
        return readDigits(text.mid(1), text.front() == u'-');
    }
    return readDigits(text, false);
}

[[noreturn]] void refuseSyntax()
{
    throw RuntimeError::invalidConfiguration(QStringLiteral("Version must use semantic MAJOR.MINOR.PATCH syntax."));
}

} // namespace

PrereleaseIdentifier::PrereleaseIdentifier(const QString &text)
{
    if (text.isEmpty()) {
        throw RuntimeError::invalidConfiguration(QStringLiteral("Prerelease identifiers must not be empty."));
    }
    if (const auto number = readSignedInteger(text)) {
        _value = *number;
    } else {
        _value = text;
    }
}

bool operator<(const PrereleaseIdentifier &a, const PrereleaseIdentifier &b)
{
    if (a.kind() != b.kind()) {
        return a.kind() == PrereleaseIdentifier::Kind::numeric;
    }
    if (a.kind() == PrereleaseIdentifier::Kind::numeric) {
        return a.number() < b.number();
    }
    return QStringView(a.text()).compare(QStringView(b.text())) < 0;
}

DesktopVersion::DesktopVersion(const QString &text, std::optional<std::int64_t> buildNumber)
{
    _rawValue = text.trimmed();
    if (_rawValue.isEmpty()) {
        throw RuntimeError::invalidConfiguration(QStringLiteral("Version must not be empty."));
    }
    QStringView proper(_rawValue);
    std::optional<QStringView> buildMetadata;
    if (const qsizetype plus = proper.indexOf(u'+'); plus >= 0) {
        buildMetadata = proper.mid(plus + 1);
        proper = proper.left(plus);
    }
    QStringView core = proper;
    QStringView prereleaseText;
    if (const qsizetype hyphen = proper.indexOf(u'-'); hyphen >= 0) {
        core = proper.left(hyphen);
        prereleaseText = proper.mid(hyphen + 1);
    }
    const auto pieces = core.split(u'.');
    if (pieces.size() != 3) {
        refuseSyntax();
    }
    std::int64_t *numbers[] = {&_major, &_minor, &_patch};
    for (int i = 0; i < 3; ++i) {
        const auto number = readDigits(pieces[i], false);
        if (!number) {
            refuseSyntax();
        }
        *numbers[i] = *number;
    }
    for (const QStringView piece : prereleaseText.split(u'.', Qt::SkipEmptyParts)) {
        _prerelease.append(PrereleaseIdentifier(piece.toString()));
    }
    if (buildMetadata) {
        _buildNumber = readSignedInteger(buildMetadata->split(u'.').front());
    }
    if (buildNumber) {
        if (*buildNumber < 0) {
            throw RuntimeError::invalidConfiguration(QStringLiteral("Build number must not be negative."));
        }
        _buildNumber = buildNumber;
    }
}

bool operator<(const DesktopVersion &a, const DesktopVersion &b)
{
    if (a._buildNumber && b._buildNumber) {
        return *a._buildNumber < *b._buildNumber;
    }
    if (a._major != b._major) {
        return a._major < b._major;
    }
    if (a._minor != b._minor) {
        return a._minor < b._minor;
    }
    if (a._patch != b._patch) {
        return a._patch < b._patch;
    }
    if (a._prerelease.isEmpty() != b._prerelease.isEmpty()) {
        return !a._prerelease.isEmpty();
    }
    const qsizetype shared = std::min(a._prerelease.size(), b._prerelease.size());
    for (qsizetype i = 0; i < shared; ++i) {
        if (a._prerelease[i] < b._prerelease[i]) {
            return true;
        }
        if (b._prerelease[i] < a._prerelease[i]) {
            return false;
        }
    }
    return a._prerelease.size() < b._prerelease.size();
}

} // namespace qv::updroverkit

#include "desktop_version_info.h"

#include "packages/updrover/src/core/update_errors.h"

#include <QStringList>

#include <limits>

namespace qv::updrover {

namespace {

bool isAsciiDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

bool isIdentifierCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return isAsciiDigit(c) || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || u == u'-';
}

bool allDigits(QStringView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isAsciiDigit);
}

// A decimal integer with an optional sign that fits 64 bits.
std::optional<std::int64_t> readInteger(QStringView text)
{
    bool negative = false;
    if (text.startsWith(u'+') || text.startsWith(u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (!allDigits(text)) {
        return std::nullopt;
    }
    // Accumulates as a negative number so that the smallest 64-bit value fits.
    std::int64_t value = 0;
    for (const QChar c : text) {
        const int digit = c.unicode() - u'0';
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == std::numeric_limits<std::int64_t>::min()) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

// Dot-separated identifiers of ASCII letters, digits and hyphens, none empty.
std::optional<QStringList> identifiers(QStringView text)
{
    QStringList parts;
    for (const QStringView part : text.split(u'.')) {
        if (part.isEmpty() || !std::all_of(part.begin(), part.end(), isIdentifierCharacter)) {
            return std::nullopt;
        }
        parts.append(part.toString());
    }
    return parts;
}

struct ParsedVersion {
    SemanticVersion version;
    QStringList build;
};

std::optional<ParsedVersion> parseStrict(QStringView text)
{
    ParsedVersion parsed;
    const qsizetype plus = text.indexOf(u'+');
    if (plus >= 0) {
        const auto build = identifiers(text.mid(plus + 1));
        if (!build) {
            return std::nullopt;
        }
        parsed.build = *build;
        text = text.left(plus);
    }
    const qsizetype hyphen = text.indexOf(u'-');
    if (hyphen >= 0) {
        const auto preRelease = identifiers(text.mid(hyphen + 1));
        if (!preRelease) {
            return std::nullopt;
        }
        for (const QString &part : *preRelease) {
            if (allDigits(part)) {
                qsizetype zeros = 0;
                while (zeros + 1 < part.size() && part[zeros] == u'0') {
                    ++zeros;
                }
                parsed.version.preRelease.append({part.mid(zeros), true});
            } else {
                parsed.version.preRelease.append({part, false});
            }
        }
        text = text.left(hyphen);
    }
    const auto core = text.split(u'.');
    if (core.size() != 3) {
        return std::nullopt;
    }
    std::int64_t *numbers[] = {&parsed.version.major, &parsed.version.minor, &parsed.version.patch};
    for (int i = 0; i < 3; ++i) {
        if (!allDigits(core[i])) {
            return std::nullopt;
        }
        const auto number = readInteger(core[i]);
        if (!number) {
            return std::nullopt;
        }
        *numbers[i] = *number;
    }
    return parsed;
}

int sign(std::int64_t a, std::int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compareIdentifiers(const SemanticVersionIdentifier &a, const SemanticVersionIdentifier &b)
{
    if (a.numeric != b.numeric) {
        return a.numeric ? -1 : 1;
    }
    if (a.numeric) {
        // Neither has leading zeros, so the longer text is the larger number.
        if (a.text.size() != b.text.size()) {
            return a.text.size() < b.text.size() ? -1 : 1;
        }
    }
    const int order = QStringView(a.text).compare(QStringView(b.text));
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

} // namespace

QString SemanticVersion::toString() const
{
    QString text = QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch);
    for (qsizetype i = 0; i < preRelease.size(); ++i) {
        text += (i == 0 ? u'-' : u'.') + preRelease[i].text;
    }
    return text;
}

int compareSemanticVersions(const SemanticVersion &a, const SemanticVersion &b)
{
    if (const int order = sign(a.major, b.major)) {
        return order;
    }
    if (const int order = sign(a.minor, b.minor)) {
        return order;
    }
    if (const int order = sign(a.patch, b.patch)) {
        return order;
    }
    if (a.preRelease.isEmpty() != b.preRelease.isEmpty()) {
        return a.preRelease.isEmpty() ? 1 : -1;
    }
    const qsizetype shared = std::min(a.preRelease.size(), b.preRelease.size());
    for (qsizetype i = 0; i < shared; ++i) {
        if (const int order = compareIdentifiers(a.preRelease[i], b.preRelease[i])) {
            return order;
        }
    }
    return sign(a.preRelease.size(), b.preRelease.size());
}

DesktopVersionInfo DesktopVersionInfo::fromParts(const std::optional<QString> &versionName,
                                                 const std::optional<QString> &buildNumber)
{
    DesktopVersionInfo info;
    std::optional<ParsedVersion> parsed;
    if (versionName) {
        info.rawVersion = versionName->trimmed();
        if (!info.rawVersion->isEmpty()) {
            parsed = parseStrict(*info.rawVersion);
            if (!parsed) {
                throw UpdateFormatError(QStringLiteral("Could not parse \"%1\".").arg(*info.rawVersion));
            }
        }
    }
    if (buildNumber) {
        const QString text = buildNumber->trimmed();
        if (!text.isEmpty()) {
            info.buildNumber = readInteger(text);
        }
    }
    if (!info.buildNumber && parsed && !parsed->build.isEmpty()) {
        info.buildNumber = readInteger(parsed->build.front());
    }
    if (parsed) {
        info.semanticVersion = parsed->version;
        info.versionName = parsed->version.toString();
    }
    return info;
}

int compareDesktopVersions(const DesktopVersionInfo &a, const DesktopVersionInfo &b)
{
    if (a.buildNumber && b.buildNumber) {
        return sign(*a.buildNumber, *b.buildNumber);
    }
    if (!a.semanticVersion || !b.semanticVersion) {
        return 0;
    }
    return compareSemanticVersions(*a.semanticVersion, *b.semanticVersion);
}

} // namespace qv::updrover

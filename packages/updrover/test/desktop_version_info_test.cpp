#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/src/core/desktop_version_info.h"
#include "packages/updrover/test/update_failure.h"

#include <gtest/gtest.h>

namespace qv::updrover {
namespace {

using test::updateFailure;

DesktopVersionInfo version(const char *text, std::optional<QString> buildNumber = std::nullopt)
{
    return DesktopVersionInfo::fromParts(QString::fromUtf8(text), buildNumber);
}

QString orderOf(const DesktopVersionInfo &a, const DesktopVersionInfo &b)
{
    const int order = compareDesktopVersions(a, b);
    return order < 0 ? QStringLiteral("<") : (order > 0 ? QStringLiteral(">") : QStringLiteral("="));
}

TEST(DesktopVersionInfo, OrdersBySemanticVersionPrecedence)
{
    // Each is lower than the next, and every pair in the chain agrees.
    const char *chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",      "1.0.0",
                           "1.0.1",        "1.1.0",         "2.0.0",           "10.0.0"};
    const int count = int(std::size(chain));
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < count; ++j) {
            const QString expected = i < j ? QStringLiteral("<") : (i > j ? QStringLiteral(">") : QStringLiteral("="));
            EXPECT_EQ(orderOf(version(chain[i]), version(chain[j])), expected) << chain[i] << " vs " << chain[j];
        }
    }

    const struct {
        const char *a;
        const char *order;
        const char *b;
    } pairs[] = {
        {"1.4.0-beta.2", "<", "1.4.0"},
        {"1.4.0-beta.11", ">", "1.4.0-beta.2"},
        {"1.4.0-1", "<", "1.4.0-alpha"},
        // Numeric identifiers compare by value however long, and leading zeros do not count.
        {"1.0.0-99999999999999999999999", ">", "1.0.0-9223372036854775807"},
        {"1.0.0-007", "=", "1.0.0-7"},
        {"01.02.03", "=", "1.2.3"},
        // Identifiers compare by code units: capitals before small letters.
        {"1.0.0-Beta", "<", "1.0.0-alpha"},
        // Build metadata takes no part without build numbers on both sides.
        {"1.0.0+build.7", "=", "1.0.0"},
    };
    for (const auto &p : pairs) {
        EXPECT_EQ(orderOf(version(p.a), version(p.b)), p.order) << p.a << " vs " << p.b;
    }
}

TEST(DesktopVersionInfo, BuildNumbersDecideWhenBothSidesHaveOne)
{
    const struct {
        DesktopVersionInfo a;
        const char *order;
        DesktopVersionInfo b;
    } pairs[] = {
        {version("1.3.9", "41"), ">", version("1.4.0", "40")},
        {version("9.9.9", "9"), "<", version("1.2.3", "10")},
        {version("2.0.0", "7"), "=", version("1.0.0", "7")},
        // One side without a build number: semantic versions decide.
        {version("1.3.9"), "<", version("1.4.0", "40")},
        {version("2.0.0", "5"), ">", version("1.0.0")},
        // A side without a version and without a build number equals anything.
        {DesktopVersionInfo::fromParts(std::nullopt), "=", version("1.0.0")},
        {version(""), "=", version("1.0.0", "3")},
        {DesktopVersionInfo::fromParts(std::nullopt, QStringLiteral("12")), ">", version("1.0.0", "11")},
    };
    for (const auto &p : pairs) {
        EXPECT_EQ(orderOf(p.a, p.b), p.order) << p.a.rawVersion.value_or("none").toStdString() << " vs "
                                              << p.b.rawVersion.value_or("none").toStdString();
    }
}

TEST(DesktopVersionInfo, TakesTheBuildNumberFromItsTextOrTheFirstBuildIdentifier)
{
    const struct {
        const char *version;
        std::optional<QString> buildNumber;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"1.4.0", QStringLiteral(" 37 "), 37},
        {"1.4.0+41", std::nullopt, 41},
        {"1.4.0+0041.x", std::nullopt, 41},
        {"1.4.0+41", QStringLiteral("12"), 12},
        // A build text that is not a number falls back to the build identifier.
        {"1.4.0+41", QStringLiteral("abc"), 41},
        {"1.4.0+41", QStringLiteral("  "), 41},
        {"1.4.0+abc.41", std::nullopt, std::nullopt},
        {"1.4.0", QStringLiteral("-3"), -3},
        {"1.4.0", QStringLiteral("99999999999999999999"), std::nullopt},
        {"1.4.0", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(version(c.version, c.buildNumber).buildNumber, c.expected) << c.version;
    }

    const DesktopVersionInfo info = version("  1.4.0-beta.02+41.sha  ");
    EXPECT_EQ(info.rawVersion, "1.4.0-beta.02+41.sha");
    EXPECT_EQ(info.versionName, "1.4.0-beta.2");
    EXPECT_EQ(info.semanticVersion->toString(), "1.4.0-beta.2");
    EXPECT_EQ(info.buildNumber, 41);
    EXPECT_EQ(DesktopVersionInfo::fromParts(std::nullopt), DesktopVersionInfo{});
}

TEST(DesktopVersionInfo, RefusesTextsThatAreNotStrictSemanticVersions)
{
    const struct {
        const char *text;
        const char *failure;
    } cases[] = {
        {"1.2", "format: Could not parse \"1.2\"."},
        {"1.2.3.4", "format: Could not parse \"1.2.3.4\"."},
        {" v1.2.3 ", "format: Could not parse \"v1.2.3\"."},
        {"1..3", "format: Could not parse \"1..3\"."},
        {"1.2.3-", "format: Could not parse \"1.2.3-\"."},
        {"1.2.3-alpha..1", "format: Could not parse \"1.2.3-alpha..1\"."},
        {"1.2.3-a_b", "format: Could not parse \"1.2.3-a_b\"."},
        {"1.2.3+", "format: Could not parse \"1.2.3+\"."},
        {"1.2.3+a+b", "format: Could not parse \"1.2.3+a+b\"."},
        {"1.2.3 beta", "format: Could not parse \"1.2.3 beta\"."},
        {"-1.2.3", "format: Could not parse \"-1.2.3\"."},
        {"1.2.99999999999999999999", "format: Could not parse \"1.2.99999999999999999999\"."},
        // Other Unicode digits are not ASCII digits.
        {"1.2.\u0663", "format: Could not parse \"1.2.\u0663\"."},
        {"1.2.3-rc-1", "ok"},
        {"  ", "ok"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(updateFailure([&] { version(c.text); }), QString::fromUtf8(c.failure)) << c.text;
    }
}

} // namespace
} // namespace qv::updrover

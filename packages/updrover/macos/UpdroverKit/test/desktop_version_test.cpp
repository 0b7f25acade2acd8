#include "packages/updrover/macos/UpdroverKit/desktop_version.h"
#include "packages/updrover/macos/UpdroverKit/release_support_policy.h"
#include "packages/updrover/macos/UpdroverKit/test/runtime_failure.h"
#include "packages/updrover/shared/test/print_qstring.h"

#include <gtest/gtest.h>

namespace qv::updroverkit {
namespace {

using test::runtimeFailure;

DesktopVersion version(const char *text, std::optional<std::int64_t> buildNumber = std::nullopt)
{
    return DesktopVersion(QString::fromUtf8(text), buildNumber);
}

// "<", ">", "=" (neither lower), from the less-than alone.
QString orderOf(const DesktopVersion &a, const DesktopVersion &b)
{
    return a < b ? QStringLiteral("<") : (b < a ? QStringLiteral(">") : QStringLiteral("="));
}

TEST(DesktopVersion, ReadsTheWiderGrammar)
{
    const struct {
        const char *text;
        std::optional<std::int64_t> buildNumber;
        const char *rawValue;
        std::int64_t major, minor, patch;
        QList<PrereleaseIdentifier> prerelease;
        std::optional<std::int64_t> expectedBuild;
    } cases[] = {
        {" 1.2.3\n", std::nullopt, "1.2.3", 1, 2, 3, {}, std::nullopt},
        {"01.002.3", std::nullopt, "01.002.3", 1, 2, 3, {}, std::nullopt},
        {"1.2.3-", std::nullopt, "1.2.3-", 1, 2, 3, {}, std::nullopt},
        {"1.2.3-.", std::nullopt, "1.2.3-.", 1, 2, 3, {}, std::nullopt},
        {"1.2.3-alpha..1", std::nullopt, "1.2.3-alpha..1", 1, 2, 3,
         {PrereleaseIdentifier("alpha"), PrereleaseIdentifier("1")}, std::nullopt},
        {"1.2.3-rc-1", std::nullopt, "1.2.3-rc-1", 1, 2, 3, {PrereleaseIdentifier("rc-1")}, std::nullopt},
        {"1.2.3--1", std::nullopt, "1.2.3--1", 1, 2, 3, {PrereleaseIdentifier("-1")}, std::nullopt},
        {"1.2.3-a_b!x", std::nullopt, "1.2.3-a_b!x", 1, 2, 3, {PrereleaseIdentifier("a_b!x")}, std::nullopt},
        {"1.4.0+37.abc", std::nullopt, "1.4.0+37.abc", 1, 4, 0, {}, 37},
        {"1.4.0+abc", std::nullopt, "1.4.0+abc", 1, 4, 0, {}, std::nullopt},
        {"1.4.0+", std::nullopt, "1.4.0+", 1, 4, 0, {}, std::nullopt},
        {"1.4.0+-5", std::nullopt, "1.4.0+-5", 1, 4, 0, {}, -5},
        {"1.4.0++5", std::nullopt, "1.4.0++5", 1, 4, 0, {}, 5},
        {"1.4.0+37", 12, "1.4.0+37", 1, 4, 0, {}, 12},
        {"1.4.0", 0, "1.4.0", 1, 4, 0, {}, 0},
    };
    for (const auto &c : cases) {
        const DesktopVersion v = version(c.text, c.buildNumber);
        EXPECT_EQ(v.rawValue(), c.rawValue) << c.text;
        EXPECT_EQ(v.major(), c.major) << c.text;
        EXPECT_EQ(v.minor(), c.minor) << c.text;
        EXPECT_EQ(v.patch(), c.patch) << c.text;
        EXPECT_EQ(v.prerelease(), c.prerelease) << c.text;
        EXPECT_EQ(v.buildNumber(), c.expectedBuild) << c.text;
    }
    EXPECT_EQ(PrereleaseIdentifier("-1").kind(), PrereleaseIdentifier::Kind::numeric);
    EXPECT_EQ(PrereleaseIdentifier("-1").number(), -1);
    EXPECT_EQ(PrereleaseIdentifier("99999999999999999999").kind(), PrereleaseIdentifier::Kind::text);
    EXPECT_EQ(UpdroverVersion::string, u"3.2.12");
}

TEST(DesktopVersion, RefusesWithTheConfigurationMessages)
{
    const struct {
        const char *text;
        std::optional<std::int64_t> buildNumber;
        const char *failure;
    } cases[] = {
        {" \t\n", std::nullopt, "Version must not be empty."},
        {"1.2", std::nullopt, "Version must use semantic MAJOR.MINOR.PATCH syntax."},
        {"1.2.3.4", std::nullopt, "Version must use semantic MAJOR.MINOR.PATCH syntax."},
        {"1..3", std::nullopt, "Version must use semantic MAJOR.MINOR.PATCH syntax."},
        {"1.2.x", std::nullopt, "Version must use semantic MAJOR.MINOR.PATCH syntax."},
        {"v1.2.3", std::nullopt, "Version must use semantic MAJOR.MINOR.PATCH syntax."},
        {"1. 2.3", std::nullopt, "Version must use semantic MAJOR.MINOR.PATCH syntax."},
        {"1.2.+3", std::nullopt, "Version must use semantic MAJOR.MINOR.PATCH syntax."},
        {"1.2.99999999999999999999", std::nullopt, "Version must use semantic MAJOR.MINOR.PATCH syntax."},
        {"1.2.\u0663", std::nullopt, "Version must use semantic MAJOR.MINOR.PATCH syntax."},
        // The syntax is checked before the build number argument.
        {"1.2", -1, "Version must use semantic MAJOR.MINOR.PATCH syntax."},
        {"1.2.3", -1, "Build number must not be negative."},
        {"1.2.3+7", -1, "Build number must not be negative."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(runtimeFailure([&] { version(c.text, c.buildNumber); }), QString::fromUtf8(c.failure)) << c.text;
    }
    try {
        version("1.2");
        ADD_FAILURE();
    } catch (const RuntimeError &error) {
        EXPECT_EQ(error.kind(), RuntimeError::Kind::invalidConfiguration);
    }
    EXPECT_EQ(runtimeFailure([] { PrereleaseIdentifier identifier{QString()}; }), "Prerelease identifiers must not be empty.");
}

TEST(DesktopVersion, OrdersByBuildNumberWhenBothHaveOneElseBySemanticPrecedence)
{
    const char *chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",           "1.0.1",      "1.1.0",
                           "2.0.0"};
    const int count = int(std::size(chain));
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < count; ++j) {
            const QString expected = i < j ? QStringLiteral("<") : (i > j ? QStringLiteral(">") : QStringLiteral("="));
            EXPECT_EQ(orderOf(version(chain[i]), version(chain[j])), expected) << chain[i] << " vs " << chain[j];
        }
    }

    const struct {
        DesktopVersion a;
        const char *order;
        DesktopVersion b;
    } pairs[] = {
        {version("9.9.9", 9), "<", version("1.2.3", 10)},
        {version("2.0.0", 5), "<", version("1.0.0", 6)},
        {version("2.0.0", 5), ">", version("1.0.0")},
        {version("3.0.0+7"), "=", version("1.0.0", 7)},
        {version("1.2.3-"), "=", version("1.2.3")},
        {version("1.2.3--1"), "<", version("1.2.3-0")},
        {version("1.2.3-1"), "<", version("1.2.3-a")},
        {version("01.2.3"), "=", version("1.2.3")},
        {version("1.2.3+5"), "=", version("1.2.3")},
    };
    for (const auto &p : pairs) {
        EXPECT_EQ(orderOf(p.a, p.b), p.order) << p.a.rawValue().toStdString() << " vs " << p.b.rawValue().toStdString();
    }

    // The derived comparisons follow the less-than.
    EXPECT_TRUE(version("1.0.0") <= version("1.0.0+5"));
    EXPECT_TRUE(version("1.0.0") >= version("1.0.0+5"));
    EXPECT_TRUE(version("2.0.0") > version("1.0.0"));
}

TEST(DesktopVersion, EqualityComparesTheTextToo)
{
    EXPECT_EQ(version("1.2.3"), version(" 1.2.3 "));
    EXPECT_NE(version("1.2.3+5"), version("1.2.3+5.x"));
    // Neither is lower, yet they differ: the text, or the identifiers, or the build number.
    EXPECT_NE(version("1.2.3", 5), version("1.2.3+5"));
    EXPECT_NE(version("1.2.3-"), version("1.2.3"));
    EXPECT_NE(version("01.2.3"), version("1.2.3"));
    EXPECT_NE(version("1.2.3", 5), version("1.2.3", 6));
    EXPECT_EQ(PrereleaseIdentifier("7"), PrereleaseIdentifier("07"));
    EXPECT_NE(PrereleaseIdentifier("7"), PrereleaseIdentifier("a"));
}

TEST(ReleaseSupportPolicy, WarnsBeforeTheDeadlineAndBlocksFromItOn)
{
    const DateTime deadline = DateTime::parse(u"2025-06-01T12:00:00Z");
    const ReleaseSupportPolicy policy(version("2.0.0"), deadline);
    const DateTime secondBefore = DateTime::parse(u"2025-06-01T11:59:59Z");
    const DateTime later = DateTime::parse(u"2025-07-01T00:00:00Z");

    const struct {
        DesktopVersion running;
        SupportPolicyStatus before;
        SupportPolicyStatus at;
        SupportPolicyStatus after;
    } cases[] = {
        {version("1.9.9"), SupportPolicyStatus::warning, SupportPolicyStatus::blocked, SupportPolicyStatus::blocked},
        {version("2.0.0-rc.1"), SupportPolicyStatus::warning, SupportPolicyStatus::blocked, SupportPolicyStatus::blocked},
        {version("2.0.0"), SupportPolicyStatus::supported, SupportPolicyStatus::supported, SupportPolicyStatus::supported},
        {version("2.0.1"), SupportPolicyStatus::supported, SupportPolicyStatus::supported, SupportPolicyStatus::supported},
    };
    for (const auto &c : cases) {
        const auto name = c.running.rawValue().toStdString();
        EXPECT_EQ(policy.status(c.running, secondBefore), c.before) << name;
        EXPECT_EQ(policy.status(c.running, deadline), c.at) << name;
        EXPECT_EQ(policy.status(c.running, later), c.after) << name;
        EXPECT_EQ(policy.applies(c.running), c.at == SupportPolicyStatus::blocked) << name;
        EXPECT_EQ(policy.isEnforced(c.running, deadline), c.at == SupportPolicyStatus::blocked) << name;
        EXPECT_FALSE(policy.isEnforced(c.running, secondBefore)) << name;
    }

    // A minimum with build metadata is met by any build number from 120 on.
    const ReleaseSupportPolicy byBuild(version("2.0.0+120"), deadline);
    EXPECT_EQ(byBuild.status(version("1.0.0", 120), later), SupportPolicyStatus::supported);
    EXPECT_EQ(byBuild.status(version("9.0.0", 119), later), SupportPolicyStatus::blocked);

    EXPECT_EQ(updrover::shared::enumName(SupportPolicyStatus::warning), "warning");
    EXPECT_EQ(updrover::shared::enumFromName<SupportPolicyStatus>(u"blocked"), SupportPolicyStatus::blocked);
    EXPECT_EQ(updrover::shared::enumFromName<SupportPolicyStatus>(u"Blocked"), std::nullopt);
    EXPECT_EQ(updrover::shared::enumFromName<SupportPolicyStatus>(u" supported"), std::nullopt);
}

} // namespace
} // namespace qv::updroverkit

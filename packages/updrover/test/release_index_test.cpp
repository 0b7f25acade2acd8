#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/release_instant.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/src/core/release_index.h"
#include "packages/updrover/test/update_failure.h"
#include "runtime/core/json.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include <string>
#include <vector>

namespace qv::updrover {
namespace {

using test::updateFailure;

ReleaseIndex readIndex(const QByteArray &text)
{
    return ReleaseIndex::fromJson(shared::readJsonDocument(text));
}

// An index holding the given item texts.
ReleaseIndex indexOf(std::initializer_list<const char *> items)
{
    QByteArray text = R"({"schemaVersion":3,"items":[)";
    for (const char *item : items) {
        text += item;
        text += ',';
    }
    text.chop(items.size() ? 1 : 0);
    return readIndex(text + "]}");
}

TEST(ReleaseIndex, RefusesEachMalformedOrInvalidDocumentWithItsMessage)
{
    const struct {
        const char *text;
        const char *failure;
    } cases[] = {
        {R"([])", "format: Release index must be a JSON object."},
        {R"({})", "format: Release index must include schemaVersion 3."},
        {R"({"schemaVersion":null})", "format: Release index must include schemaVersion 3."},
        {R"({"schemaVersion":2})", "format: Release index must include schemaVersion 3."},
        {R"({"schemaVersion":3.0})", "format: Release index schemaVersion must be an integer."},
        {R"({"schemaVersion":"3"})", "format: Release index schemaVersion must be an integer."},
        {R"({"schemaVersion":3,"appName":5})", "format: Release index appName must be a string."},
        {R"({"schemaVersion":3,"items":{}})", "format: Release index items must be a list."},
        {R"({"schemaVersion":3,"items":[5]})", "format: Release index items must contain only objects."},
        {R"({"schemaVersion":3,"signature":"x"})", "format: Release index signature must be an object."},
        {R"({"schemaVersion":3,"supportPolicy":[]})", "format: Release index supportPolicy must be an object."},
        {R"({"schemaVersion":3,"supportPolicy":{"enforcedAfter":"2025-01-01T00:00:00Z"}})",
         "format: supportPolicy.minimumSupportedVersion must be a non-empty string."},
        {R"({"schemaVersion":3,"supportPolicy":{"minimumSupportedVersion":" ","enforcedAfter":"2025-01-01T00:00:00Z"}})",
         "format: supportPolicy.minimumSupportedVersion must be a non-empty string."},
        {R"({"schemaVersion":3,"supportPolicy":{"minimumSupportedVersion":2,"enforcedAfter":"2025-01-01T00:00:00Z"}})",
         "format: supportPolicy.minimumSupportedVersion must be a non-empty string."},
        {R"({"schemaVersion":3,"supportPolicy":{"minimumSupportedVersion":"2.0.0","enforcedAfter":null}})",
         "format: supportPolicy.enforcedAfter must be a non-empty ISO-8601 string."},
        {R"({"schemaVersion":3,"supportPolicy":{"minimumSupportedVersion":"2.0.0","enforcedAfter":"soon"}})",
         "format: Invalid date format: soon"},
        // The minimum is only stored here; it is read as a version when the policy is used.
        {R"({"schemaVersion":3,"supportPolicy":{"minimumSupportedVersion":"two","enforcedAfter":"2025-01-01T00:00:00Z"}})",
         "ok"},
        {R"({"schemaVersion":3,"appName":null,"items":null,"signature":null,"supportPolicy":null})", "ok"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(updateFailure([&] { readIndex(c.text); }), QString::fromUtf8(c.failure)) << c.text;
    }

    const struct {
        const char *item;
        const char *failure;
    } items[] = {
        {R"({"version":"1.0.0","platform":"macos"})", "format: Release index schema v3 items must include release."},
        {R"({"version":"1.0.0","platform":"macos","release":null})",
         "format: Release index schema v3 items must include release."},
        {R"({"version":"1.0.0","platform":"macos","release":5})", "format: Release index release must be a string."},
        {R"({"version":"1.0.0","platform":"macos","release":"https://feed.test/a b"})",
         "format: Invalid URL: https://feed.test/a b"},
        {R"({"platform":"macos","release":"r"})", "format: Release index identity fields must be non-empty strings."},
        {R"({"version":"1.0.0","platform":" ","release":"r"})",
         "format: Release index identity fields must be non-empty strings."},
        {R"({"version":"1.0.0","platform":"macos","channel":" ","release":"r"})",
         "format: Release index identity fields must be non-empty strings."},
        {R"({"version":1,"platform":"macos","release":"r"})", "format: Release index version must be a string."},
        {R"({"version":"1.0.0","platform":"macos","release":"r","buildNumber":"41"})",
         "format: Release index buildNumber must be an integer."},
        {R"({"version":"1.0.0","platform":"macos","release":"r","shortVersion":4.5})",
         "format: Release index shortVersion must be an integer."},
        {R"({"version":"1.0.0","platform":"macos","release":"r","mandatory":"yes"})",
         "format: Release index mandatory must be a boolean."},
        {R"({"version":"1.0.0","platform":"macos","release":"r","freshInstall":5})",
         "format: Release index freshInstall must be an object."},
        {R"({"version":"1.0.0","platform":"macos","release":"r","freshInstall":{"downloadUrl":" "}})",
         "format: freshInstall.downloadUrl must be a non-empty string."},
        {R"({"version":"1.0.0","platform":"macos","release":"r","freshInstall":{"downloadUrl":"d","message":5}})",
         "format: freshInstall.message must be a string when present."},
        {R"({"version":"1.0.0","platform":"macos","release":"r","rollout":"all"})",
         "format: Release index rollout must be an object."},
        {R"({"version":"1.0.0","platform":"macos","release":"r","rollout":{"percentage":101,"salt":"s"}})",
         "format: Release rollout percentage must be an integer from 0 to 100."},
        {R"({"version":"1.0.0","platform":"macos","release":"r","rollout":{"percentage":-1,"salt":"s"}})",
         "format: Release rollout percentage must be an integer from 0 to 100."},
        {R"({"version":"1.0.0","platform":"macos","release":"r","rollout":{"percentage":50.0,"salt":"s"}})",
         "format: Release rollout percentage must be an integer from 0 to 100."},
        {R"({"version":"1.0.0","platform":"macos","release":"r","rollout":{"percentage":"50","salt":"s"}})",
         "format: Release rollout percentage must be an integer from 0 to 100."},
        {R"({"version":"1.0.0","platform":"macos","release":"r","rollout":{"percentage":50,"salt":" "}})",
         "format: Release rollout salt must be a non-empty string."},
        // Version texts are only read when an item is considered for selection.
        {R"({"version":"one","platform":"macos","release":"r","channel":null,"mandatory":null,"rollout":null})", "ok"},
    };
    for (const auto &c : items) {
        EXPECT_EQ(updateFailure([&] { indexOf({c.item}); }), QString::fromUtf8(c.failure)) << c.item;
    }
}

TEST(ReleaseIndex, SignsTheNormalisedFormOfWhatItRead)
{
    // Keys out of order, white space, a key the model does not know, "shortVersion",
    // defaults left out, a URL to normalise and a deadline with an offset.
    const ReleaseIndex index = readIndex(R"({
      "signature": {"value": "c2ln", "publicKeyId": "k1", "algorithm": "ed25519"},
      "items": [
        {"release": "HTTPS://Feed.Example.COM:443/releases/./1.5.0/../1.5.0/release.json",
         "version": " 1.5.0 ", "platform": "macos", "shortVersion": 45, "notes": "not signed"},
        {"version": "1.4.0", "buildNumber": 40, "platform": "macos", "channel": " beta ", "mandatory": true,
         "release": "https://feed.example.com/r/1.4.0/release.json",
         "freshInstall": {"downloadUrl": "https://feed.example.com/a%7e/Quorvane.dmg", "message": "Install anew"},
         "rollout": {"percentage": 100, "salt": " s1 "}}
      ],
      "supportPolicy": {"minimumSupportedVersion": " 1.2.0 ", "enforcedAfter": "2025-06-01T14:00:00.5+02:00"},
      "appName": "Quorvane",
      "schemaVersion": 3,
      "extra": {"x": 1}
    })");

    EXPECT_EQ(index.canonicalSignatureBytes(),
              R"({"appName":"Quorvane","items":[{"buildNumber":45,"channel":"stable","mandatory":false,)"
              R"("platform":"macos","release":"https://feed.example.com/releases/1.5.0/release.json","version":"1.5.0"},)"
              R"({"buildNumber":40,"channel":"beta","freshInstall":{"downloadUrl":"https://feed.example.com/a~/Quorvane.dmg",)"
              R"("message":"Install anew"},"mandatory":true,"platform":"macos",)"
              R"("release":"https://feed.example.com/r/1.4.0/release.json","rollout":{"percentage":100,"salt":" s1 "},)"
              R"("version":"1.4.0"}],"schemaVersion":3,"signature":{"algorithm":"ed25519","publicKeyId":"k1","value":""},)"
              R"("supportPolicy":{"enforcedAfter":"2025-06-01T12:00:00.500Z","minimumSupportedVersion":"1.2.0"}})");

    // The model's own form keeps the signature value and the documented member order.
    const Json json = index.toJson();
    EXPECT_EQ(json["signature"]["value"], "c2ln");
    std::vector<std::string> keys;
    for (const auto &[key, value] : json.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "appName", "supportPolicy", "items", "signature"}));
    // Reading the normalised form again gives the same index and the same bytes.
    EXPECT_EQ(ReleaseIndex::fromJson(json), index);

    ReleaseIndex unsigned_ = index;
    unsigned_.signature.reset();
    EXPECT_FALSE(unsigned_.toCanonicalSignatureJson().contains("signature"));
}

TEST(SelectReleaseIndexItem, OffersTheHighestEligibleItemInOnePass)
{
    const auto current = [](const char *version, std::optional<QString> build = std::nullopt) {
        return DesktopVersionInfo::fromParts(QString::fromUtf8(version), build);
    };
    const struct {
        const char *name;
        DesktopVersionInfo currentVersion;
        ReleaseIndex index;
        const char *chosen;
    } cases[] = {
        {"no items", current("1.0.0"), indexOf({}), "none"},
        {"another platform", current("1.0.0"), indexOf({R"({"version":"2.0.0","platform":"windows","release":"a"})"}),
         "none"},
        {"another channel", current("1.0.0"),
         indexOf({R"({"version":"2.0.0","platform":"macos","channel":"beta","release":"a"})"}), "none"},
        {"channel defaults to stable", current("1.0.0"), indexOf({R"({"version":"2.0.0","platform":"macos","release":"a"})"}),
         "a"},
        {"rollout 100", current("1.0.0"),
         indexOf({R"({"version":"2.0.0","platform":"macos","release":"a","rollout":{"percentage":100,"salt":"s"}})"}), "a"},
        {"rollout 99 is never offered", current("1.0.0"),
         indexOf({R"({"version":"2.0.0","platform":"macos","release":"a","rollout":{"percentage":99,"salt":"s"}})"}),
         "none"},
        {"rollout 0", current("1.0.0"),
         indexOf({R"({"version":"2.0.0","platform":"macos","release":"a","rollout":{"percentage":0,"salt":"s"}})"}), "none"},
        {"not newer", current("2.0.0"), indexOf({R"({"version":"2.0.0","platform":"macos","release":"a"})"}), "none"},
        {"build numbers decide", current("1.4.0", "40"),
         indexOf({R"({"version":"1.3.9","buildNumber":41,"platform":"macos","release":"a"})"}), "a"},
        {"without a build number on one side, semantic versions decide", current("1.4.0", "40"),
         indexOf({R"({"version":"1.3.9","platform":"macos","release":"a"})"}), "none"},
        {"the version's build identifier is its build number", current("1.4.0", "40"),
         indexOf({R"({"version":"1.4.0+41","platform":"macos","release":"a"})"}), "a"},
        {"shortVersion stands in for buildNumber", current("1.4.0", "40"),
         indexOf({R"({"version":"1.4.0","shortVersion":45,"platform":"macos","release":"a"})"}), "a"},
        {"a build number of 0 counts as none", current("1.4.0", "40"),
         indexOf({R"({"version":"1.5.0","buildNumber":0,"platform":"macos","release":"a"})"}), "a"},
        {"the highest wins wherever it stands", current("1.0.0"),
         indexOf({R"({"version":"1.5.0","platform":"macos","release":"a"})",
                  R"({"version":"1.7.0","platform":"macos","release":"b"})",
                  R"({"version":"1.6.0","platform":"macos","release":"c"})"}),
         "b"},
        {"of equals the later one wins", current("1.0.0"),
         indexOf({R"({"version":"2.0.0","buildNumber":7,"platform":"macos","release":"a"})",
                  R"({"version":"2.0.0","buildNumber":7,"platform":"macos","release":"b"})"}),
         "b"},
        {"equal build numbers win over differing texts, later first", current("1.0.0", "1"),
         indexOf({R"({"version":"3.0.0","buildNumber":7,"platform":"macos","release":"a"})",
                  R"({"version":"2.0.0","buildNumber":7,"platform":"macos","release":"b"})"}),
         "b"},
        // a < b by version, b < c by version, c < a by build number: no order exists.
        // One pass gives a defined answer that depends on the order of the index.
        {"intransitive, one order", current("1.0.0"),
         indexOf({R"({"version":"2.0.0","buildNumber":9,"platform":"macos","release":"a"})",
                  R"({"version":"3.0.0","platform":"macos","release":"b"})",
                  R"({"version":"4.0.0","buildNumber":5,"platform":"macos","release":"c"})"}),
         "c"},
        {"intransitive, the other order", current("1.0.0"),
         indexOf({R"({"version":"4.0.0","buildNumber":5,"platform":"macos","release":"c"})",
                  R"({"version":"3.0.0","platform":"macos","release":"b"})",
                  R"({"version":"2.0.0","buildNumber":9,"platform":"macos","release":"a"})"}),
         "a"},
        {"a malformed version on a skipped item is never read", current("1.0.0"),
         indexOf({R"({"version":"two","platform":"windows","release":"a"})",
                  R"({"version":"two","platform":"macos","release":"b","rollout":{"percentage":50,"salt":"s"}})",
                  R"({"version":"2.0.0","platform":"macos","release":"c"})"}),
         "c"},
    };
    for (const auto &c : cases) {
        const auto chosen = selectReleaseIndexItem(c.currentVersion, c.index);
        EXPECT_EQ(chosen ? chosen->release.toString() : QStringLiteral("none"), c.chosen) << c.name;
    }

    const ReleaseIndex malformed = indexOf({R"({"version":"2.0.0","platform":"macos","release":"a"})",
                                            R"({"version":"2.0","platform":"macos","release":"b"})"});
    EXPECT_EQ(updateFailure([&] { selectReleaseIndexItem(current("1.0.0"), malformed); }),
              "format: Could not parse \"2.0\".");
}

TEST(ReleaseSupportPolicy, AppliesBelowTheMinimumAndIsEnforcedFromTheDeadlineOn)
{
    const ReleaseIndex index = readIndex(
        R"({"schemaVersion":3,"supportPolicy":{"minimumSupportedVersion":" 2.0.0 ","enforcedAfter":"2025-06-01T12:00:00Z"}})");
    const ReleaseSupportPolicy &policy = *index.supportPolicy;
    const DateTime deadline = DateTime::parse(u"2025-06-01T12:00:00Z");
    const DateTime before = DateTime::parse(u"2025-06-01T11:59:59.999999Z");
    const DateTime after = DateTime::parse(u"2025-06-02T00:00:00Z");
    const DateTime deadlineInBerlin = DateTime::parse(u"2025-06-01T14:00:00+02:00");

    const struct {
        const char *version;
        bool applies;
        bool enforcedBefore;
        bool enforcedAt;
        bool enforcedAfter;
    } cases[] = {
        {"1.9.9", true, false, true, true},
        {"2.0.0-rc.1", true, false, true, true},
        {"2.0.0", false, false, false, false},
        {"2.0.1", false, false, false, false},
        // No version text: equal to any minimum, so never below it.
        {"", false, false, false, false},
    };
    for (const auto &c : cases) {
        const DesktopVersionInfo current = DesktopVersionInfo::fromParts(QString::fromUtf8(c.version));
        EXPECT_EQ(policy.appliesTo(current), c.applies) << c.version;
        EXPECT_EQ(policy.isEnforced(current, before), c.enforcedBefore) << c.version;
        EXPECT_EQ(policy.isEnforced(current, deadline), c.enforcedAt) << c.version;
        EXPECT_EQ(policy.isEnforced(current, deadlineInBerlin), c.enforcedAt) << c.version;
        EXPECT_EQ(policy.isEnforced(current, after), c.enforcedAfter) << c.version;
    }

    // Build numbers on both sides decide alone, here against a minimum with build metadata.
    ReleaseSupportPolicy withBuild = policy;
    withBuild.minimumSupportedVersion = QStringLiteral("2.0.0+120");
    EXPECT_FALSE(withBuild.appliesTo(DesktopVersionInfo::fromParts(QStringLiteral("1.0.0"), QStringLiteral("120"))));
    EXPECT_TRUE(withBuild.appliesTo(DesktopVersionInfo::fromParts(QStringLiteral("3.0.0"), QStringLiteral("119"))));

    ReleaseSupportPolicy malformed = policy;
    malformed.minimumSupportedVersion = QStringLiteral("two");
    EXPECT_EQ(updateFailure([&] { malformed.appliesTo(DesktopVersionInfo::fromParts(QStringLiteral("1.0.0"))); }),
              "format: Could not parse \"two\".");
}

TEST(ReleaseSupportPolicy, ReadsADeadlineWithoutZoneAsLocalTime)
{
    const ReleaseIndex index = readIndex(
        R"({"schemaVersion":3,"supportPolicy":{"minimumSupportedVersion":"2.0.0","enforcedAfter":"2025-06-01T12:00:00.25"}})");
    const QDateTime local(QDate(2025, 6, 1), QTime(12, 0, 0, 250), QTimeZone::systemTimeZone());
    EXPECT_EQ(shared::releaseInstantText(index.supportPolicy->enforcedAfter),
              local.toUTC().toString(Qt::ISODateWithMs));
}

} // namespace
} // namespace qv::updrover

#include "packages/updrover/macos/UpdroverKit/release_index.h"
#include "packages/updrover/macos/UpdroverKit/runtime_iso8601.h"
#include "packages/updrover/macos/UpdroverKit/test/runtime_failure.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "runtime/core/json.h"

#include <gtest/gtest.h>

namespace qv::updroverkit {
namespace {

using test::runtimeFailure;

// An index holding the given item texts.
ReleaseIndex indexOf(std::initializer_list<const char *> items)
{
    QByteArray text = R"({"schemaVersion":3,"appName":"Quorvane","items":[)";
    for (const char *item : items) {
        text += item;
        text += ',';
    }
    text.chop(items.size() ? 1 : 0);
    return ReleaseIndex(text + "]}");
}

TEST(NativeReleaseIndex, RefusesWithTheFieldReadersAndItsOwnMessages)
{
    const struct {
        const char *text;
        const char *failure;
    } cases[] = {
        {R"("text")", "json"},
        {R"({"schemaVersion":3,)", "json"},
        {R"([])", "invalidDescriptor: Expected JSON object."},
        {R"({"appName":"Q","items":[]})", "invalidDescriptor: Expected integer schemaVersion."},
        {R"({"schemaVersion":true,"appName":"Q","items":[]})", "invalidDescriptor: Expected integer."},
        {R"({"schemaVersion":null,"appName":"Q","items":[]})", "invalidDescriptor: Expected integer."},
        {R"({"schemaVersion":2,"appName":"Q","items":[]})", "invalidDescriptor: Release index must use schema version 3."},
        {R"({"schemaVersion":3.0,"appName":"Q","items":[]})", "ok"},
        {R"({"schemaVersion":3,"items":[]})", "invalidDescriptor: Expected string appName."},
        {R"({"schemaVersion":3,"appName":" ","items":[]})", "invalidDescriptor: Expected string appName."},
        {R"({"schemaVersion":3,"appName":"Q"})", "invalidDescriptor: Expected array items."},
        {R"({"schemaVersion":3,"appName":"Q","items":null})", "invalidDescriptor: Expected array items."},
        {R"({"schemaVersion":3,"appName":"Q","items":[5]})", "invalidDescriptor: Expected JSON object."},
        {R"({"schemaVersion":3,"appName":"Q","items":[],"supportPolicy":null})", "invalidDescriptor: Expected JSON object."},
        {R"({"schemaVersion":3,"appName":"Q","items":[],"supportPolicy":{"enforcedAfter":"2025-01-01T00:00:00Z"}})",
         "invalidDescriptor: Expected string minimumSupportedVersion."},
        {R"({"schemaVersion":3,"appName":"Q","items":[],"supportPolicy":{"minimumSupportedVersion":"2.0",
            "enforcedAfter":"2025-01-01T00:00:00Z"}})",
         "Version must use semantic MAJOR.MINOR.PATCH syntax."},
        {R"({"schemaVersion":3,"appName":"Q","items":[],"supportPolicy":{"minimumSupportedVersion":"2.0.0",
            "enforcedAfter":" 2025-01-01T00:00:00Z"}})",
         "invalidDescriptor: Invalid support policy deadline."},
        {R"({"schemaVersion":3,"appName":"Q","items":[],"supportPolicy":{"minimumSupportedVersion":"2.0.0",
            "enforcedAfter":"2025-01-01T00:00:00"}})",
         "invalidDescriptor: Invalid support policy deadline."},
        {R"({"schemaVersion":3,"appName":"Q","items":[],"signature":[]})", "invalidDescriptor: Expected JSON object."},
        {R"({"schemaVersion":3,"appName":"Q","items":[],"signature":{"algorithm":"ed25519","publicKeyId":"k1"}})",
         "invalidDescriptor: Invalid app archive signature envelope."},
        {R"({"schemaVersion":3,"appName":"Q","items":[],"signature":{"algorithm":"ed25519","publicKeyId":null,"value":""}})",
         "invalidDescriptor: Invalid app archive signature envelope."},
        {R"({"schemaVersion":3,"appName":"Q","items":[],"signature":{"algorithm":"","publicKeyId":"","value":""}})", "ok"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(runtimeFailure([&] { ReleaseIndex index{QByteArray(c.text)}; }), QString::fromUtf8(c.failure)) << c.text;
    }

    const struct {
        const char *item;
        const char *failure;
    } items[] = {
        {R"({"platform":"macos","release":"https://feed.test/r"})", "invalidDescriptor: Expected string version."},
        {R"({"version":"1.0.0","platform":"macos","buildNumber":null,"shortVersion":45,"release":"https://feed.test/r"})",
         "invalidDescriptor: Expected integer."},
        {R"({"version":"1.0.0","platform":"macos","buildNumber":4.5,"release":"https://feed.test/r"})",
         "invalidDescriptor: Expected integer."},
        {R"({"version":"1.0.0","platform":"macos","channel":null,"release":"https://feed.test/r"})",
         "invalidDescriptor: Expected string channel."},
        {R"({"version":"1.0.0","platform":"macos","channel":" ","release":"https://feed.test/r"})",
         "invalidDescriptor: Expected string channel."},
        {R"({"version":"1.0.0","platform":"macos"})", "invalidDescriptor: Expected string release."},
        {R"({"version":"1.0.0","platform":"macos","release":"release.json"})",
         "invalidDescriptor: Expected absolute URL release."},
        {R"({"version":"1.0.0","platform":"macos","release":"r","freshInstall":{}})",
         "invalidDescriptor: Expected absolute URL release."},
        {R"({"version":"1.0.0","platform":"macos","release":"https://feed.test/r","freshInstall":{}})",
         "invalidDescriptor: Expected string downloadUrl."},
        {R"({"version":"1.0.0","platform":"macos","release":"https://feed.test/r","freshInstall":"x"})",
         "invalidDescriptor: Expected JSON object."},
        {R"({"version":"1.0.0","platform":"macos","release":"https://feed.test/r","rollout":{"percentage":101,"salt":"s"}})",
         "invalidDescriptor: Invalid rollout policy."},
        {R"({"version":"1.0.0","platform":"macos","release":"https://feed.test/r","rollout":{"percentage":-1,"salt":"s"}})",
         "invalidDescriptor: Invalid rollout policy."},
        // The salt is read before the range is checked.
        {R"({"version":"1.0.0","platform":"macos","release":"https://feed.test/r","rollout":{"percentage":101}})",
         "invalidDescriptor: Expected string salt."},
        {R"({"version":"1.0.0","platform":"macos","release":"https://feed.test/r","rollout":{"percentage":"50","salt":"s"}})",
         "invalidDescriptor: Expected integer."},
        {R"({"version":"1.0.0","platform":"macos","release":"https://feed.test/r","rollout":{"percentage":50.0,"salt":"s"}})",
         "ok"},
        // Wrong types in the two members that never refuse, and a version that is not one.
        {R"({"version":"two","platform":"macos","release":"https://feed.test/r","mandatory":"yes",
            "freshInstall":{"downloadUrl":"https://feed.test/d","message":5}})",
         "ok"},
    };
    for (const auto &c : items) {
        EXPECT_EQ(runtimeFailure([&] { indexOf({c.item}); }), QString::fromUtf8(c.failure)) << c.item;
    }
}

TEST(NativeReleaseIndex, SignsTheObjectRebuiltFromTheReadFields)
{
    const ReleaseIndex index(R"({
      "signature": {"value": "c2ln", "publicKeyId": " k1 ", "algorithm": "ed25519", "note": "ignored"},
      "items": [
        {"release": "https://feed.example.com/releases/1.5.0/release.json", "version": " 1.5.0 ",
         "platform": "macos", "shortVersion": 45, "mandatory": "yes", "notes": "not signed"},
        {"version": "1.4.0", "buildNumber": -2, "platform": "macos", "channel": " beta ", "mandatory": true,
         "release": "HTTPS://Feed.Example.COM:443/r/./1.4.0/release.json",
         "freshInstall": {"downloadUrl": "https://feed.example.com/Quorvane.dmg", "message": 7},
         "rollout": {"percentage": 25, "salt": " s1 "}}
      ],
      "supportPolicy": {"minimumSupportedVersion": " 1.2.0+7 ", "enforcedAfter": "2025-06-01T14:00:00.1234567+02:00"},
      "appName": " Quorvane ",
      "schemaVersion": 3e0,
      "extra": {"x": 1}
    })");

    // URLs keep the text they were read with; defaults, trimming and instants as on the app side.
    EXPECT_EQ(index.canonicalSignatureBytes(),
              R"({"appName":" Quorvane ","items":[{"buildNumber":45,"channel":"stable","mandatory":false,)"
              R"("platform":"macos","release":"https://feed.example.com/releases/1.5.0/release.json","version":"1.5.0"},)"
              R"({"buildNumber":-2,"channel":"beta","freshInstall":{"downloadUrl":"https://feed.example.com/Quorvane.dmg"},)"
              R"("mandatory":true,"platform":"macos","release":"HTTPS://Feed.Example.COM:443/r/./1.4.0/release.json",)"
              R"("rollout":{"percentage":25,"salt":" s1 "},"version":"1.4.0"}],"schemaVersion":3,)"
              R"("signature":{"algorithm":"ed25519","publicKeyId":" k1 ","value":""},)"
              R"("supportPolicy":{"enforcedAfter":"2025-06-01T12:00:00.123456Z","minimumSupportedVersion":"1.2.0+7"}})");
    EXPECT_EQ(index.signature()->value, "c2ln");
    EXPECT_EQ(index.items()[1].freshInstall()->message(), std::nullopt);
    EXPECT_EQ(index.supportPolicy()->minimumSupportedVersion().buildNumber(), 7);
}

TEST(ReleaseRollout, PutsEachIdentityInAFixedBucket)
{
    // Buckets worked out independently: the first four bytes of SHA-256 over
    // "salt\nchannel\nidentity", big-endian, modulo 100.
    const struct {
        const char *salt;
        const char *channel;
        std::optional<QString> identity;
        std::optional<int> bucket;
    } cases[] = {
        {"spring-2025", "stable", QStringLiteral("install-0001"), 84},
        {"spring-2025", "stable", QStringLiteral("install-0002"), 62},
        {"spring-2025", "stable", QStringLiteral("install-0003"), 78},
        {"spring-2025", "stable", QStringLiteral("install-0005"), 22},
        // Surrounding white space of the identity does not move it; of the salt it does.
        {"spring-2025", "stable", QStringLiteral(" install-0001\n"), 84},
        {" spring-2025", "stable", QStringLiteral("install-0001"), 27},
        {"autumn-2025", "stable", QStringLiteral("install-0001"), 61},
        {"spring-2025", "beta", QStringLiteral("install-0001"), 86},
        {"s", "stable", QStringLiteral("\u00c4-\u00fc"), 48},
        {"spring-2025", "stable", QStringLiteral(" \t"), std::nullopt},
        {"spring-2025", "stable", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rolloutBucket(c.salt, c.channel, c.identity), c.bucket) << c.salt << " " << c.channel;
    }

    const auto rollout = [](int percentage) {
        return ReleaseRollout(Json{{"percentage", percentage}, {"salt", "spring-2025"}});
    };
    const struct {
        int percentage;
        std::optional<QString> identity;
        bool included;
    } inclusion[] = {
        {100, std::nullopt, true},
        {100, QStringLiteral(" "), true},
        {99, std::nullopt, false},
        {99, QStringLiteral("  "), false},
        {99, QStringLiteral("install-0001"), true},
        {85, QStringLiteral("install-0001"), true},
        {84, QStringLiteral("install-0001"), false},
        {23, QStringLiteral("install-0005"), true},
        {22, QStringLiteral("install-0005"), false},
        {0, QStringLiteral("install-0005"), false},
    };
    for (const auto &c : inclusion) {
        EXPECT_EQ(rollout(c.percentage).includes(QStringLiteral("stable"), c.identity), c.included)
            << c.percentage << " " << c.identity.value_or("none").toStdString();
    }
}

TEST(NativeSelectReleaseIndexItem, KeepsTheEarlierOfItemsThatAreNotOrdered)
{
    const DesktopVersion current("1.0.0");
    const std::optional<QString> identity = QStringLiteral("install-0001");
    const struct {
        const char *name;
        ReleaseIndex index;
        const char *chosen;
    } cases[] = {
        {"no items", indexOf({}), "none"},
        {"another platform", indexOf({R"({"version":"2.0.0","platform":"windows","release":"https://f/a"})"}), "none"},
        {"another channel", indexOf({R"({"version":"2.0.0","platform":"macos","channel":"beta","release":"https://f/a"})"}),
         "none"},
        {"rollout includes the bucket",
         indexOf({R"({"version":"2.0.0","platform":"macos","release":"https://f/a","rollout":{"percentage":85,"salt":"spring-2025"}})"}),
         "a"},
        {"rollout leaves the bucket out",
         indexOf({R"({"version":"2.0.0","platform":"macos","release":"https://f/a","rollout":{"percentage":84,"salt":"spring-2025"}})"}),
         "none"},
        {"not higher", indexOf({R"({"version":"1.0.0","platform":"macos","release":"https://f/a"})"}), "none"},
        {"a build number of 0 counts as none",
         indexOf({R"({"version":"2.0.0","buildNumber":0,"platform":"macos","release":"https://f/a"})"}), "a"},
        {"the highest wins", indexOf({R"({"version":"1.5.0","platform":"macos","release":"https://f/a"})",
                                       R"({"version":"1.7.0","platform":"macos","release":"https://f/b"})",
                                       R"({"version":"1.6.0","platform":"macos","release":"https://f/c"})"}),
         "b"},
        {"of equal build numbers the earlier wins",
         indexOf({R"({"version":"2.0.0","buildNumber":7,"platform":"macos","release":"https://f/a"})",
                  R"({"version":"3.0.0","buildNumber":7,"platform":"macos","release":"https://f/b"})"}),
         "a"},
        // a < b and b < c by version, c < a by build number.
        {"intransitive, one order",
         indexOf({R"({"version":"2.0.0","buildNumber":9,"platform":"macos","release":"https://f/a"})",
                  R"({"version":"3.0.0","platform":"macos","release":"https://f/b"})",
                  R"({"version":"4.0.0","buildNumber":5,"platform":"macos","release":"https://f/c"})"}),
         "c"},
        {"intransitive, the other order",
         indexOf({R"({"version":"4.0.0","buildNumber":5,"platform":"macos","release":"https://f/c"})",
                  R"({"version":"3.0.0","platform":"macos","release":"https://f/b"})",
                  R"({"version":"2.0.0","buildNumber":9,"platform":"macos","release":"https://f/a"})"}),
         "a"},
        {"malformed versions are read only where considered",
         indexOf({R"({"version":"two","platform":"windows","release":"https://f/a"})",
                  R"({"version":"two","platform":"macos","release":"https://f/b","rollout":{"percentage":0,"salt":"s"}})",
                  R"({"version":"2.0.0","platform":"macos","release":"https://f/c"})"}),
         "c"},
    };
    for (const auto &c : cases) {
        const auto chosen = selectReleaseIndexItem(c.index, QStringLiteral("macos"), QStringLiteral("stable"), current, identity);
        EXPECT_EQ(chosen ? chosen->release().path().mid(1) : QStringLiteral("none"), c.chosen) << c.name;
    }

    const ReleaseIndex malformed = indexOf({R"({"version":"2.0","platform":"macos","release":"https://f/a"})"});
    EXPECT_EQ(runtimeFailure([&] {
                  selectReleaseIndexItem(malformed, QStringLiteral("macos"), QStringLiteral("stable"), current, identity);
              }),
              "Version must use semantic MAJOR.MINOR.PATCH syntax.");
    // The platform and channel arguments are compared as given, not trimmed.
    const ReleaseIndex one = indexOf({R"({"version":"2.0.0","platform":"macos","release":"https://f/a"})"});
    EXPECT_FALSE(selectReleaseIndexItem(one, QStringLiteral("macos "), QStringLiteral("stable"), current, identity));
}

} // namespace
} // namespace qv::updroverkit

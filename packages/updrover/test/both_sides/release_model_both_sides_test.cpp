// The app's updater engine and the native kit read the same release documents with
// deliberately different rules. Every table here feeds one text to both readers and
// shows what each makes of it.
#include "packages/updrover/macos/UpdroverKit/artifact_verifier.h"
#include "packages/updrover/macos/UpdroverKit/release_descriptor.h"
#include "packages/updrover/macos/UpdroverKit/release_index.h"
#include "packages/updrover/macos/UpdroverKit/test/runtime_failure.h"
#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/shared/test/test_signing_key.h"
#include "packages/updrover/src/core/release_descriptor.h"
#include "packages/updrover/src/core/release_index.h"
#include "packages/updrover/src/core/release_signature_verifiers.h"
#include "packages/updrover/src/core/release_signing.h"
#include "packages/updrover/test/update_failure.h"
#include "runtime/core/json.h"

#include <gtest/gtest.h>

#include <functional>

namespace qv {
namespace {

using updrover::test::TestSigningKey;
using updrover::test::updateFailure;
using updroverkit::test::runtimeFailure;

// What each side made of one text: "ok" or its refusal, and for a text both accept
// whether their signed bytes agree.
struct Outcome {
    QString app;
    QString native;
    QString bytes;

    friend bool operator==(const Outcome &, const Outcome &) = default;
};

void PrintTo(const Outcome &outcome, std::ostream *out)
{
    *out << "{app: " << outcome.app.toStdString() << " | native: " << outcome.native.toStdString()
         << " | bytes: " << outcome.bytes.toStdString() << "}";
}

template <typename AppModel, typename NativeModel>
Outcome readOnBothSides(const QByteArray &text)
{
    QByteArray appBytes;
    QByteArray nativeBytes;
    Outcome outcome;
    outcome.app = updateFailure(
        [&] { appBytes = AppModel::fromJson(updrover::shared::readJsonDocument(text)).canonicalSignatureBytes(); });
    outcome.native = runtimeFailure([&] { nativeBytes = NativeModel(text).canonicalSignatureBytes(); });
    if (outcome.app == u"ok" && outcome.native == u"ok") {
        outcome.bytes = appBytes == nativeBytes ? QStringLiteral("same") : QStringLiteral("differ");
    }
    return outcome;
}

Outcome readDescriptor(const Json &json)
{
    return readOnBothSides<updrover::ReleaseDescriptor, updroverkit::ReleaseDescriptor>(
        QByteArray::fromStdString(json.dump()));
}

Outcome readIndex(const Json &json)
{
    return readOnBothSides<updrover::ReleaseIndex, updroverkit::ReleaseIndex>(QByteArray::fromStdString(json.dump()));
}

const std::string digestA(64, 'a');

// A descriptor in the normalised form both sides accept and sign alike.
Json descriptor(const std::function<void(Json &)> &change = {})
{
    Json json{{"schemaVersion", 3},
              {"packageId", "com.quorvane.app"},
              {"appName", "Quorvane.app"},
              {"version", "1.5.0"},
              {"buildNumber", 150},
              {"platform", "macos"},
              {"channel", "stable"},
              {"artifact", {{"kind", "zip"}, {"url", "https://feed.test/1.5.0/Quorvane.zip"}, {"sha256", digestA}, {"length", 1024}}},
              {"install", {{"strategy", "wholeBundleReplace"}}},
              {"minimumUpdaterVersion", "3.2.0"},
              {"generatedAt", "2025-05-01T10:00:00.000Z"}};
    if (change) {
        change(json);
    }
    return json;
}

// An index in the normalised form both sides accept and sign alike.
Json index(const std::function<void(Json &)> &change = {})
{
    Json json{{"schemaVersion", 3},
              {"appName", "Quorvane"},
              {"supportPolicy", {{"minimumSupportedVersion", "1.2.0"}, {"enforcedAfter", "2025-06-01T12:00:00.000Z"}}},
              {"items",
               Json::array({{{"version", "1.5.0"},
                             {"buildNumber", 150},
                             {"platform", "macos"},
                             {"channel", "stable"},
                             {"mandatory", false},
                             {"release", "https://feed.test/1.5.0/release.json"}}})}};
    if (change) {
        change(json);
    }
    return json;
}

const Outcome bothSame{"ok", "ok", "same"};

TEST(ReleaseModelOnBothSides, ReadsTheSameDescriptorTextsByTheirOwnRules)
{
    const struct {
        const char *name;
        Json text;
        Outcome outcome;
    } cases[] = {
        {"the normalised form", descriptor(), bothSame},
        {"defaults left out: channel, launch mode",
         descriptor([](Json &j) {
             j.erase("channel");
             j["artifact"]["kind"] = "pkgInstaller";
             j["install"] = {{"strategy", "pkgInstaller"}, {"macosPkg", {{"expectedPackageIds", {"p"}}}}};
         }),
         bothSame},
        {"null channel", descriptor([](Json &j) { j["channel"] = nullptr; }),
         {"ok", "invalidDescriptor: Expected string channel.", ""}},
        {"null build number", descriptor([](Json &j) { j["buildNumber"] = nullptr; }),
         {"ok", "invalidDescriptor: Expected integer.", ""}},
        {"null install block on a zip", descriptor([](Json &j) { j["install"]["macosDmg"] = nullptr; }),
         {"ok", "invalidDescriptor: Expected JSON object.", ""}},
        {"schema version 3.0", descriptor([](Json &j) { j["schemaVersion"] = 3.0; }),
         {"format: release.json schemaVersion must be an integer.", "ok", ""}},
        {"build number 150.0", descriptor([](Json &j) { j["buildNumber"] = 150.0; }),
         {"format: release.json buildNumber must be an integer.", "ok", ""}},
        {"no minimum updater version", descriptor([](Json &j) { j.erase("minimumUpdaterVersion"); }),
         {"ok", "invalidDescriptor: Expected string minimumUpdaterVersion.", ""}},
        {"no generation time", descriptor([](Json &j) { j.erase("generatedAt"); }),
         {"ok", "invalidDescriptor: Expected string generatedAt.", ""}},
        {"a version that is not one", descriptor([](Json &j) { j["version"] = "1.5"; }),
         {"ok", "Version must use semantic MAJOR.MINOR.PATCH syntax.", ""}},
        {"an inno block without arguments on a zip", descriptor([](Json &j) { j["install"]["inno"] = Json::object(); }),
         {"ok", "invalidDescriptor: Expected list silentArgs.", ""}},
        {"artifact kind in capitals", descriptor([](Json &j) { j["artifact"]["kind"] = "ZIP"; }),
         {"format: Unsupported release artifact kind: ZIP", "unsupportedArtifactKind: Unsupported artifact kind ZIP.", ""}},
        {"artifact URL with a fragment",
         descriptor([](Json &j) { j["artifact"]["url"] = "https://feed.test/1.5.0/Quorvane.zip#x"; }),
         {"format: release.json artifact.url must be absolute.", "ok", ""}},
        // The app signs the normalised URL, the native kit the text as written.
        {"artifact URL not normalised",
         descriptor([](Json &j) { j["artifact"]["url"] = "HTTPS://Feed.Test:443/1.5.0/./Quorvane.zip"; }),
         {"ok", "ok", "differ"}},
        {"minimum OS as a number", descriptor([](Json &j) { j["minimumOS"] = {{"macos", 13}}; }),
         {"ok", "invalidDescriptor: Invalid minimum OS policy.", ""}},
        {"minimum OS as text", descriptor([](Json &j) { j["minimumOS"] = {{"macos", "13"}}; }), bothSame},
        // Both cut a fraction to microseconds and write it back alike.
        {"generation time with seven fraction digits and an offset",
         descriptor([](Json &j) { j["generatedAt"] = "2025-05-01T12:00:00.1234567+02:00"; }), bothSame},
        {"generation time without zone", descriptor([](Json &j) { j["generatedAt"] = "2025-05-01T10:00:00"; }),
         {"ok", "invalidDescriptor: Invalid descriptor generation time.", ""}},
        {"generation time with a space for T", descriptor([](Json &j) { j["generatedAt"] = "2025-05-01 10:00:00Z"; }),
         {"ok", "invalidDescriptor: Invalid descriptor generation time.", ""}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(readDescriptor(c.text), c.outcome) << c.name;
    }
}

TEST(ReleaseModelOnBothSides, ReadsTheSameIndexTextsByTheirOwnRules)
{
    const auto item = [](const std::function<void(Json &)> &change) {
        return index([&](Json &j) { change(j["items"][0]); });
    };
    const struct {
        const char *name;
        Json text;
        Outcome outcome;
    } cases[] = {
        {"the normalised form", index(), bothSame},
        {"shortVersion and defaults left out", item([](Json &i) {
             i.erase("buildNumber");
             i.erase("channel");
             i.erase("mandatory");
             i["shortVersion"] = 150;
         }),
         bothSame},
        {"no app name", index([](Json &j) { j.erase("appName"); }), {"ok", "invalidDescriptor: Expected string appName.", ""}},
        {"no items", index([](Json &j) { j.erase("items"); }), {"ok", "invalidDescriptor: Expected array items.", ""}},
        {"schema version 3.0", index([](Json &j) { j["schemaVersion"] = 3.0; }),
         {"format: Release index schemaVersion must be an integer.", "ok", ""}},
        {"null channel", item([](Json &i) { i["channel"] = nullptr; }),
         {"ok", "invalidDescriptor: Expected string channel.", ""}},
        {"mandatory as text", item([](Json &i) { i["mandatory"] = "yes"; }),
         {"format: Release index mandatory must be a boolean.", "ok", ""}},
        {"relative release URL", item([](Json &i) { i["release"] = "1.5.0/release.json"; }),
         {"ok", "invalidDescriptor: Expected absolute URL release.", ""}},
        {"release URL not normalised",
         item([](Json &i) { i["release"] = "https://FEED.test:443/1.5.0/../1.5.0/release.json"; }), {"ok", "ok", "differ"}},
        {"rollout of 101", item([](Json &i) { i["rollout"] = {{"percentage", 101}, {"salt", "s"}}; }),
         {"format: Release rollout percentage must be an integer from 0 to 100.", "invalidDescriptor: Invalid rollout policy.",
          ""}},
        {"minimum that is not a version",
         index([](Json &j) { j["supportPolicy"]["minimumSupportedVersion"] = "1.2"; }),
         {"ok", "Version must use semantic MAJOR.MINOR.PATCH syntax.", ""}},
        {"deadline without zone", index([](Json &j) { j["supportPolicy"]["enforcedAfter"] = "2025-06-01T12:00:00"; }),
         {"ok", "invalidDescriptor: Invalid support policy deadline.", ""}},
        {"deadline with a leading space",
         index([](Json &j) { j["supportPolicy"]["enforcedAfter"] = " 2025-06-01T12:00:00Z"; }),
         {"format: Invalid date format:  2025-06-01T12:00:00Z", "invalidDescriptor: Invalid support policy deadline.", ""}},
        {"deadline with an offset", index([](Json &j) { j["supportPolicy"]["enforcedAfter"] = "2025-06-01T14:00:00+02:00"; }),
         bothSame},
        {"signature with surrounding spaces in the key id",
         index([](Json &j) { j["signature"] = {{"algorithm", "ed25519"}, {"publicKeyId", " k1 "}, {"value", ""}}; }),
         bothSame},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(readIndex(c.text), c.outcome) << c.name;
    }
}

TEST(ReleaseModelOnBothSides, SelectsByTheirOwnRulesFromTheSameIndex)
{
    // Identity "install-0005" falls into bucket 22 of salt "spring-2025" on "stable".
    const std::optional<QString> identity = QStringLiteral("install-0005");
    const auto items = [](std::initializer_list<Json> list) {
        return index([&](Json &j) {
            j["items"] = Json::array();
            for (const Json &entry : list) {
                j["items"].push_back(entry);
            }
        });
    };
    const auto item = [](const char *version, std::optional<int> build, const char *id) {
        Json json{{"version", version}, {"platform", "macos"}, {"release", std::string("https://f/") + id}};
        if (build) {
            json["buildNumber"] = *build;
        }
        return json;
    };
    const auto withRollout = [](Json json, int percentage) {
        json["rollout"] = {{"percentage", percentage}, {"salt", "spring-2025"}};
        return json;
    };

    const struct {
        const char *name;
        Json text;
        const char *app;
        const char *native;
    } cases[] = {
        {"plain newest", items({item("1.4.0", 140, "a"), item("1.5.0", 150, "b")}), "b", "b"},
        {"equal build numbers", items({item("1.5.0", 150, "a"), item("1.6.0", 150, "b")}), "b", "a"},
        {"equal versions", items({item("1.5.0", std::nullopt, "a"), item("1.5.0", std::nullopt, "b")}), "b", "a"},
        {"rollout of 23 takes bucket 22", items({withRollout(item("1.5.0", 150, "a"), 23)}), "none", "a"},
        {"rollout of 22 leaves bucket 22 out", items({withRollout(item("1.5.0", 150, "a"), 22)}), "none", "none"},
        {"rollout of 100", items({withRollout(item("1.5.0", 150, "a"), 100)}), "a", "a"},
        {"pre-release text outside strict SemVer", items({item("1.5.0-rc_1", std::nullopt, "a")}),
         "format: Could not parse \"1.5.0-rc_1\".", "a"},
        {"an empty pre-release", items({item("1.5.0-", std::nullopt, "a")}), "format: Could not parse \"1.5.0-\".", "a"},
        {"a two-part version", items({item("1.5", std::nullopt, "a")}), "format: Could not parse \"1.5\".",
         "Version must use semantic MAJOR.MINOR.PATCH syntax."},
        // a < b and b < c by version, c < a by build number: each side still names one.
        {"no order exists", items({item("2.0.0", 9, "a"), item("3.0.0", std::nullopt, "b"), item("4.0.0", 5, "c")}), "c",
         "c"},
        // b and c tie on build numbers: the app moves on to the later, the native kit stays.
        {"a tie after a version step",
         items({item("2.0.0", std::nullopt, "a"), item("3.0.0", 9, "b"), item("4.0.0", 9, "c")}), "c", "b"},
    };
    for (const auto &c : cases) {
        const QByteArray text = QByteArray::fromStdString(c.text.dump());
        QString app;
        const QString appFailure = updateFailure([&] {
            const auto chosen = updrover::selectReleaseIndexItem(
                updrover::DesktopVersionInfo::fromParts(QStringLiteral("1.0.0")),
                updrover::ReleaseIndex::fromJson(updrover::shared::readJsonDocument(text)));
            app = chosen ? chosen->release.path().mid(1) : QStringLiteral("none");
        });
        QString native;
        const QString nativeFailure = runtimeFailure([&] {
            const auto chosen = updroverkit::selectReleaseIndexItem(
                updroverkit::ReleaseIndex(text), QStringLiteral("macos"), QStringLiteral("stable"),
                updroverkit::DesktopVersion(QStringLiteral("1.0.0")), identity);
            native = chosen ? chosen->release().path().mid(1) : QStringLiteral("none");
        });
        EXPECT_EQ(appFailure == u"ok" ? app : appFailure, c.app) << c.name;
        EXPECT_EQ(nativeFailure == u"ok" ? native : nativeFailure, c.native) << c.name;
    }
}

TEST(ReleaseModelOnBothSides, ChecksInstallStrategiesByKindAndPlatform)
{
    const Json dmgBlock{{"appBundleName", "Quorvane.app"}};
    const Json pkgBlock{{"expectedPackageIds", {"com.quorvane.pkg"}}};
    const Json innoBlock{{"silentArgs", {"/VERYSILENT", "/NORESTART"}},
                         {"installedExecutableRelativePath", "Quorvane\\Quorvane.exe"},
                         {"installedExecutableSha256", digestA},
                         {"requiresElevation", "always"},
                         {"authenticode", {{"required", true}, {"sha256Thumbprints", {std::string(64, 'C')}}}}};
    const struct {
        const char *kind;
        const char *strategy;
        const char *platform;
        const char *block;
        Outcome outcome;
    } cases[] = {
        {"zip", "wholeBundleReplace", "macos", nullptr, bothSame},
        {"zip", "wholeBundleReplace", "linux", nullptr, bothSame},
        {"zip", "pkgInstaller", "macos", "macosPkg",
         {"format: release.json pkgInstaller strategy is only supported for pkgInstaller artifacts.",
          "invalidDescriptor: PKG strategy requires a PKG artifact.", ""}},
        {"zip", "innoInstaller", "windows", "inno",
         {"format: release.json innoInstaller is only supported for windows installer artifacts.",
          "invalidDescriptor: Inno strategy requires a Windows installer artifact.", ""}},
        {"dmg", "wholeBundleReplace", "macos", "macosDmg", bothSame},
        {"dmg", "wholeBundleReplace", "macos", nullptr,
         {"format: release.json install.macosDmg is required for dmg artifacts.",
          "invalidDescriptor: Invalid macOS DMG install metadata.", ""}},
        {"dmg", "pkgInstaller", "macos", "macosDmg",
         {"format: release.json dmg artifacts are only supported for macos wholeBundleReplace.",
          "invalidDescriptor: PKG strategy requires a PKG artifact.", ""}},
        {"dmg", "wholeBundleReplace", "windows", "macosDmg",
         {"format: release.json dmg artifacts are only supported for macos wholeBundleReplace.",
          "invalidDescriptor: Invalid macOS DMG install metadata.", ""}},
        {"pkgInstaller", "pkgInstaller", "macos", "macosPkg", bothSame},
        {"pkgInstaller", "wholeBundleReplace", "macos", "macosPkg",
         {"format: release.json pkgInstaller artifacts require install.strategy pkgInstaller on macos.",
          "invalidDescriptor: Invalid macOS PKG install metadata.", ""}},
        {"pkgInstaller", "pkgInstaller", "macos", nullptr,
         {"format: release.json install.macosPkg is required for pkgInstaller.",
          "invalidDescriptor: Invalid macOS PKG install metadata.", ""}},
        {"pkgInstaller", "pkgInstaller", "windows", "macosPkg",
         {"format: release.json pkgInstaller artifacts require install.strategy pkgInstaller on macos.",
          "invalidDescriptor: Invalid macOS PKG install metadata.", ""}},
        {"innoInstaller", "innoInstaller", "windows", "inno", bothSame},
        {"innoInstaller", "innoInstaller", "macos", "inno",
         {"format: release.json innoInstaller is only supported for windows installer artifacts.",
          "invalidDescriptor: Inno strategy requires a Windows installer artifact.", ""}},
        {"innoInstaller", "wholeBundleReplace", "windows", "inno",
         {"format: release.json innoInstaller artifacts require install.strategy innoInstaller.",
          "invalidDescriptor: Invalid Windows Inno install metadata.", ""}},
        {"innoInstaller", "innoInstaller", "windows", nullptr,
         {"format: release.json install.inno is required for innoInstaller.",
          "invalidDescriptor: Invalid Windows Inno install metadata.", ""}},
        {"bsdiff", "wholeBundleReplace", "macos", nullptr,
         {"format: Unsupported release artifact kind: bsdiff", "unsupportedArtifactKind: Unsupported artifact kind bsdiff.",
          ""}},
    };
    for (const auto &c : cases) {
        const Json text = descriptor([&](Json &j) {
            j["artifact"]["kind"] = c.kind;
            j["platform"] = c.platform;
            j["install"] = {{"strategy", c.strategy}};
            if (c.block) {
                const std::string block = c.block;
                j["install"][block] = block == "inno" ? innoBlock : (block == "macosPkg" ? pkgBlock : dmgBlock);
            }
        });
        EXPECT_EQ(readDescriptor(text), c.outcome) << c.kind << " " << c.strategy << " " << c.platform;
    }
}

TEST(ReleaseModelOnBothSides, BothVerifyOneDocumentSignedAtTestTime)
{
    const TestSigningKey key = TestSigningKey::generate();
    const auto sign = [&](QByteArrayView bytes) { return key.sign(bytes); };
    const updrover::Ed25519ReleaseIndexSignatureVerifier appIndex(
        updrover::normalizeReleasePublicKeys({{"k1", key.publicKeyBase64()}}));
    const updrover::Ed25519ReleaseSignatureVerifier appDescriptor(
        updrover::normalizeReleasePublicKeys({{"k1", key.publicKeyBase64()}}));
    const QMap<QString, QByteArray> pinned{{"k1", key.publicKey}};

    const auto word = [](bool verified) { return verified ? QStringLiteral("true") : QStringLiteral("false"); };
    const auto verifyIndex = [&](const Json &json) {
        const QByteArray text = QByteArray::fromStdString(json.dump());
        return QStringLiteral("app %1, native %2")
            .arg(word(appIndex.verify(updrover::ReleaseIndex::fromJson(updrover::shared::readJsonDocument(text)))),
                 word(updroverkit::ArtifactVerifier::verifyIndexSignature(updroverkit::ReleaseIndex(text), pinned)));
    };
    const auto verifyDescriptor = [&](const Json &json) {
        const QByteArray text = QByteArray::fromStdString(json.dump());
        return QStringLiteral("app %1, native %2")
            .arg(word(appDescriptor.verify(updrover::ReleaseDescriptor::fromJson(updrover::shared::readJsonDocument(text)))),
                 word(updroverkit::ArtifactVerifier::verifyDescriptorSignature(updroverkit::ReleaseDescriptor(text), pinned)));
    };

    // Written by hand with defaults left out and a deadline with an offset; the signing
    // helper publishes the normalised form, which both sides sign alike.
    const Json indexText = index([](Json &j) {
        j["supportPolicy"]["enforcedAfter"] = "2025-06-01T14:00:00+02:00";
        j["items"][0].erase("channel");
        j["items"][0].erase("mandatory");
    });
    const Json signedIndex = updrover::signReleaseDocument(updrover::ReleaseDocumentKind::index, indexText, "k1", sign);
    const Json signedDescriptor =
        updrover::signReleaseDocument(updrover::ReleaseDocumentKind::descriptor, descriptor(), "k1", sign);
    EXPECT_EQ(signedIndex["supportPolicy"]["enforcedAfter"], "2025-06-01T12:00:00.000Z");
    EXPECT_EQ(signedIndex["items"][0]["channel"], "stable");

    EXPECT_EQ(verifyIndex(signedIndex), "app true, native true");
    EXPECT_EQ(verifyDescriptor(signedDescriptor), "app true, native true");

    // The same index as first written, with the signature of its normalised form: the
    // re-rendered bytes are the same on both sides.
    Json handWritten = indexText;
    handWritten["signature"] = signedIndex["signature"];
    EXPECT_EQ(verifyIndex(handWritten), "app true, native true");

    // A URL published in another spelling: the app normalises it back, the native kit
    // signs the text as written.
    Json respelled = signedDescriptor;
    respelled["artifact"]["url"] = "https://FEED.test:443/1.5.0/./Quorvane.zip";
    EXPECT_EQ(verifyDescriptor(respelled), "app true, native false");

    // A key id with surrounding spaces: the app looks it up trimmed, the native kit exactly.
    const Json spacedKeyId =
        updrover::signReleaseDocument(updrover::ReleaseDocumentKind::index, indexText, " k1 ", sign);
    EXPECT_EQ(verifyIndex(spacedKeyId), "app true, native false");

    // A signed member changed fails on both sides.
    Json tampered = signedIndex;
    tampered["items"][0]["mandatory"] = true;
    EXPECT_EQ(verifyIndex(tampered), "app false, native false");

    // The published signed bytes are the ones the writer names.
    EXPECT_EQ(updrover::releaseSignedBytes(updrover::ReleaseDocumentKind::descriptor, signedDescriptor),
              updroverkit::ReleaseDescriptor(QByteArray::fromStdString(signedDescriptor.dump())).canonicalSignatureBytes());
}

} // namespace
} // namespace qv

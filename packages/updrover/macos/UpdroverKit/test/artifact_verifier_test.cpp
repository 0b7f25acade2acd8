#include "packages/updrover/macos/UpdroverKit/artifact_verifier.h"
#include "packages/updrover/macos/UpdroverKit/runtime_update_results.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/shared/test/test_signing_key.h"
#include "runtime/core/json.h"

#include <gtest/gtest.h>

#include <QUuid>

namespace qv::updroverkit {
namespace {

using updrover::test::TestSigningKey;

const Json indexDocument = Json::parse(R"({
  "schemaVersion": 3, "appName": "Quorvane",
  "items": [{"version": "1.5.0", "buildNumber": 150, "platform": "macos", "mandatory": false,
             "release": "https://feed.test/1.5.0/release.json"}],
  "notes": "not signed"
})");

const Json descriptorDocument = Json{
    {"schemaVersion", 3},
    {"packageId", "com.quorvane.app"},
    {"appName", "Quorvane.app"},
    {"version", "1.5.0"},
    {"buildNumber", 150},
    {"platform", "macos"},
    {"artifact", {{"kind", "zip"}, {"url", "https://feed.test/1.5.0/Quorvane.zip"}, {"sha256", std::string(64, 'a')}, {"length", 1}}},
    {"install", {{"strategy", "wholeBundleReplace"}}},
    {"minimumUpdaterVersion", "3.2.0"},
    {"generatedAt", "2025-05-01T10:00:00Z"}};

// The document with a signature under `keyId` over the native signed bytes.
template <typename Document>
Json signedWith(Json document, const TestSigningKey &key, const QString &keyId)
{
    document["signature"] = {{"algorithm", "ed25519"}, {"publicKeyId", keyId.toStdString()}, {"value", ""}};
    const QByteArray bytes = Document(QByteArray::fromStdString(document.dump())).canonicalSignatureBytes();
    document["signature"]["value"] = key.signBase64(bytes).toStdString();
    return document;
}

QByteArray text(const Json &json) { return QByteArray::fromStdString(json.dump()); }

class NativeArtifactVerifierTest : public ::testing::Test {
protected:
    TestSigningKey key = TestSigningKey::generate();
    QMap<QString, QByteArray> pinned{{"k1", key.publicKey}};
};

TEST_F(NativeArtifactVerifierTest, AcceptsOnlyAnExactSignatureFromAPinnedKey)
{
    const Json good = signedWith<ReleaseIndex>(indexDocument, key, "k1");
    const auto variant = [&](const std::function<void(Json &)> &change) {
        Json json = good;
        change(json);
        return json;
    };
    QByteArray reordered = text(good);
    // Another key order, white space and an escaped solidus: the same signed bytes.
    reordered = QByteArray::fromStdString(Json::parse(reordered).dump(2)).replace("https://", "https:\\/\\/");
    const QByteArray value63 = QByteArray::fromBase64(QByteArray::fromStdString(good["signature"]["value"])).left(63).toBase64();

    const struct {
        const char *name;
        QByteArray document;
        QMap<QString, QByteArray> keys;
        bool verified;
    } cases[] = {
        {"signed", text(good), pinned, true},
        {"re-serialised", reordered, pinned, true},
        {"an ignored member changed", text(variant([](Json &j) { j["notes"] = "changed"; })), pinned, true},
        {"a signed member changed", text(variant([](Json &j) { j["items"][0]["mandatory"] = true; })), pinned, false},
        {"algorithm with a capital E", text(variant([](Json &j) { j["signature"]["algorithm"] = "Ed25519"; })), pinned,
         false},
        {"no signature", text(indexDocument), pinned, false},
        {"no pinned keys", text(good), {}, false},
        {"key id with a trailing space", text(signedWith<ReleaseIndex>(indexDocument, key, "k1 ")), pinned, false},
        {"31-byte pinned key", text(good), {{"k1", key.publicKey.left(31)}}, false},
        {"33-byte pinned key", text(good), {{"k1", key.publicKey + 'x'}}, false},
        {"value with a trailing line break",
         text(variant([](Json &j) { j["signature"]["value"] = j["signature"]["value"].get<std::string>() + "\n"; })),
         pinned, false},
        {"value of 63 bytes", text(variant([&](Json &j) { j["signature"]["value"] = value63.toStdString(); })), pinned,
         false},
        // A blank key id is refused before any key is looked at, even one pinned under it.
        {"blank key id", text(signedWith<ReleaseIndex>(indexDocument, key, "  ")), {{"  ", key.publicKey}}, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ArtifactVerifier::verifyIndexSignature(ReleaseIndex(c.document), c.keys), c.verified) << c.name;
    }
}

TEST_F(NativeArtifactVerifierTest, ChecksDescriptorsAlike)
{
    const Json good = signedWith<ReleaseDescriptor>(descriptorDocument, key, "k1");
    Json tampered = good;
    tampered["buildNumber"] = 151;
    Json otherValue = good;
    otherValue["signature"]["value"] = "";

    const struct {
        const char *name;
        Json document;
        QMap<QString, QByteArray> keys;
        bool verified;
    } cases[] = {
        {"signed", good, pinned, true},
        {"a signed member changed", tampered, pinned, false},
        {"empty value", otherValue, pinned, false},
        {"key id with a leading space", signedWith<ReleaseDescriptor>(descriptorDocument, key, " k1"), pinned, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ArtifactVerifier::verifyDescriptorSignature(ReleaseDescriptor(text(c.document)), c.keys), c.verified)
            << c.name;
    }

    // The check itself has no blank key id test, but a descriptor with a blank key id
    // never gets that far: its reader refuses it.
    Json blankKeyId = good;
    blankKeyId["signature"]["publicKeyId"] = "  ";
    try {
        ReleaseDescriptor descriptor(text(blankKeyId));
        ADD_FAILURE() << "a blank key id was read";
    } catch (const RuntimeError &error) {
        EXPECT_EQ(error.errorDescription(), "invalidDescriptor: Expected string publicKeyId.");
    }
}

TEST(RuntimeUpdateCheck, CarriesAMessageOnlyForFailures)
{
    const QUuid client = QUuid::createUuid();
    for (const RuntimeOutcome outcome : updrover::shared::allEnumCases<RuntimeOutcome>()) {
        const RuntimeUpdateCheck check(outcome, std::nullopt, std::nullopt, SupportPolicyStatus::warning,
                                       QStringLiteral("Update redirect limit exceeded."), client, 7);
        const bool failure = outcome != RuntimeOutcome::noUpdate && outcome != RuntimeOutcome::rolloutIneligible
                             && outcome != RuntimeOutcome::freshInstallRequired
                             && outcome != RuntimeOutcome::updateAvailable;
        EXPECT_EQ(check.message().isEmpty(), !failure) << updrover::shared::enumName(outcome).toStdString();
        EXPECT_EQ(check.clientID(), client);
        EXPECT_EQ(check.generation(), 7u);
        EXPECT_EQ(check.supportPolicyStatus(), SupportPolicyStatus::warning);
    }
}

} // namespace
} // namespace qv::updroverkit

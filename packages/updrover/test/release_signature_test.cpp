#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/shared/test/test_signing_key.h"
#include "packages/updrover/src/core/artifact_verifier.h"
#include "packages/updrover/src/core/release_signature_verifiers.h"
#include "packages/updrover/src/core/update_errors.h"
#include "runtime/core/json.h"

#include <gtest/gtest.h>

namespace qv::updrover {
namespace {

using test::TestSigningKey;

template <typename Call>
QString formatErrorOf(Call call)
{
    try {
        call();
    } catch (const UpdateFormatError &error) {
        return error.message();
    }
    return QStringLiteral("<no error>");
}

TEST(ReleaseSignature, ReadsAbsentAndNullAsEmptyAndRefusesOtherTypes)
{
    EXPECT_EQ(ReleaseSignature::fromJson(Json::parse(R"({"algorithm":"ed25519","publicKeyId":"k1","value":"c2ln"})")),
              (ReleaseSignature{"ed25519", "k1", "c2ln"}));
    EXPECT_EQ(ReleaseSignature::fromJson(Json::parse(R"({"algorithm":null,"extra":1})")), ReleaseSignature{});

    const struct {
        const char *json;
        const char *message;
    } refused[] = {
        {R"({"value":5})", "Release signature \"value\" must be a string."},
        {R"({"publicKeyId":true})", "Release signature \"publicKeyId\" must be a string."},
        {R"({"algorithm":{"name":"ed25519"}})", "Release signature \"algorithm\" must be a string."},
        {R"(["ed25519"])", "Release signature must be a JSON object."},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(formatErrorOf([&] { ReleaseSignature::fromJson(Json::parse(c.json)); }), c.message) << c.json;
    }

    const ReleaseSignature signature{"ed25519", "k1", "c2ln"};
    EXPECT_EQ(signature.copyWith(), (ReleaseSignature{"ed25519", "k1", ""}));
    EXPECT_EQ(shared::canonicalJsonBytes(signature.copyWith().toJson()),
              R"({"algorithm":"ed25519","publicKeyId":"k1","value":""})");
}

TEST(NormalizeReleasePublicKeys, TrimsIdsKeepsKeyTextAndRefusesWithTheFirstFault)
{
    const QString key = QString::fromLatin1(QByteArray(32, '\x11').toBase64());
    const QString key31 = QString::fromLatin1(QByteArray(31, '\x11').toBase64());
    const QString key33 = QString::fromLatin1(QByteArray(33, '\x11').toBase64());

    const ReleasePublicKeys keys = normalizeReleasePublicKeys({{" k2 ", key}, {"k1", key}});
    EXPECT_EQ(keys.entries(), (ReleasePublicKeyEntries{{"k2", key}, {"k1", key}}));
    EXPECT_EQ(keys.keyText(u"k2"), key);
    EXPECT_EQ(keys.keyText(u" k2 "), std::nullopt);

    const struct {
        const char *name;
        ReleasePublicKeyEntries entries;
        QString message;
    } refused[] = {
        {"no key", {}, "Release public keys must contain at least one key."},
        {"blank id", {{" \t", key}}, "Release public key ids must not be blank."},
        {"ids equal once trimmed", {{"k1", key}, {" k1 ", key}}, "Duplicate release public key id: k1."},
        {"key text with trailing line feed", {{"k1", key + u'\n'}}, "Release public key k1 must be strict base64."},
        {"key text with leading space", {{"k1", u' ' + key}}, "Release public key k1 must be strict base64."},
        {"key text without padding", {{"k1", key.chopped(1)}}, "Release public key k1 must be strict base64."},
        {"URL-safe alphabet", {{"k1", QString(key).replace(0, 1, u'-')}}, "Release public key k1 must be strict base64."},
        {"31-byte key", {{"k1", key31}}, "Release public key k1 must decode to 32 bytes."},
        {"33-byte key", {{"k1", key33}}, "Release public key k1 must decode to 32 bytes."},
        {"empty key text", {{"k1", ""}}, "Release public key k1 must decode to 32 bytes."},
        {"first fault wins", {{"k1", key31}, {"", key}}, "Release public key k1 must decode to 32 bytes."},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(formatErrorOf([&] { normalizeReleasePublicKeys(c.entries); }), c.message) << c.name;
    }
}

// A descriptor-like document, its signing form and a signature made at test time.
class SignedDocumentTest : public ::testing::Test {
protected:
    SignedDocumentTest()
        : key(TestSigningKey::generate()),
          other(TestSigningKey::generate()),
          keys(normalizeReleasePublicKeys({{"release-2024", key.publicKeyBase64()}, {"other", other.publicKeyBase64()}})),
          signedBytes(signingBytes(R"({"version":"1.2.3","url":"https:\/\/feed.test\/a.zip","buildNumber":42})")),
          signature{"ed25519", "release-2024", key.signBase64(signedBytes)}
    {
    }

    // The canonical bytes with the signature's value emptied, whatever the text's form.
    static QByteArray signingBytes(const char *text)
    {
        Json document = shared::readJsonDocument(QByteArrayView(text));
        document["signature"] = ReleaseSignature{"ed25519", "release-2024", "ignored"}.copyWith().toJson();
        return shared::canonicalJsonBytes(document);
    }

    TestSigningKey key;
    TestSigningKey other;
    ReleasePublicKeys keys;
    QByteArray signedBytes;
    ReleaseSignature signature;
};

TEST_F(SignedDocumentTest, BothVerifiersAcceptOnlyAValidSignatureUnderAConfiguredKey)
{
    const QByteArray raw = key.sign(signedBytes);
    QByteArray tamperedBytes = signedBytes;
    tamperedBytes[tamperedBytes.indexOf("42") + 1] = '3';
    const auto with = [this](auto change) {
        ReleaseSignature changed = signature;
        change(changed);
        return std::optional<ReleaseSignature>(changed);
    };

    const struct {
        const char *name;
        std::optional<ReleaseSignature> signature;
        QByteArray bytes;
        bool valid;
    } cases[] = {
        {"good", signature, signedBytes, true},
        {"same document in another form", signature,
         signingBytes("{ \"buildNumber\" : 42, \"url\" : \"https://feed.test/a.zip\", \"version\" : \"1.2.3\" }"), true},
        {"key id with surrounding spaces", with([](auto &s) { s.publicKeyId = " release-2024 "; }), signedBytes, true},
        {"value with surrounding white space", with([&](auto &s) { s.value = " " + s.value + "\n"; }), signedBytes, true},
        {"tampered byte", signature, tamperedBytes, false},
        {"no signature", std::nullopt, signedBytes, false},
        {"wrong key id", with([](auto &s) { s.publicKeyId = "other"; }), signedBytes, false},
        {"unknown key id", with([](auto &s) { s.publicKeyId = "release-2025"; }), signedBytes, false},
        {"blank key id", with([](auto &s) { s.publicKeyId = "  "; }), signedBytes, false},
        {"blank value", with([](auto &s) { s.value = " "; }), signedBytes, false},
        {"upper-case algorithm", with([](auto &s) { s.algorithm = "Ed25519"; }), signedBytes, false},
        {"algorithm with a space", with([](auto &s) { s.algorithm = "ed25519 "; }), signedBytes, false},
        {"63-byte signature", with([&](auto &s) { s.value = QString::fromLatin1(raw.left(63).toBase64()); }), signedBytes, false},
        {"65-byte signature", with([&](auto &s) { s.value = QString::fromLatin1((raw + 'x').toBase64()); }), signedBytes, false},
        {"value not base64", with([](auto &s) { s.value = "not base64!"; }), signedBytes, false},
        {"value without padding", with([&](auto &s) { s.value.chop(2); }), signedBytes, false},
    };
    const Ed25519ReleaseIndexSignatureVerifier indexVerifier(keys);
    const Ed25519ReleaseSignatureVerifier descriptorVerifier(keys);
    for (const auto &c : cases) {
        EXPECT_EQ(indexVerifier.verifySignedBytes(c.signature, c.bytes), c.valid) << c.name;
        EXPECT_EQ(descriptorVerifier.verifySignedBytes(c.signature, c.bytes), c.valid) << c.name;
    }
}

TEST_F(SignedDocumentTest, DescriptorSignatureStepsRefuseInOrderWithTheirMessages)
{
    const auto stateErrorOf = [this](const ArtifactVerificationPolicy &policy, std::optional<ReleaseSignature> s) {
        try {
            ArtifactVerifier(policy).verifyDescriptorSignature(s, signedBytes);
        } catch (const UpdateStateError &error) {
            return error.message();
        }
        return QStringLiteral("<verified>");
    };
    const ArtifactVerificationPolicy production =
        ArtifactVerificationPolicy::requireEd25519Signature({{"release-2024", key.publicKeyBase64()}});
    const ArtifactVerificationPolicy withoutVerifier{true, {}};
    const ArtifactVerificationPolicy notRequired{false, {}};
    ReleaseSignature upperCase = signature;
    upperCase.algorithm = "Ed25519";
    ReleaseSignature otherSigner = signature;
    otherSigner.value = other.signBase64(signedBytes);

    const struct {
        const char *name;
        const ArtifactVerificationPolicy &policy;
        std::optional<ReleaseSignature> signature;
        QString outcome;
    } cases[] = {
        {"verified", production, signature, "<verified>"},
        {"not required", notRequired, std::nullopt, "<verified>"},
        {"missing", production, std::nullopt, "release.json signature is required in production mode."},
        {"blank value", production, ReleaseSignature{"ed25519", "release-2024", " \n"},
         "release.json signature is required in production mode."},
        {"upper-case algorithm", production, upperCase, "Unsupported release.json signature algorithm: Ed25519"},
        {"no verifier", withoutVerifier, signature, "No release signature verifier is configured for production mode."},
        {"another signer", production, otherSigner, "release.json signature verification failed."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stateErrorOf(c.policy, c.signature), c.outcome) << c.name;
    }

    EXPECT_EQ(formatErrorOf([] { ArtifactVerificationPolicy::requireEd25519Signature({}); }),
              "Release public keys must contain at least one key.");
}

} // namespace
} // namespace qv::updrover

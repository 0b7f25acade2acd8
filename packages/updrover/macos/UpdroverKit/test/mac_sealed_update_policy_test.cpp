#include "packages/updrover/macos/UpdroverKit/mac_sealed_update_policy.h"
#include "packages/updrover/macos/UpdroverKit/test/install_kit_fixture.h"

#include <gtest/gtest.h>

#include <QFile>

namespace qv::updroverkit {
namespace {

using namespace test;

// The application bundle with its install helper, whose signed information property list
// seals the release keys: two fresh keys, a policy bound to the application, its digest.
class SealedHelper {
public:
    SealedHelper()
    {
        policy = Json::parse(R"({"policyVersion": 1, "applicationPackageId": "com.quorvane.app",
                                 "helperServiceId": "com.quorvane.install-helper", "releaseRootPublicKeys": []})");
        policy["releaseRootPublicKeys"].push_back(keyEntry("release-root-1", keyA));
        policy["releaseRootPublicKeys"].push_back(keyEntry("release-root-2", keyB));
    }

    static Json keyEntry(const char *id, const QByteArray &key)
    {
        return Json{{"algorithm", "ed25519"}, {"keyId", id}, {"publicKeyBase64", key.toBase64().toStdString()}};
    }

    QByteArray sealedPlist() const
    {
        const QByteArray bytes = policyBytes.value_or(QByteArray::fromStdString(policy.dump(2)));
        QString sealedDigest;
        try {
            sealedDigest = shared::canonicalJsonSha256(shared::readJsonDocument(bytes));
        } catch (const std::exception &) {
            sealedDigest = sf::digestA;
        }
        return infoPlist({{"CFBundleIdentifier", xmlString("com.quorvane.install-helper")},
                          {"UpdroverSealedPolicy", "<data>" + QString::fromLatin1(bytes.toBase64()) + "</data>"},
                          {"UpdroverSealedPolicySHA256", xmlString(digest.value_or(sealedDigest))}});
    }

    void build()
    {
        host.build(mainInfo);
        sf::writeFile(host.helperPath(), "helper code");
        QFile::setPermissions(host.helperPath(), executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                            : QFile::ReadOwner | QFile::WriteOwner);
        platform::CodeSignatureWriter::signFile(
            host.helperPath(), {helperIdentifier, "QUORVANE1", embeddedPlist.value_or(sealedPlist()), std::nullopt},
            helperAnchor);
    }

    TrustedReleasePublicKeys keys() const { return macTrustedReleasePublicKeys(host.path(), *host.codeSigning()); }

    HostBundle host;
    QByteArray keyA = updrover::test::TestSigningKey::generate().publicKey;
    QByteArray keyB = updrover::test::TestSigningKey::generate().publicKey;
    Json policy;
    std::optional<QByteArray> policyBytes;
    std::optional<QString> digest;
    std::optional<QByteArray> embeddedPlist;
    QString helperIdentifier = QStringLiteral("com.quorvane.install-helper");
    std::optional<platform::CodeSigningAnchorKey> helperAnchor = host.anchor;
    bool executable = true;
    QList<std::pair<QString, QString>> mainInfo = host.standardInfo();
};

TEST(SealedUpdatePolicyTest, keysOfAValidHelper)
{
    SealedHelper helper;
    helper.build();
    EXPECT_EQ(helper.keys(), (TrustedReleasePublicKeys{{"release-root-1", helper.keyA}, {"release-root-2", helper.keyB}}));
}

using Edit = std::function<void(SealedHelper &)>;

Edit mainInfoValue(const char *key, std::optional<QString> value)
{
    return [key, value](SealedHelper &h) {
        h.mainInfo.removeIf([key](const auto &entry) { return entry.first == key; });
        if (value) {
            h.mainInfo.append({key, *value});
        }
    };
}

Edit keyEntries(Json entries)
{
    return [entries](SealedHelper &h) { h.policy["releaseRootPublicKeys"] = entries; };
}

TEST(SealedUpdatePolicyTest, refusalsInOrder)
{
    struct Case {
        const char *name;
        Edit edit;
        Edit afterBuild;
        QString expected;
    };
    const Edit none = [](SealedHelper &) {};
    const QByteArray key = QByteArray(32, 'k').toBase64();
    const Json good = SealedHelper::keyEntry("release-root-1", QByteArray(32, 'k'));
    const QList<Case> cases{
        // The file.
        {"helper missing", none, [](SealedHelper &h) { QFile::remove(h.host.helperPath()); }, "helperMissing"},
        {"helper not executable, and unsigned", [](SealedHelper &h) { h.executable = false; },
         [](SealedHelper &h) { QFile::remove(h.host.helperPath() + ".signature"); }, "helperNotExecutable"},
        // Its signature, with the requirement and signing identifier of the application's
        // own information dictionary.
        {"helper unsigned", none, [](SealedHelper &h) { QFile::remove(h.host.helperPath() + ".signature"); },
         "helperSignatureInvalid"},
        {"helper changed after signing", none, [](SealedHelper &h) { sf::writeFile(h.host.helperPath(), "patched"); },
         "helperSignatureInvalid"},
        {"helper signed by an anchor the deployment does not trust",
         [](SealedHelper &h) { h.helperAnchor = platform::CodeSigningAnchorKey::generate("quorvane-local"); }, none,
         "helperSignatureInvalid"},
        {"helper signed ad hoc", [](SealedHelper &h) { h.helperAnchor = std::nullopt; }, none, "helperSignatureInvalid"},
        {"helper of another signing identifier that meets a looser requirement",
         [](SealedHelper &h) {
             h.helperIdentifier = "com.quorvane.other-tool";
             mainInfoValue("UpdroverInstallHelperRequirement", xmlString("anchor trusted"))(h);
         },
         none, "helperSignatureInvalid"},
        {"helper that does not meet the requirement",
         mainInfoValue("UpdroverInstallHelperRequirement",
                       xmlString("identifier \"com.quorvane.install-helper\" and certificate leaf[subject.OU] = \"OTHER\"")),
         none, "helperSignatureInvalid"},
        {"no requirement configured", mainInfoValue("UpdroverInstallHelperRequirement", std::nullopt), none,
         "helperSignatureInvalid"},
        {"an empty requirement", mainInfoValue("UpdroverInstallHelperRequirement", xmlString("")), none,
         "helperSignatureInvalid"},
        {"a requirement that does not compile", mainInfoValue("UpdroverInstallHelperRequirement", xmlString("anchor apple")),
         none, "helperSignatureInvalid"},
        {"no service identifier configured", mainInfoValue("UpdroverInstallHelperServiceID", std::nullopt), none,
         "helperSignatureInvalid"},
        // The policy its signature binds.
        {"no embedded Info.plist", [](SealedHelper &h) { h.embeddedPlist = QByteArray(); }, none, "helperPolicyInvalid"},
        {"embedded Info.plist a list",
         [](SealedHelper &h) { h.embeddedPlist = "<plist version=\"1.0\"><array/></plist>"; }, none, "helperPolicyInvalid"},
        {"policy as a string",
         [](SealedHelper &h) { h.embeddedPlist = infoPlist({{"UpdroverSealedPolicy", xmlString("{}")}, {"UpdroverSealedPolicySHA256", xmlString(sf::digestA)}}); },
         none, "helperPolicyInvalid"},
        {"no policy digest",
         [](SealedHelper &h) { h.embeddedPlist = infoPlist({{"UpdroverSealedPolicy", "<data>e30=</data>"}}); }, none,
         "helperPolicyInvalid"},
        {"policy not JSON", [](SealedHelper &h) { h.policyBytes = "{\"releaseRootPublicKeys\": ["; }, none,
         "helperPolicyInvalid"},
        {"policy a list", [](SealedHelper &h) { h.policyBytes = "[]"; }, none, "helperPolicyInvalid"},
        {"policy digest in capitals",
         [](SealedHelper &h) { h.digest = shared::canonicalJsonSha256(h.policy).toUpper(); }, none, "helperPolicyInvalid"},
        {"policy digest of the stored bytes", [](SealedHelper &h) { h.digest = shared::sha256DigestText(QByteArray::fromStdString(h.policy.dump(2))); },
         none, "helperPolicyInvalid"},
        {"policy with a real number", [](SealedHelper &h) { h.policy["policyVersion"] = 1.5; }, none,
         "helperPolicyInvalid"},
        {"policy of another application", [](SealedHelper &h) { h.policy["applicationPackageId"] = "com.other.app"; }, none,
         "helperPolicyInvalid"},
        {"policy naming no application", [](SealedHelper &h) { h.policy.erase("applicationPackageId"); }, none,
         "helperPolicyInvalid"},
        {"application without identifier, policy naming one", mainInfoValue("CFBundleIdentifier", std::nullopt), none,
         "helperPolicyInvalid"},
        {"no key list", [](SealedHelper &h) { h.policy.erase("releaseRootPublicKeys"); }, none, "helperPolicyInvalid"},
        {"an empty key list", keyEntries(Json::array()), none, "helperPolicyInvalid"},
        {"keys not a list", keyEntries(Json::object()), none, "helperPolicyInvalid"},
        {"a key list holding a string", keyEntries(Json::array({good, "release-root-2"})), none, "helperPolicyInvalid"},
        // The keys, entry by entry.
        {"an entry with a fourth member",
         keyEntries(Json::array({Json{{"algorithm", "ed25519"}, {"keyId", "a"}, {"publicKeyBase64", key}, {"note", ""}}})), none,
         "helperReleaseKeysInvalid"},
        {"algorithm Ed25519", keyEntries(Json::array({Json{{"algorithm", "Ed25519"}, {"keyId", "a"}, {"publicKeyBase64", key}}})),
         none, "helperReleaseKeysInvalid"},
        {"empty key id", keyEntries(Json::array({Json{{"algorithm", "ed25519"}, {"keyId", ""}, {"publicKeyBase64", key}}})), none,
         "helperReleaseKeysInvalid"},
        {"key id a number", keyEntries(Json::array({Json{{"algorithm", "ed25519"}, {"keyId", 1}, {"publicKeyBase64", key}}})), none,
         "helperReleaseKeysInvalid"},
        {"a key id used twice", keyEntries(Json::array({good, good})), none, "helperReleaseKeysInvalid"},
        {"a key of 31 bytes",
         keyEntries(Json::array({SealedHelper::keyEntry("a", QByteArray(31, 'k'))})), none, "helperReleaseKeysInvalid"},
        {"a key of 33 bytes",
         keyEntries(Json::array({SealedHelper::keyEntry("a", QByteArray(33, 'k'))})), none, "helperReleaseKeysInvalid"},
        {"a key with a line break",
         keyEntries(Json::array({Json{{"algorithm", "ed25519"}, {"keyId", "a"}, {"publicKeyBase64", key.left(20) + "\n" + key.mid(20)}}})),
         none, "helperReleaseKeysInvalid"},
        {"a bad entry after a good one",
         keyEntries(Json::array({good, Json{{"algorithm", "ed25519"}, {"keyId", "b"}}})), none, "helperReleaseKeysInvalid"},
    };
    for (const Case &c : cases) {
        SealedHelper helper;
        c.edit(helper);
        helper.build();
        c.afterBuild(helper);
        EXPECT_EQ(installOutcome([&] { helper.keys(); }), c.expected) << c.name;
    }
}

TEST(SealedUpdatePolicyTest, policiesThatStillHold)
{
    struct Case {
        const char *name;
        Edit edit;
        int keys;
    };
    const QList<Case> cases{
        {"policy stored compact", [](SealedHelper &h) { h.policyBytes = QByteArray::fromStdString(h.policy.dump()); }, 2},
        {"policy stored with its members in another order",
         [](SealedHelper &h) {
             Json reordered = Json::object();
             for (const char *key : {"releaseRootPublicKeys", "helperServiceId", "applicationPackageId", "policyVersion"}) {
                 reordered[key] = h.policy[key];
             }
             h.policyBytes = QByteArray::fromStdString(reordered.dump(8));
         },
         2},
        {"neither side names the application",
         [](SealedHelper &h) {
             h.policy.erase("applicationPackageId");
             mainInfoValue("CFBundleIdentifier", std::nullopt)(h);
         },
         2},
        {"an application name that is no text counts as none",
         [](SealedHelper &h) {
             h.policy["applicationPackageId"] = 7;
             mainInfoValue("CFBundleIdentifier", std::nullopt)(h);
         },
         2},
        {"members the kit does not read", [](SealedHelper &h) { h.policy["futureRule"] = Json::array({1, "two"}); }, 2},
    };
    for (const Case &c : cases) {
        SealedHelper helper;
        c.edit(helper);
        helper.build();
        EXPECT_EQ(installOutcome([&] { EXPECT_EQ(helper.keys().size(), c.keys) << c.name; }), "ok") << c.name;
    }
}

TEST(SealedUpdatePolicyTest, smokeHostVerifiesWithTheSealedKeys)
{
    SealedHelper helper;
    InstallStage stage("zip");
    helper.keyA = stage.signingKey.publicKey;
    helper.policy["releaseRootPublicKeys"][0] = SealedHelper::keyEntry("release-root-1", helper.keyA);
    helper.build();
    stage.build();
    const MacVerifiedStage verified = macLoadVerifiedStageForSmokeHost(
        fileUrl(stage.appPath()), fileUrl(stage.root), "com.quorvane.app", helper.host.path(), *helper.host.codeSigning());
    EXPECT_EQ(verified.provenance.markerSHA256, stage.state.markerSHA256);

    QFile::remove(helper.host.helperPath());
    EXPECT_EQ(installOutcome([&] {
                  macLoadVerifiedStageForSmokeHost(fileUrl(stage.appPath()), fileUrl(stage.root), "com.quorvane.app",
                                                   helper.host.path(), *helper.host.codeSigning());
              }),
              "helperMissing");
}

TEST(InstallHelperSigningTest, configurationFromTheInformationDictionary)
{
    EXPECT_EQ(MacInstallHelperSigning::fromInfoDictionary(
                  {{"UpdroverInstallHelperServiceID", "com.quorvane.install-helper"},
                   {"UpdroverInstallHelperRequirement", "anchor trusted"}})
                  .has_value(),
              true);
    EXPECT_FALSE(MacInstallHelperSigning::fromInfoDictionary({{"UpdroverInstallHelperServiceID", "a"}}));
    EXPECT_FALSE(MacInstallHelperSigning::fromInfoDictionary(
        {{"UpdroverInstallHelperServiceID", "a"}, {"UpdroverInstallHelperRequirement", ""}}));
    EXPECT_FALSE(MacInstallHelperSigning::fromInfoDictionary(
        {{"UpdroverInstallHelperServiceID", 7}, {"UpdroverInstallHelperRequirement", "anchor trusted"}}));
}

} // namespace
} // namespace qv::updroverkit

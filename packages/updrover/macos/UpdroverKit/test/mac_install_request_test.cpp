#include "packages/updrover/macos/UpdroverKit/mac_install_request.h"
#include "packages/updrover/macos/UpdroverKit/test/install_kit_fixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

namespace qv::updroverkit {
namespace {

using namespace test;

const QString transactionA = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const QString transactionB = "0a1b2c3d-4e5f-4061-9273-8495a6b7c8d9";
const QString designated =
    R"(identifier "com.quorvane.app" and anchor trusted and certificate leaf[subject.OU] = "QUORVANE1")";

MacInstallRequestEvidence fixedEvidence()
{
    return {"com.quorvane.install-policy",
            "com.quorvane.app",
            "macos:1700000000:123456",
            QString(64, u'e'),
            designated,
            "applicationBundle",
            "Contents/MacOS/quorvane",
            "2.0.0",
            200,
            QString(64, u'c'),
            QString(64, u'e'),
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"};
}

// The document the helper receives, byte for byte: keys sorted at every level, nothing
// between tokens, quotes in the requirement escaped and "/" in paths and base64 kept.
TEST(MacInstallRequestDocumentTest, goldenBytes)
{
    InstallStage stage("zip");
    stage.build();
    const MacInstallRequest request(stage.verify());
    const QByteArray document = request.helperRequestData(
        transactionA, 4242, fileUrl("/Users/someone/Applications/Quorvane.app/"), fixedEvidence());

    QString expected =
        R"({"caller":{"executableSha256":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","packageId":"com.quorvane.app",)"
        R"("processId":4242,"processStartIdentity":"macos:1700000000:123456",)"
        R"("signerIdentity":"identifier \"com.quorvane.app\" and anchor trusted and certificate leaf[subject.OU] = \"QUORVANE1\""},)"
        R"("currentIdentity":{"buildNumber":200,"packageIdentitySha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","version":"2.0.0"},)"
        R"("desiredIdentity":{"buildNumber":210,"packageIdentitySha256":"{descriptor}","version":"2.1.0"},)"
        R"("diagnosticsDestination":{"kind":"platformLog"},"packageId":"com.quorvane.app",)"
        R"("policyId":"com.quorvane.install-policy","protocolVersion":1,"provider":"platformDirectory",)"
        R"("requestNonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","schemaVersion":1,)"
        R"("signedDescriptor":{"canonicalSha256":"{descriptor}","keyId":"release-root-1","signatureAlgorithm":"ed25519","signatureBase64":"{signature}"},)"
        R"("stage":{"artifactLength":{length},"artifactSha256":"{artifact}","ownershipNonce":"{ownership}","pathHint":"{staged}","provenanceSha256":"{marker}"},)"
        R"("strategy":"directoryReplace",)"
        R"("target":{"class":"applicationBundle","executableRelativePath":"Contents/MacOS/quorvane",)"
        R"("identityProofSha256":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",)"
        R"("pathHint":"/Users/someone/Applications/Quorvane.app","targetNameHint":"Quorvane.app"},)"
        R"("transactionId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"})";
    expected.replace("{descriptor}", stage.descriptorSHA256())
        .replace("{signature}", QString::fromStdString(stage.written["signature"]["value"].get<std::string>()))
        .replace("{length}", QString::number(stage.artifact.size()))
        .replace("{artifact}", stage.artifactSHA256())
        .replace("{ownership}", macInstallRequestSHA256(stage.nonce.toUtf8()))
        .replace("{staged}", stage.appPath())
        .replace("{marker}", stage.state.markerSHA256);
    EXPECT_EQ(QString::fromUtf8(document), expected);
}

TEST(MacInstallRequestDocumentTest, pkgAndMissingBuildNumber)
{
    InstallStage stage("pkgInstaller");
    stage.manifest.erase("buildNumber");
    stage.build();
    const Json document = Json::parse(
        MacInstallRequest(stage.verify()).helperRequestData(transactionA, 4242, fileUrl("/Applications/Quorvane.app"), fixedEvidence())
            .toStdString());
    EXPECT_EQ(document.size(), 15u);
    EXPECT_EQ(document["strategy"], "verifiedInstallerHandoff");
    EXPECT_EQ(document["provider"], "macosInstaller");
    EXPECT_EQ(document["desiredIdentity"]["buildNumber"], 0);
    EXPECT_EQ(document["stage"]["pathHint"], stage.root.toStdString());
    EXPECT_FALSE(document.dump().find("com.quorvane.pkg") != std::string::npos) << "receipts are checked, not sent";
}

// Every refusal of the document, after the stage verified.
TEST(MacInstallRequestDocumentTest, refusals)
{
    struct Case {
        const char *name;
        const char *kind;
        std::function<void(InstallStage &)> arrange;
        std::function<void(MacInstallRequest &, MacInstallRequestEvidence &)> change;
        QString expected;
    };
    const auto noArrange = [](InstallStage &) {};
    const auto noChange = [](MacInstallRequest &, MacInstallRequestEvidence &) {};
    // The stage is resealed over a manifest the verifier would refuse but the marker binds.
    const auto resealedManifest = [](std::function<void(Json &)> edit) {
        return [edit](InstallStage &stage) {
            Json manifest = stage.written;
            edit(manifest);
            sf::writeFile(stage.manifestPath(), QByteArray::fromStdString(manifest.dump(2)));
            stage.written = manifest;
            QFile::remove(stage.root + "/.updrover_stage_provenance.json");
            stage.seal();
        };
    };
    const QList<Case> cases{
        {"a file added since verification", "zip",
         [](InstallStage &s) { sf::writeFile(s.appPath() + "/Contents/late", "x"); }, noChange,
         "provenance: Staged update inventory changed."},
        {"another marker digest", "zip", noArrange,
         [](MacInstallRequest &r, MacInstallRequestEvidence &) { r.expectedProvenanceSHA256 = sf::digestA; },
         "provenance: Stage provenance marker digest changed."},
        {"a marker digest in capitals", "zip", noArrange,
         [](MacInstallRequest &r, MacInstallRequestEvidence &) { r.expectedProvenanceSHA256 = r.expectedProvenanceSHA256.toUpper(); },
         "provenance: Expected stage provenance SHA-256 is invalid."},
        {"evidence of another package", "zip", noArrange,
         [](MacInstallRequest &, MacInstallRequestEvidence &e) { e.packageID = "com.quorvane.other"; },
         "Stage provenance is not bound to the install request."},
        {"another artifact digest", "zip", noArrange,
         [](MacInstallRequest &r, MacInstallRequestEvidence &) { r.expectedArtifactSHA256 = sf::digestA; },
         "Stage provenance is not bound to the install request."},
        {"manifest without version", "zip", resealedManifest([](Json &m) { m.erase("version"); }), noChange,
         "Signed release manifest is invalid."},
        {"manifest with length 0", "zip", resealedManifest([](Json &m) { m["artifact"]["length"] = 0; }), noChange,
         "Signed release manifest is invalid."},
        {"manifest with length 1.0", "zip", resealedManifest([](Json &m) { m["artifact"]["length"] = 1.0; }), noChange,
         "Signed release manifest is invalid."},
        {"manifest signed by another algorithm", "zip",
         resealedManifest([](Json &m) { m["signature"]["algorithm"] = "rsa"; }), noChange, "Signed release manifest is invalid."},
        {"manifest without a signature value", "zip", resealedManifest([](Json &m) { m["signature"].erase("value"); }), noChange,
         "Signed release manifest is invalid."},
        {"manifest changed under the same marker digest", "zip",
         [](InstallStage &s) {
             s.markerDescriptorSHA256 = s.descriptorSHA256();
             Json manifest = s.written;
             manifest["version"] = "2.1.1";
             sf::writeFile(s.manifestPath(), QByteArray::fromStdString(manifest.dump(2)));
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
             s.seal();
         },
         noChange, "Signed release manifest digest changed."},
        {"zip with receipt identifiers", "zip", noArrange,
         [](MacInstallRequest &r, MacInstallRequestEvidence &) { r.expectedPackageIDs = {"com.quorvane.pkg"}; },
         "Package receipt IDs are only valid for PKG updates."},
        {"PKG relaunching after install", "pkgInstaller",
         resealedManifest([](Json &m) { m["install"]["macosPkg"]["relaunchAfterInstall"] = true; }), noChange,
         "PKG receipt IDs are not bound to the signed manifest."},
        {"PKG without the relaunch flag", "pkgInstaller",
         resealedManifest([](Json &m) { m["install"]["macosPkg"].erase("relaunchAfterInstall"); }), noChange,
         "PKG receipt IDs are not bound to the signed manifest."},
        {"PKG with two receipts", "pkgInstaller",
         resealedManifest([](Json &m) {
             m["install"]["macosPkg"]["expectedPackageIds"] = Json::array({"com.quorvane.pkg", "com.quorvane.extra"});
         }),
         noChange, "PKG receipt IDs are not bound to the signed manifest."},
        {"PKG receipt other than the request's", "pkgInstaller", noArrange,
         [](MacInstallRequest &r, MacInstallRequestEvidence &) { r.expectedPackageIDs = {"com.quorvane.other"}; },
         "PKG receipt IDs are not bound to the signed manifest."},
        {"kind innoInstaller", "zip", noArrange,
         [](MacInstallRequest &r, MacInstallRequestEvidence &) { r.artifactKind = "innoInstaller"; },
         "The staged artifact has no native helper strategy."},
        {"kind in other case", "zip", noArrange,
         [](MacInstallRequest &r, MacInstallRequestEvidence &) { r.artifactKind = "ZIP"; },
         "The staged artifact has no native helper strategy."},
        {"manifest gone", "zip", [](InstallStage &s) { QFile::remove(s.manifestPath()); }, noChange,
         "provenance: Staged update inventory changed."},
    };
    for (const Case &c : cases) {
        InstallStage stage(QString::fromLatin1(c.kind));
        stage.build();
        MacInstallRequest request(stage.verify());
        MacInstallRequestEvidence evidence = fixedEvidence();
        c.arrange(stage);
        if (stage.state.markerSHA256 != request.expectedProvenanceSHA256) {
            request.expectedProvenanceSHA256 = stage.state.markerSHA256;
        }
        c.change(request, evidence);
        EXPECT_EQ(installOutcome([&] {
                      request.helperRequestData(transactionA, 4242, fileUrl("/Applications/Quorvane.app"), evidence);
                  }),
                  c.expected)
            << c.name;
    }
}

// The running application's evidence, gathered by the system builder.
class EvidenceTest : public ::testing::Test {
protected:
    SystemMacInstallRequestEvidenceBuilder builder(SystemMacInstallRequestEvidenceBuilder::SecureRandom random =
                                                       SystemMacInstallRequestEvidenceBuilder::systemSecureRandom()) const
    {
        return SystemMacInstallRequestEvidenceBuilder(host.processes, host.codeSigning(), std::move(random),
                                                      [](const QString &) { return true; });
    }

    MacInstallTarget target() const { return {4242, fileUrl(host.path())}; }

    HostBundle host;
};

TEST_F(EvidenceTest, evidenceOfTheRunningApplication)
{
    QList<std::pair<QString, QString>> info = host.standardInfo();
    info[3] = {"CFBundleVersion", xmlString("0042")};
    host.build(info);
    const MacInstallRequestEvidence evidence = builder().build(target());
    const QString executable = shared::sha256DigestText("running version");
    EXPECT_EQ(evidence.policyID, "com.quorvane.install-policy");
    EXPECT_EQ(evidence.packageID, "com.quorvane.app");
    EXPECT_EQ(evidence.processStartIdentity, "macos:1700000000:123456");
    EXPECT_EQ(evidence.executableSHA256, executable);
    EXPECT_EQ(evidence.signerIdentity, designated);
    EXPECT_EQ(evidence.targetClass, "applicationBundle");
    EXPECT_EQ(evidence.executableRelativePath, "Contents/MacOS/quorvane");
    EXPECT_EQ(evidence.currentVersion, "2.0.0");
    EXPECT_EQ(evidence.currentBuildNumber, 42);
    EXPECT_EQ(evidence.currentPackageIdentitySHA256,
              shared::sha256DigestText("com.quorvane.app\n2.0.0\n42\n" + executable.toLatin1()));
    EXPECT_EQ(evidence.targetIdentityProofSHA256, executable);
    EXPECT_EQ(evidence.requestNonce.size(), 43);
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(evidence.requestNonce).hasMatch());
    EXPECT_NE(builder().build(target()).requestNonce, evidence.requestNonce);
}

TEST_F(EvidenceTest, hostMetadataRules)
{
    struct Case {
        const char *name;
        std::function<void(QList<std::pair<QString, QString>> &)> edit;
        QString expected;
    };
    const auto set = [](const char *key, QString value) {
        return [key, value](QList<std::pair<QString, QString>> &info) {
            for (auto &entry : info) {
                if (entry.first == key) {
                    entry.second = value;
                }
            }
        };
    };
    const auto remove = [](const char *key) {
        return [key](QList<std::pair<QString, QString>> &info) {
            info.removeIf([key](const auto &entry) { return entry.first == key; });
        };
    };
    const QList<Case> cases{
        {"no policy id", remove("UpdroverInstallPolicyID"), "hostMetadataInvalid"},
        {"policy id not text", set("UpdroverInstallPolicyID", "<integer>7</integer>"), "hostMetadataInvalid"},
        {"no identifier", remove("CFBundleIdentifier"), "hostMetadataInvalid"},
        {"executable ..", set("CFBundleExecutable", xmlString("..")), "hostMetadataInvalid"},
        {"executable .", set("CFBundleExecutable", xmlString(".")), "hostMetadataInvalid"},
        {"executable with /", set("CFBundleExecutable", xmlString("MacOS/quorvane")), "hostMetadataInvalid"},
        {"executable empty", set("CFBundleExecutable", xmlString("")), "hostMetadataInvalid"},
        {"version empty", set("CFBundleShortVersionString", xmlString("")), "hostMetadataInvalid"},
        {"build 0042", set("CFBundleVersion", xmlString("0042")), "ok"},
        {"build +7", set("CFBundleVersion", xmlString("+7")), "ok"},
        {"build 0", set("CFBundleVersion", xmlString("0")), "ok"},
        {"build at the 64-bit limit", set("CFBundleVersion", xmlString("9223372036854775807")), "ok"},
        {"build beyond the 64-bit limit", set("CFBundleVersion", xmlString("9223372036854775808")), "hostMetadataInvalid"},
        {"build 1.2", set("CFBundleVersion", xmlString("1.2")), "hostMetadataInvalid"},
        {"build -3", set("CFBundleVersion", xmlString("-3")), "hostMetadataInvalid"},
        {"build empty", set("CFBundleVersion", xmlString("")), "hostMetadataInvalid"},
        {"build a sign alone", set("CFBundleVersion", xmlString("+")), "hostMetadataInvalid"},
        {"build with a space", set("CFBundleVersion", xmlString(" 7")), "hostMetadataInvalid"},
        {"build in other digits", set("CFBundleVersion", xmlString(QString::fromUtf8("\u0664\u0662"))),
         "hostMetadataInvalid"},
        {"build as an integer", set("CFBundleVersion", "<integer>7</integer>"), "hostMetadataInvalid"},
    };
    for (const Case &c : cases) {
        QList<std::pair<QString, QString>> info = host.standardInfo();
        c.edit(info);
        host.build(info);
        EXPECT_EQ(installOutcome([&] { builder().build(target()); }), c.expected) << c.name;
    }

    host.build(host.standardInfo());
    EXPECT_EQ(installOutcome([&] { builder().build({4243, fileUrl(host.path())}); }), "hostMetadataInvalid");
    EXPECT_EQ(installOutcome([&] { builder().build({4242, fileUrl(host.dir.path() + "/Missing.app")}); }),
              "hostMetadataInvalid");
    host.writeInfo({});
    EXPECT_EQ(installOutcome([&] { builder().build(target()); }), "hostMetadataInvalid");
    sf::writeFile(host.path() + "/Contents/Info.plist", "not a property list");
    EXPECT_EQ(installOutcome([&] { builder().build(target()); }), "hostMetadataInvalid");
}

TEST_F(EvidenceTest, identitySignatureAndNonceFailures)
{
    host.build(host.standardInfo());
    EXPECT_EQ(installOutcome([&] { builder().build(target()); }), "ok");

    host.processes->setProcess(4242, {std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(installOutcome([&] { builder().build(target()); }), "Caller process identity is unavailable.");
    host.processes->setProcess(4242, {platform::ProcessStartTime{1700000000, 123456}, std::nullopt, std::nullopt});

    EXPECT_EQ(installOutcome([&] { builder([](qsizetype) { return std::nullopt; }).build(target()); }),
              "Secure request nonce generation failed.");
    EXPECT_EQ(installOutcome([&] { builder([](qsizetype) { return QByteArray(31, 'n'); }).build(target()); }),
              "Secure request nonce generation failed.");

    QFile::remove(host.path() + "/Contents/_CodeSignature/signature.json");
    EXPECT_EQ(installOutcome([&] { builder().build(target()); }), "Caller code signature is invalid.");
    host.signApp();
    sf::writeFile(host.path() + "/Contents/MacOS/quorvane", "patched version");
    EXPECT_EQ(installOutcome([&] { builder().build(target()); }), "Caller code signature is invalid.");
    QFile::remove(host.path() + "/Contents/MacOS/quorvane");
    EXPECT_EQ(installOutcome([&] { builder().build(target()); }), "os");
}

// A signature the system vouches for but whose requirement it cannot render.
class RequirementlessCodeSigning final : public platform::CodeSigning {
public:
    platform::CodeSigningStatus checkStaticCode(const QString &, const platform::CodeRequirement *) const override
    {
        return platform::CodeSigningStatus::success;
    }
    platform::CodeSigningResult<platform::CodeSigningInformation> signingInformation(const QString &) const override
    {
        return platform::CodeSigningResult<platform::CodeSigningInformation>::failure(
            platform::CodeSigningStatus::signatureInvalid);
    }
    platform::CodeSigningResult<QString> guestCodePath(std::int32_t) const override
    {
        return platform::CodeSigningResult<QString>::failure(platform::CodeSigningStatus::processUnavailable);
    }
};

TEST_F(EvidenceTest, designatedRequirementUnavailable)
{
    host.build(host.standardInfo());
    const SystemMacInstallRequestEvidenceBuilder requirementless(host.processes, std::make_shared<RequirementlessCodeSigning>());
    EXPECT_EQ(installOutcome([&] { requirementless.build(target()); }), "Caller designated requirement is unavailable.");
}

TEST(EvidenceTargetClassTest, onlyDirectlyInAnUnwritableApplicationsFolder)
{
    const auto writable = [](const QString &) { return true; };
    const auto readOnly = [](const QString &) { return false; };
    struct Case {
        const char *bundle;
        bool canWrite;
        const char *expected;
    };
    for (const Case &c : QList<Case>{{"/Applications/Quorvane.app", false, "protectedApplication"},
                                     {"/Applications/./Quorvane.app/", false, "protectedApplication"},
                                     {"/Applications/Quorvane.app", true, "applicationBundle"},
                                     {"/Applications/Utilities/Quorvane.app", false, "applicationBundle"},
                                     {"/Users/someone/Applications/Quorvane.app", false, "applicationBundle"},
                                     {"/applications/Quorvane.app", false, "applicationBundle"}}) {
        EXPECT_EQ(SystemMacInstallRequestEvidenceBuilder::targetClass(c.bundle, c.canWrite ? writable : readOnly),
                  c.expected)
            << c.bundle;
    }
}

// Two requests for the same stage and bundle differ only in their nonce and transaction.
TEST_F(EvidenceTest, successiveDocumentsDifferOnlyInNonceAndTransaction)
{
    host.build(host.standardInfo());
    InstallStage stage("zip");
    stage.build();
    const MacInstallRequest request(stage.verify());
    const MacInstallRequestEvidence first = builder().build(target());
    const MacInstallRequestEvidence second = builder().build(target());
    ASSERT_NE(first.requestNonce, second.requestNonce);
    const QByteArray a = request.helperRequestData(transactionA, 4242, fileUrl(host.path()), first);
    const QByteArray b = request.helperRequestData(transactionB, 4242, fileUrl(host.path()), second);
    EXPECT_NE(a, b);
    EXPECT_EQ(QByteArray(b).replace(second.requestNonce.toLatin1(), first.requestNonce.toLatin1())
                  .replace(transactionB.toLatin1(), transactionA.toLatin1()),
              a);
}

TEST(MacInstallRequestSHA256Test, lowerCaseHex)
{
    EXPECT_EQ(macInstallRequestSHA256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(macInstallRequestSHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace qv::updroverkit

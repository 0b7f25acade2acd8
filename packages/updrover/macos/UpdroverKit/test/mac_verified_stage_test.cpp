#include "packages/updrover/macos/UpdroverKit/mac_install_request.h"
#include "packages/updrover/macos/UpdroverKit/mac_verified_stage.h"
#include "packages/updrover/macos/UpdroverKit/test/install_kit_fixture.h"

#include <gtest/gtest.h>

#include <QFile>

#include <sys/stat.h>

namespace qv::updroverkit {
namespace {

using namespace test;

using Arrange = std::function<void(InstallStage &)>;
using Call = std::function<MacVerifiedStage(InstallStage &)>;

struct FailureCase {
    const char *name;
    const char *kind;
    Arrange before;
    Arrange after;
    Call call;
    QString expected;
};

const Arrange nothing = [](InstallStage &) {};
const Call verifyStage = [](InstallStage &stage) { return stage.verify(); };

Arrange setMember(const char *pointer, const Json &value)
{
    return [pointer, value](InstallStage &stage) { stage.manifest[Json::json_pointer(pointer)] = value; };
}

Arrange eraseMember(const char *object, const char *key)
{
    return [object, key](InstallStage &stage) { stage.manifest[Json::json_pointer(object)].erase(key); };
}

// Replaces the manifest file by `bytes` and seals the marker over it.
Arrange manifestFile(const QByteArray &bytes)
{
    return [bytes](InstallStage &stage) { stage.manifestBytes = bytes; };
}

const QString identityRequired = "Trusted release identity is required.";
const QString notOwned = "Staged update is not owned by its stage root.";
const QString manifestUnsafe = "Signed release manifest is missing or unsafe.";
const QString manifestInvalid = "Signed release manifest is invalid.";
const QString verificationFailed = "Signed release manifest verification failed.";
const QString bindingFailed = "Signed package, artifact, and stage binding failed.";
const QString artifactUnsafe = "The retained staged artifact is missing or unsafe.";
const QString artifactMismatch = "The retained staged artifact does not match the signed descriptor.";
const QString bundleChanged = "Staged application package identity changed.";
const QString pkgPolicyInvalid = "Signed PKG installation policy is invalid.";

// Every refusal, by the step that makes it. Each stage is checked to be left exactly
// as it was.
const QList<FailureCase> &failureCases()
{
    static const QList<FailureCase> cases{
        // 1. The trusted identity.
        {"blank package id", "zip", nothing, nothing,
         [](InstallStage &s) { return MacVerifiedStage::loadAndVerify(fileUrl(s.appPath()), fileUrl(s.root), " \n\t ", s.trustedKeys()); },
         identityRequired},
        {"no trusted key", "zip", nothing, nothing,
         [](InstallStage &s) { return MacVerifiedStage::loadAndVerify(fileUrl(s.appPath()), fileUrl(s.root), s.packageId, {}); },
         identityRequired},
        // 2. Ownership.
        {"staged path two levels down", "zip", nothing, nothing,
         [](InstallStage &s) {
             return MacVerifiedStage::loadAndVerify(fileUrl(s.appPath() + "/Contents"), fileUrl(s.root), s.packageId, s.trustedKeys());
         },
         notOwned},
        {"staged path beside the stage", "zip", nothing, nothing,
         [](InstallStage &s) {
             return MacVerifiedStage::loadAndVerify(fileUrl(s.dir.path() + "/Quorvane.app"), fileUrl(s.root), s.packageId, s.trustedKeys());
         },
         notOwned},
        {"staged path leaving through ..", "zip", nothing, nothing,
         [](InstallStage &s) {
             return MacVerifiedStage::loadAndVerify(fileUrl(s.root + "/../other/Quorvane.app"), fileUrl(s.root), s.packageId, s.trustedKeys());
         },
         notOwned},
        {"not a file URL", "zip", nothing, nothing,
         [](InstallStage &s) {
             return MacVerifiedStage::loadAndVerify(QUrl("https://example.test/Quorvane.app"), fileUrl(s.root), s.packageId, s.trustedKeys());
         },
         notOwned},
        // 3. The manifest file.
        {"manifest missing", "zip", nothing, [](InstallStage &s) { QFile::remove(s.manifestPath()); }, verifyStage, "os"},
        {"manifest empty", "zip", manifestFile(""), nothing, verifyStage, manifestUnsafe},
        {"manifest one byte over the limit", "zip", manifestFile(QByteArray(4194305, ' ')), nothing, verifyStage, manifestUnsafe},
        {"manifest a link to a valid one", "zip",
         [](InstallStage &s) {
             s.build();
             sf::writeFile(s.dir.path() + "/elsewhere.json", sf::readFile(s.manifestPath()));
             QFile::remove(s.manifestPath());
             sf::makeLink(s.manifestPath(), QFile::encodeName(s.dir.path() + "/elsewhere.json"));
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
         },
         nothing, verifyStage, manifestUnsafe},
        {"manifest a directory", "zip",
         [](InstallStage &s) {
             s.build();
             QFile::remove(s.manifestPath());
             sf::makeDirectory(s.manifestPath());
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
         },
         nothing, verifyStage, manifestUnsafe},
        // 4. JSON.
        {"manifest not JSON", "zip", manifestFile("{\"schemaVersion\": 3,"), nothing, verifyStage, "json"},
        {"manifest a lone string", "zip", manifestFile("\"manifest\""), nothing, verifyStage, "json"},
        // 5. The fields, in order.
        {"manifest a list", "zip", manifestFile("[]"), nothing, verifyStage, manifestInvalid},
        {"schemaVersion 3.0", "zip", setMember("/schemaVersion", 3.0), nothing, verifyStage, manifestInvalid},
        {"schemaVersion \"3\"", "zip", setMember("/schemaVersion", "3"), nothing, verifyStage, manifestInvalid},
        {"schemaVersion true", "zip", setMember("/schemaVersion", true), nothing, verifyStage, manifestInvalid},
        {"schemaVersion 2", "zip", setMember("/schemaVersion", 2), nothing, verifyStage, manifestInvalid},
        {"schemaVersion missing", "zip", eraseMember("", "schemaVersion"), nothing, verifyStage, manifestInvalid},
        {"platform ios", "zip", setMember("/platform", "ios"), nothing, verifyStage, manifestInvalid},
        {"another package", "zip", setMember("/packageId", "com.quorvane.other"), nothing, verifyStage, manifestInvalid},
        {"package in other case", "zip", setMember("/packageId", "com.quorvane.App"), nothing, verifyStage, manifestInvalid},
        {"artifact a string", "zip", setMember("/artifact", "Quorvane.zip"), nothing, verifyStage, manifestInvalid},
        {"kind innoInstaller", "zip", setMember("/artifact/kind", "innoInstaller"), nothing, verifyStage, manifestInvalid},
        {"sha256 in capitals", "zip",
         [](InstallStage &s) {
             s.fillArtifactIdentity = false;
             s.manifest["artifact"]["sha256"] = shared::sha256DigestText(s.artifact).toUpper().toStdString();
             s.manifest["artifact"]["length"] = s.artifact.size();
             s.markerArtifactSHA256 = shared::sha256DigestText(s.artifact);
         },
         nothing, verifyStage, manifestInvalid},
        {"length 0", "zip",
         [](InstallStage &s) {
             s.fillArtifactIdentity = false;
             s.manifest["artifact"]["sha256"] = shared::sha256DigestText(s.artifact).toStdString();
             s.manifest["artifact"]["length"] = 0;
         },
         nothing, verifyStage, manifestInvalid},
        {"length beyond 64 bits", "zip",
         [](InstallStage &s) {
             s.fillArtifactIdentity = false;
             s.manifest["artifact"]["sha256"] = shared::sha256DigestText(s.artifact).toStdString();
             s.manifest["artifact"]["length"] = std::uint64_t(1) << 63;
         },
         nothing, verifyStage, manifestInvalid},
        {"signature with a fourth key", "zip", setMember("/signature/comment", "x"), nothing, verifyStage, manifestInvalid},
        {"signature without its algorithm", "zip", eraseMember("/signature", "algorithm"), nothing, verifyStage, manifestInvalid},
        {"algorithm Ed25519", "zip", setMember("/signature/algorithm", "Ed25519"), nothing, verifyStage, manifestInvalid},
        {"empty key id", "zip", [](InstallStage &s) { s.manifest["signature"]["publicKeyId"] = ""; s.keyId = ""; }, nothing,
         verifyStage, manifestInvalid},
        {"untrusted key id", "zip", setMember("/signature/publicKeyId", "release-root-2"), nothing, verifyStage, manifestInvalid},
        {"trusted key of 31 bytes", "zip", [](InstallStage &s) { s.trustedKey = s.signingKey.publicKey.left(31); }, nothing,
         verifyStage, manifestInvalid},
        {"signature not base64", "zip", nothing,
         [](InstallStage &s) {
             Json changed = s.written;
             changed["signature"]["value"] = "not base64!";
             sf::writeFile(s.manifestPath(), QByteArray::fromStdString(changed.dump(2)));
             s.written = changed;
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
             s.seal();
         },
         verifyStage, manifestInvalid},
        {"signature with a line break", "zip", nothing,
         [](InstallStage &s) {
             Json changed = s.written;
             std::string value = changed["signature"]["value"].get<std::string>();
             value.insert(40, "\n");
             changed["signature"]["value"] = value;
             sf::writeFile(s.manifestPath(), QByteArray::fromStdString(changed.dump(2)));
             s.written = changed;
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
             s.seal();
         },
         verifyStage, manifestInvalid},
        {"signature of 63 bytes", "zip", nothing,
         [](InstallStage &s) {
             Json changed = s.written;
             changed["signature"]["value"] = QByteArray(63, 's').toBase64().toStdString();
             sf::writeFile(s.manifestPath(), QByteArray::fromStdString(changed.dump(2)));
             s.written = changed;
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
             s.seal();
         },
         verifyStage, manifestInvalid},
        // 7. The signature itself.
        {"signed by another key under the trusted id", "zip",
         [](InstallStage &s) { s.trustedKey = updrover::test::TestSigningKey::generate().publicKey; }, nothing, verifyStage,
         verificationFailed},
        {"manifest changed after signing", "zip", nothing,
         [](InstallStage &s) {
             Json changed = s.written;
             changed["version"] = "9.9.9";
             sf::writeFile(s.manifestPath(), QByteArray::fromStdString(changed.dump(2)));
             s.written = changed;
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
             s.seal();
         },
         verifyStage, verificationFailed},
        // 8. The marker (its own messages pass through).
        {"marker missing", "zip", nothing, [](InstallStage &s) { QFile::remove(s.root + "/.updrover_stage_provenance.json"); },
         verifyStage, "os"},
        {"a file added after sealing", "zip", nothing,
         [](InstallStage &s) { sf::writeFile(s.appPath() + "/Contents/MacOS/plugin", "late"); }, verifyStage,
         "provenance: Staged update inventory changed."},
        {"a file changed after sealing", "zip", nothing,
         [](InstallStage &s) { sf::writeFile(s.appPath() + "/Contents/MacOS/quorvane", "tampered"); }, verifyStage,
         "provenance: Staged update inventory changed."},
        {"marker not canonical", "zip", nothing,
         [](InstallStage &s) {
             const QString marker = s.root + "/.updrover_stage_provenance.json";
             sf::writeFile(marker, sf::readFile(marker) + "\n");
         },
         verifyStage, "provenance: Stage provenance marker is not canonical."},
        // 9. The bindings.
        {"marker for another package", "zip", [](InstallStage &s) { s.markerPackageId = "com.quorvane.other"; }, nothing,
         verifyStage, bindingFailed},
        {"marker for another artifact", "zip", [](InstallStage &s) { s.markerArtifactSHA256 = sf::digestA; }, nothing,
         verifyStage, bindingFailed},
        {"marker for another descriptor", "zip", [](InstallStage &s) { s.markerDescriptorSHA256 = sf::digestB; }, nothing,
         verifyStage, bindingFailed},
        // 10. The retained artifact's place.
        {"artifact missing", "zip", nothing,
         [](InstallStage &s) {
             QFile::remove(s.root + "/.updrover_artifact.zip");
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
             s.seal();
         },
         verifyStage, "os"},
        {"artifact a link", "dmg", nothing,
         [](InstallStage &s) {
             sf::writeFile(s.root + "/Quorvane.app/artifact-copy", sf::readFile(s.root + "/artifact.dmg"));
             QFile::remove(s.root + "/artifact.dmg");
             sf::makeLink(s.root + "/artifact.dmg", "Quorvane.app/artifact-copy");
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
             s.seal();
         },
         verifyStage, artifactUnsafe},
        {"artifact a directory", "pkgInstaller", nothing,
         [](InstallStage &s) {
             QFile::remove(s.root + "/installer.pkg");
             sf::makeDirectory(s.root + "/installer.pkg");
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
             s.seal();
         },
         verifyStage, artifactUnsafe},
        // 11. Its length and digest.
        {"artifact one byte longer", "zip", [](InstallStage &s) { s.artifactOnDisk = s.artifact + "!"; }, nothing,
         verifyStage, artifactMismatch},
        {"artifact of the signed length, other bytes", "zip",
         [](InstallStage &s) { s.artifactOnDisk = QByteArray(s.artifact.size(), 'x'); }, nothing, verifyStage,
         artifactMismatch},
        // 12. What is installed.
        {"zip staged at the stage root", "zip", nothing, nothing,
         [](InstallStage &s) {
             return MacVerifiedStage::loadAndVerify(fileUrl(s.root), fileUrl(s.root), s.packageId, s.trustedKeys());
         },
         bundleChanged},
        {"bundle of another identifier", "zip", [](InstallStage &s) { s.bundleIdentifier = "com.quorvane.other"; }, nothing,
         verifyStage, bundleChanged},
        {"bundle identifier in other case", "dmg", [](InstallStage &s) { s.bundleIdentifier = "com.Quorvane.app"; }, nothing,
         verifyStage, bundleChanged},
        {"bundle without Info.plist", "zip", nothing,
         [](InstallStage &s) {
             QFile::remove(s.appPath() + "/Contents/Info.plist");
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
             s.seal();
         },
         verifyStage, bundleChanged},
        {"staged path without the app extension", "zip", nothing,
         [](InstallStage &s) {
             QDir().rename(s.appPath(), s.root + "/Quorvane.bundle");
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
             s.seal();
         },
         [](InstallStage &s) {
             return MacVerifiedStage::loadAndVerify(fileUrl(s.root + "/Quorvane.bundle"), fileUrl(s.root), s.packageId, s.trustedKeys());
         },
         bundleChanged},
        {"staged path a link to the bundle", "zip", nothing,
         [](InstallStage &s) {
             sf::makeLink(s.root + "/Alias.app", "Quorvane.app");
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
             s.seal();
         },
         [](InstallStage &s) {
             return MacVerifiedStage::loadAndVerify(fileUrl(s.root + "/Alias.app"), fileUrl(s.root), s.packageId, s.trustedKeys());
         },
         bundleChanged},
        {"staged path a file named .app", "zip", nothing,
         [](InstallStage &s) {
             sf::writeFile(s.root + "/Plain.app", "not a bundle");
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
             s.seal();
         },
         [](InstallStage &s) {
             return MacVerifiedStage::loadAndVerify(fileUrl(s.root + "/Plain.app"), fileUrl(s.root), s.packageId, s.trustedKeys());
         },
         bundleChanged},
        {"staged path missing", "zip", nothing, nothing,
         [](InstallStage &s) {
             return MacVerifiedStage::loadAndVerify(fileUrl(s.root + "/Missing.app"), fileUrl(s.root), s.packageId, s.trustedKeys());
         },
         "os"},
        {"PKG staged path inside the stage", "pkgInstaller",
         [](InstallStage &s) { sf::makeDirectory(s.root + "/Payload"); }, nothing,
         [](InstallStage &s) {
             return MacVerifiedStage::loadAndVerify(fileUrl(s.root + "/Payload"), fileUrl(s.root), s.packageId, s.trustedKeys());
         },
         pkgPolicyInvalid},
        {"PKG relaunching after install", "pkgInstaller", setMember("/install/macosPkg/relaunchAfterInstall", true), nothing,
         verifyStage, pkgPolicyInvalid},
        {"PKG without the relaunch flag", "pkgInstaller", eraseMember("/install/macosPkg", "relaunchAfterInstall"), nothing,
         verifyStage, pkgPolicyInvalid},
        {"PKG relaunch flag as 0", "pkgInstaller", setMember("/install/macosPkg/relaunchAfterInstall", 0), nothing,
         verifyStage, pkgPolicyInvalid},
        {"PKG with two receipts", "pkgInstaller",
         setMember("/install/macosPkg/expectedPackageIds", Json::array({"com.quorvane.pkg", "com.quorvane.extra"})), nothing,
         verifyStage, pkgPolicyInvalid},
        {"PKG with a blank receipt", "pkgInstaller", setMember("/install/macosPkg/expectedPackageIds", Json::array({" \n"})),
         nothing, verifyStage, pkgPolicyInvalid},
        {"PKG with no receipt", "pkgInstaller", setMember("/install/macosPkg/expectedPackageIds", Json::array()), nothing,
         verifyStage, pkgPolicyInvalid},
        {"PKG of another strategy", "pkgInstaller", setMember("/install/strategy", "directoryReplace"), nothing, verifyStage,
         pkgPolicyInvalid},
        {"PKG without install", "pkgInstaller", eraseMember("", "install"), nothing, verifyStage, pkgPolicyInvalid},
        {"PKG with macosPkg a list", "pkgInstaller", setMember("/install/macosPkg", Json::array()), nothing, verifyStage,
         pkgPolicyInvalid},
    };
    return cases;
}

TEST(MacVerifiedStageTest, refusalsByStepLeaveTheStageAsItWas)
{
    for (const FailureCase &c : failureCases()) {
        InstallStage stage(QString::fromLatin1(c.kind));
        c.before(stage);
        if (!stage.built) {
            stage.build();
        }
        c.after(stage);
        const QMap<QString, QString> before = treeSnapshot(stage.dir.path());
        EXPECT_EQ(installOutcome([&] { c.call(stage); }), c.expected) << c.name;
        EXPECT_EQ(treeSnapshot(stage.dir.path()), before) << c.name;
    }
}

TEST(MacVerifiedStageTest, verifiedStagesOfEachKind)
{
    for (const char *kind : {"zip", "dmg", "pkgInstaller"}) {
        InstallStage stage(QString::fromLatin1(kind));
        stage.build();
        const QMap<QString, QString> before = treeSnapshot(stage.dir.path());
        const MacVerifiedStage verified = stage.verify();
        EXPECT_EQ(treeSnapshot(stage.dir.path()), before) << kind;

        EXPECT_EQ(verified.stageRoot, fileUrl(stage.root)) << kind;
        EXPECT_EQ(verified.stagedPath, fileUrl(stage.stagedPath())) << kind;
        EXPECT_EQ(verified.artifactKind, kind);
        EXPECT_EQ(verified.provenance.markerSHA256, stage.state.markerSHA256) << kind;
        EXPECT_EQ(verified.provenance.marker, stage.state.marker) << kind;
        EXPECT_EQ(verified.expectedPackageIDs,
                  QString(kind) == "pkgInstaller" ? QStringList{"com.quorvane.pkg"} : QStringList{})
            << kind;
    }
}

TEST(MacVerifiedStageTest, inputsThatStillVerify)
{
    struct Case {
        const char *name;
        const char *kind;
        Arrange arrange;
        Call call;
    };
    const QList<Case> cases{
        {"expected package id with surrounding white space", "zip", nothing,
         [](InstallStage &s) { return s.verify(" \tcom.quorvane.app\n"); }},
        {"staged path written with . and //", "zip", nothing,
         [](InstallStage &s) {
             return MacVerifiedStage::loadAndVerify(fileUrl(s.root + "/./Quorvane.app//"), fileUrl(s.root + "/"), s.packageId,
                                                    s.trustedKeys());
         }},
        {"bundle extension in capitals", "zip",
         [](InstallStage &s) {
             s.build();
             QDir().rename(s.appPath(), s.root + "/Quorvane.APP");
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
             s.seal();
         },
         [](InstallStage &s) {
             return MacVerifiedStage::loadAndVerify(fileUrl(s.root + "/Quorvane.APP"), fileUrl(s.root), s.packageId,
                                                    s.trustedKeys());
         }},
        {"manifest compact with its keys in another order", "zip",
         [](InstallStage &s) {
             s.build();
             Json reordered = Json::object();
             for (auto it = s.written.items().begin(); it != s.written.items().end(); ++it) {
                 reordered[it.key()] = it.value();
             }
             std::string text = reordered.dump();
             sf::writeFile(s.manifestPath(), QByteArray::fromStdString(text));
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
             s.seal();
         },
         verifyStage},
        {"manifest of exactly 4,194,304 bytes", "zip",
         [](InstallStage &s) {
             s.build();
             QByteArray text = QByteArray::fromStdString(s.written.dump(4));
             text += QByteArray(4194304 - text.size(), ' ');
             sf::writeFile(s.manifestPath(), text);
             QFile::remove(s.root + "/.updrover_stage_provenance.json");
             s.seal();
         },
         verifyStage},
        {"a trusted key besides the signing one", "zip", nothing,
         [](InstallStage &s) {
             TrustedReleasePublicKeys keys = s.trustedKeys();
             keys.insert("release-root-0", updrover::test::TestSigningKey::generate().publicKey);
             return MacVerifiedStage::loadAndVerify(fileUrl(s.appPath()), fileUrl(s.root), s.packageId, keys);
         }},
        {"PKG receipt kept as written", "pkgInstaller",
         setMember("/install/macosPkg/expectedPackageIds", Json::array({" com.quorvane.pkg "})), verifyStage},
    };
    for (const Case &c : cases) {
        InstallStage stage(QString::fromLatin1(c.kind));
        c.arrange(stage);
        if (!stage.built) {
            stage.build();
        }
        EXPECT_EQ(installOutcome([&] { c.call(stage); }), "ok") << c.name;
    }
    InstallStage pkg("pkgInstaller");
    pkg.manifest["install"]["macosPkg"]["expectedPackageIds"] = Json::array({" com.quorvane.pkg "});
    pkg.build();
    EXPECT_EQ(pkg.verify().expectedPackageIDs, QStringList{" com.quorvane.pkg "});
}

TEST(MacVerifiedStageTest, requestFromAVerifiedStage)
{
    InstallStage stage("pkgInstaller");
    stage.build();
    const MacVerifiedStage verified = stage.verify();
    const MacInstallRequest request(verified);
    EXPECT_EQ(request, (MacInstallRequest{stage.root, stage.root, stage.state.markerSHA256, "pkgInstaller",
                                          stage.artifactSHA256(), {"com.quorvane.pkg"}, stage.state.marker.entries}));
}

TEST(MacInstallCanonicalJsonTest, canonicalBytesAndExactIntegers)
{
    const Json value = Json::parse(R"({"b":[1,{"y":"a/b","x":"\u00e9"}],"a":-7})");
    EXPECT_EQ(macInstallCanonicalJSON(value), QByteArray("{\"a\":-7,\"b\":[1,{\"x\":\"\xC3\xA9\",\"y\":\"a/b\"}]}"));
    Json broken = Json::object();
    broken["text"] = std::string("\xED\xA0\x80");
    EXPECT_EQ(installOutcome([&] { macInstallCanonicalJSON(broken); }), "Canonical JSON is not UTF-8.");

    struct Case {
        const char *json;
        std::optional<std::int64_t> expected;
    };
    for (const Case &c : QList<Case>{{"3", 3},
                                     {"-3", -3},
                                     {"0", 0},
                                     {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                                     {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                                     {"9223372036854775808", std::nullopt},
                                     {"3.0", std::nullopt},
                                     {"3e0", std::nullopt},
                                     {"true", std::nullopt},
                                     {"\"3\"", std::nullopt},
                                     {"null", std::nullopt}}) {
        const Json parsed = shared::readJsonDocument(QByteArray(c.json));
        EXPECT_EQ(exactInt64(&parsed), c.expected) << c.json;
    }
    EXPECT_EQ(exactInt64(nullptr), std::nullopt);
}

TEST(MacInstallRequestFileIdentityTest, lengthAndDigestOfAFileInChunks)
{
    QTemporaryDir dir;
    const QByteArray content = QByteArray("0123456789abcdef").repeated(65536 / 16 * 3 + 1);
    sf::writeFile(dir.filePath("artifact"), content);
    EXPECT_EQ(macInstallRequestFileIdentity(fileUrl(dir.filePath("artifact"))),
              (MacInstallRequestFileIdentity{content.size(), shared::sha256DigestText(content)}));
    sf::writeFile(dir.filePath("empty"), "");
    EXPECT_EQ(macInstallRequestFileIdentity(fileUrl(dir.filePath("empty"))),
              (MacInstallRequestFileIdentity{0, shared::sha256DigestText("")}));
    sf::makeLink(dir.filePath("link"), "artifact");
    EXPECT_EQ(installOutcome([&] { macInstallRequestFileIdentity(fileUrl(dir.filePath("link"))); }), "os");
    EXPECT_EQ(installOutcome([&] { macInstallRequestFileIdentity(fileUrl(dir.filePath("missing"))); }), "os");
    // A pipe or a folder in the artifact's place is refused at once, never waited on.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("pipe")).constData(), 0600), 0);
    EXPECT_EQ(installOutcome([&] { macInstallRequestFileIdentity(fileUrl(dir.filePath("pipe"))); }), artifactUnsafe);
    EXPECT_EQ(installOutcome([&] { macInstallRequestFileIdentity(fileUrl(dir.path())); }), artifactUnsafe);
}

} // namespace
} // namespace qv::updroverkit

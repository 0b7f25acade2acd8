#include "packages/updrover/macos/UpdroverKit/mac_artifact_stager.h"
#include "packages/updrover/macos/UpdroverKit/property_list.h"
#include "packages/updrover/macos/UpdroverKit/runtime_file_error.h"
#include "packages/updrover/macos/UpdroverKit/test/runtime_failure.h"
#include "packages/updrover/macos/UpdroverKit/test/scripted_mac_tool_runner.h"
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/shared/test/stage_fixture.h"
#include "packages/updrover/shared/test/zip_fixture_builder.h"
#include "runtime/core/json.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QSet>
#include <QTemporaryDir>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace qv::updroverkit {
namespace {

namespace sf = updrover::stagefixture;
namespace zf = updrover::zipfixture;
using Call = test::ScriptedMacToolRunner::Call;

const QString package = QStringLiteral("com.quorvane.app");
const QString team = QStringLiteral("TEAM123456");
const RuntimeArchiveLimits limits{1000, 1 << 20, 1 << 20};

Json descriptorJson(const QString &kind)
{
    Json json{{"schemaVersion", 3},
              {"packageId", package.toStdString()},
              {"appName", "Quorvane.app"},
              {"version", "1.5.0"},
              {"buildNumber", 150},
              {"platform", "macos"},
              {"channel", "stable"},
              {"artifact",
               {{"kind", kind.toStdString()},
                {"url", "https://feed.test/1.5.0/Quorvane"},
                {"sha256", sf::digestA.toStdString()},
                {"length", 1024}}},
              {"install", {{"strategy", "wholeBundleReplace"}}},
              {"minimumUpdaterVersion", "3.2.0"},
              {"generatedAt", "2025-05-01T10:00:00Z"}};
    if (kind == u"dmg") {
        json["install"]["macosDmg"] = {{"appBundleName", "Quorvane.app"}};
    }
    if (kind == u"pkgInstaller") {
        json["install"] = {{"strategy", "pkgInstaller"},
                           {"macosPkg", {{"expectedPackageIds", {"com.quorvane.pkg", "com.quorvane.helper"}}}}};
    }
    return json;
}

ReleaseDescriptor descriptorOf(const Json &json) { return ReleaseDescriptor(QByteArray::fromStdString(json.dump())); }

QString attachOutput(const QStringList &mountPoints)
{
    QString entities;
    for (const QString &point : mountPoints) {
        entities += "<dict><key>dev-entry</key><string>/dev/disk4s1</string>"
                    "<key>mount-point</key><string>" + point + "</string></dict>";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>system-entities</key><array>"
           "<dict><key>content-hint</key><string>GUID_partition_scheme</string><key>dev-entry</key><string>/dev/disk4</string></dict>"
           + entities + "</array></dict></plist>\n";
}

// Copies a tree as ditto does, links kept as links.
void copyTree(const QString &from, const QString &to)
{
    sf::makeDirectory(to);
    QDirIterator items(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    while (items.hasNext()) {
        const QString path = items.next();
        const QString target = to + u'/' + QDir(from).relativeFilePath(path);
        const QFileInfo info(path);
        if (info.isSymLink()) {
            char text[4096] = {};
            const ssize_t length = ::readlink(QFile::encodeName(path).constData(), text, sizeof text - 1);
            sf::makeLink(target, QByteArray(text, std::max<ssize_t>(length, 0)));
        } else if (info.isDir()) {
            sf::makeDirectory(target);
        } else {
            sf::writeFile(target, sf::readFile(path));
        }
    }
}

QString failureOf(const std::function<void()> &call)
{
    try {
        return test::runtimeFailure(call);
    } catch (const StageProvenanceError &error) {
        return QStringLiteral("provenance: ") + error.message();
    } catch (const XmlReadError &) {
        return QStringLiteral("xml");
    } catch (const RuntimeFileError &) {
        return QStringLiteral("os");
    } catch (const std::runtime_error &error) {
        return QString::fromStdString(error.what());
    }
}

class MacArtifactStagerTest : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        runner->script = [this](const Call &call) { return answer(call); };
        archive = sf::writeFile(dir.filePath("downloads/Quorvane.zip"),
                                zf::Builder()
                                    .add(zf::directory("Quorvane.app/"))
                                    .add(zf::file("Quorvane.app/Contents/Info.plist", "plist"))
                                    .build()
                                    .bytes);
        dmg = sf::writeFile(dir.filePath("downloads/Quorvane.dmg"), "disk image");
        pkg = sf::writeFile(dir.filePath("downloads/Quorvane.pkg"), "installer package");
        volume = sf::makeDirectory(dir.filePath("Volumes/Quorvane"));
        sf::makeBundle(volume + "/Quorvane.app", package);
        sf::makeLink(volume + "/Applications", "/Applications");
        packageInfos = {"<pkg-info identifier=\"com.quorvane.pkg\" version=\"1.5.0\"/>",
                        "<?xml version=\"1.0\"?>\n<pkg-info format-version=\"2\" identifier=\"com.quorvane.helper\"><payload/></pkg-info>"};
    }

    // What the simulated tools do and answer.
    MacToolResult answer(const Call &call)
    {
        const QString tool = call.tool.section(u'/', -1);
        const QString key = tool + u' ' + call.arguments.value(0);
        if (failing.contains(key)) {
            return {1, "refused"};
        }
        if (key == u"ditto -x") {
            unpack(call.arguments.last());
        } else if (tool == u"ditto") {
            copyTree(call.arguments.at(0), call.arguments.at(1));
        } else if (key == u"codesign -dv") {
            return {0, signingOutput};
        } else if (key == u"hdiutil attach") {
            return {0, attachOutput(mountPoints.value_or(QStringList{volume})).toUtf8()};
        } else if (key == u"pkgutil --expand-full") {
            const QString expanded = call.arguments.at(2);
            for (int i = 0; i < packageInfos.size(); ++i) {
                sf::writeFile(expanded + QStringLiteral("/Part%1.pkg/PackageInfo").arg(i), packageInfos.at(i));
            }
            sf::writeFile(expanded + "/Distribution", "<installer-gui-script/>");
        } else if (key == u"pkgutil --check-signature") {
            return {0, "Status: signed by a developer certificate"};
        }
        return {};
    }

    QStringList stagesLeft() const
    {
        return QDir(stagingRoot).entryList({"updrover_stage_*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
    }

    QStringList treeOf(const QString &root) const
    {
        QStringList names = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        names.sort();
        return names;
    }

    RuntimeStagedArtifact stageZip(const Json &json = descriptorJson("zip"), const QString &expectedTeam = team)
    {
        return stager.stageZip(QUrl::fromLocalFile(archive), QUrl::fromLocalFile(stagingRoot), descriptorOf(json),
                               package, expectedTeam, limits);
    }

    RuntimeStagedArtifact stageDMG(const Json &json = descriptorJson("dmg"), const QString &expectedTeam = team)
    {
        return stager.stageDMG(QUrl::fromLocalFile(dmg), QUrl::fromLocalFile(stagingRoot), descriptorOf(json), package,
                               expectedTeam);
    }

    RuntimeStagedArtifact stagePKG(const Json &json = descriptorJson("pkgInstaller"))
    {
        return stager.stagePKG(QUrl::fromLocalFile(pkg), QUrl::fromLocalFile(stagingRoot), descriptorOf(json), package);
    }

    QTemporaryDir dir;
    QString stagingRoot = dir.filePath("stages");
    QString archive;
    QString dmg;
    QString pkg;
    QString volume;
    std::shared_ptr<test::ScriptedMacToolRunner> runner = std::make_shared<test::ScriptedMacToolRunner>();
    MacArtifactStager stager{runner};

    QSet<QString> failing;
    QByteArray signingOutput = "Executable=/x/Quorvane.app/Contents/MacOS/Quorvane\nIdentifier=com.quorvane.app\n"
                               "Authority=Developer ID Application\nTeamIdentifier=TEAM123456\nSealed Resources version=2\n";
    std::optional<QStringList> mountPoints;
    QList<QByteArray> packageInfos;
    std::function<void(const QString &)> unpack = [](const QString &destination) {
        sf::makeBundle(destination + "/Quorvane.app", package);
    };
};

TEST_F(MacArtifactStagerTest, ZipStagesTheConfiguredBundleThroughTheExactTools)
{
    const RuntimeStagedArtifact staged = stageZip();
    const QString root = staged.stageRoot.toLocalFile();
    const QString bundle = root + "/Quorvane.app";
    EXPECT_EQ(QFileInfo(root).path(), stagingRoot);
    EXPECT_EQ(staged.stagedPath.toLocalFile(), bundle);
    EXPECT_EQ(runner->calls,
              (QList<Call>{{"/usr/bin/ditto", {"-x", "-k", "--sequesterRsrc", "--rsrc", archive, root}, false},
                           {"/usr/bin/codesign", {"--verify", "--deep", "--strict", bundle}, false},
                           {"/usr/sbin/spctl", {"--assess", "--type", "execute", bundle}, false},
                           {"/usr/bin/xcrun", {"stapler", "validate", bundle}, false},
                           {"/usr/bin/codesign", {"-dv", "--verbose=4", bundle}, true}}));
    EXPECT_EQ(treeOf(root), (QStringList{".updrover_artifact.zip", ".updrover_release_manifest.json",
                                         ".updrover_stage_provenance.json", "Quorvane.app"}));
    EXPECT_EQ(sf::readFile(root + "/.updrover_artifact.zip"), sf::readFile(archive));

    // Sealed: the marker binds the stage, the package, the artifact and the descriptor.
    const StageProvenanceMarker marker = StageProvenance::verify(staged.stageRoot, staged.provenance.markerSHA256);
    EXPECT_EQ(marker, staged.provenance.marker);
    EXPECT_EQ(marker.packageId, package);
    EXPECT_EQ(marker.artifactSha256, sf::digestA);
    EXPECT_EQ(QStringLiteral("updrover_stage_") + marker.nonce, QFileInfo(root).fileName());

    // The staging root made on demand is private to the user.
    struct stat status {};
    ::stat(QFile::encodeName(stagingRoot).constData(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(MacArtifactStagerTest, ManifestIsPrettyAndSortedWhileTheMarkerHoldsTheCompactCanonicalDigest)
{
    const Json json = descriptorJson("zip");
    const ReleaseDescriptor descriptor = descriptorOf(json);
    const RuntimeStagedArtifact staged = stageZip(json);
    const QByteArray manifest = sf::readFile(staged.stageRoot.toLocalFile() + "/.updrover_release_manifest.json");

    EXPECT_TRUE(manifest.startsWith("{\n  \"appName\": \"Quorvane.app\",\n  \"artifact\": {\n    \"kind\": \"zip\",\n"))
        << manifest.toStdString();
    EXPECT_TRUE(manifest.contains("\"url\": \"https://feed.test/1.5.0/Quorvane\"")) << "solidus not escaped";
    const Json reread = updrover::shared::readJsonDocument(manifest);
    EXPECT_EQ(reread, updrover::shared::sortJsonValue(descriptor.rawJSON()));

    const QString canonicalDigest = updrover::shared::canonicalJsonSha256(descriptor.rawJSON());
    EXPECT_EQ(staged.provenance.marker.descriptorSha256, canonicalDigest);
    EXPECT_EQ(updrover::shared::canonicalJsonSha256(reread), canonicalDigest);
    EXPECT_NE(updrover::shared::sha256DigestText(manifest), canonicalDigest);
    EXPECT_NE(updrover::shared::canonicalJsonBytes(reread), manifest);
}

TEST_F(MacArtifactStagerTest, ZipRefusalsLeaveNoStageBehind)
{
    const auto withBundles = [](QStringList names) {
        return [names](const QString &destination) {
            for (const QString &name : names) {
                sf::makeBundle(destination + u'/' + name, package);
            }
        };
    };
    const struct {
        const char *name;
        std::function<void(MacArtifactStagerTest &)> arrange;
        Json descriptor;
        QString expectedTeam;
        QString failure;
        int toolRuns;
    } cases[] = {
        {"another package", [](auto &) {}, [] { Json j = descriptorJson("zip"); j["packageId"] = "com.other"; return j; }(),
         team, "packageIdentityMismatch: Expected package identity does not match release.", 0},
        {"a DMG descriptor", [](auto &) {}, descriptorJson("dmg"), team,
         "packageIdentityMismatch: Expected package identity does not match release.", 0},
        {"an unsafe archive",
         [](MacArtifactStagerTest &t) {
             QFile::remove(t.archive);
             sf::writeFile(t.archive, zf::Builder().add(zf::file("../evil")).build().bytes);
         },
         descriptorJson("zip"), team, "unsafeArchive", 0},
        {"ditto fails", [](auto &t) { t.failing = {"ditto -x"}; }, descriptorJson("zip"), team,
         "stagingFailure: Native trust or staging command failed.", 1},
        {"two bundles", [&](auto &t) { t.unpack = withBundles({"Quorvane.app", "Other.app"}); }, descriptorJson("zip"),
         team, "stagingFailure: Artifact must contain exactly the configured app bundle.", 1},
        {"a second bundle in capitals", [&](auto &t) { t.unpack = withBundles({"Quorvane.app", "Other.APP"}); },
         descriptorJson("zip"), team, "stagingFailure: Artifact must contain exactly the configured app bundle.", 1},
        {"the name in other letter case", [&](auto &t) { t.unpack = withBundles({"quorvane.app"}); },
         descriptorJson("zip"), team, "stagingFailure: Artifact must contain exactly the configured app bundle.", 1},
        {"no bundle", [&](auto &t) { t.unpack = withBundles({}); }, descriptorJson("zip"), team,
         "stagingFailure: Artifact must contain exactly the configured app bundle.", 1},
        {"another bundle identifier",
         [](auto &t) { t.unpack = [](const QString &d) { sf::makeBundle(d + "/Quorvane.app", "com.quorvane.App"); }; },
         descriptorJson("zip"), team, "packageIdentityMismatch: Staged app bundle identity is invalid.", 1},
        {"a bundle without Info.plist",
         [](auto &t) { t.unpack = [](const QString &d) { sf::makeDirectory(d + "/Quorvane.app/Contents"); }; },
         descriptorJson("zip"), team, "packageIdentityMismatch: Staged app bundle identity is invalid.", 1},
        {"a linked bundle",
         [](MacArtifactStagerTest &t) {
             const QString real = sf::makeBundle(t.dir.filePath("elsewhere/Quorvane.app"), package);
             t.unpack = [real](const QString &d) { sf::makeLink(d + "/Quorvane.app", QFile::encodeName(real)); };
         },
         descriptorJson("zip"), team, "packageIdentityMismatch: Staged app bundle identity is invalid.", 1},
        {"assessment refused", [](auto &t) { t.failing = {"spctl --assess"}; }, descriptorJson("zip"), team,
         "stagingFailure: Native trust or staging command failed.", 3},
        {"another team", [](auto &t) { t.signingOutput = "TeamIdentifier=OTHERTEAM1\n"; }, descriptorJson("zip"), team,
         "stagingFailure: Staged app TeamIdentifier does not match.", 5},
        {"no team line", [](auto &t) { t.signingOutput = "Identifier=com.quorvane.app\nTeamIdentifier not set\n"; },
         descriptorJson("zip"), team, "stagingFailure: Staged app TeamIdentifier does not match.", 5},
        {"a team line with trailing space", [](auto &t) { t.signingOutput = "TeamIdentifier=TEAM123456 \n"; },
         descriptorJson("zip"), team, "stagingFailure: Staged app TeamIdentifier does not match.", 5},
        {"no expected team", [](auto &) {}, descriptorJson("zip"), QString(),
         "stagingFailure: Staged app TeamIdentifier does not match.", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        runner->calls.clear();
        failing.clear();
        unpack = withBundles({"Quorvane.app"});
        c.arrange(*this);
        const QString failure = failureOf([&] { stageZip(c.descriptor, c.expectedTeam); });
        EXPECT_TRUE(failure.startsWith(c.failure)) << failure.toStdString();
        EXPECT_EQ(runner->calls.size(), c.toolRuns);
        EXPECT_EQ(stagesLeft(), QStringList());
        QFile::remove(archive);
        sf::writeFile(archive, zf::Builder().add(zf::directory("Quorvane.app/")).build().bytes);
    }
}

TEST_F(MacArtifactStagerTest, TeamIsReadFromTheFirstTeamLineWhateverTheLineBreaks)
{
    signingOutput = "Executable=x\r\nIdentifier=com.quorvane.app\u2028TeamIdentifier=TEAM123456\rTeamIdentifier=OTHER\n";
    EXPECT_EQ(failureOf([&] { stageZip(); }), "ok");
    // A stray file beside the bundle does not matter.
    unpack = [](const QString &d) {
        sf::makeBundle(d + "/Quorvane.app", package);
        sf::writeFile(d + "/README.txt", "read me");
    };
    EXPECT_EQ(failureOf([&] { stageZip(); }), "ok");
}

TEST_F(MacArtifactStagerTest, ATrustValidatorReplacesTheToolChecksAndTheTeamComparison)
{
    QStringList validated;
    stager.applicationTrustValidator = [&](const QUrl &bundle, const QString &expectedTeam) {
        validated << bundle.toLocalFile() + u' ' + expectedTeam;
    };
    signingOutput = "TeamIdentifier=OTHERTEAM1\n";
    const RuntimeStagedArtifact staged = stageZip(descriptorJson("zip"), QStringLiteral("OTHERTEAM1"));
    EXPECT_EQ(validated, QStringList{staged.stagedPath.toLocalFile() + " OTHERTEAM1"});
    ASSERT_EQ(runner->calls.size(), 1);
    EXPECT_EQ(runner->calls.first().tool, "/usr/bin/ditto");

    stager.applicationTrustValidator = [](const QUrl &, const QString &) { throw std::runtime_error("untrusted"); };
    EXPECT_EQ(failureOf([&] { stageZip(); }), "untrusted");
    EXPECT_EQ(stagesLeft().size(), 1) << "only the first, successful stage";
}

TEST_F(MacArtifactStagerTest, DmgCopiesTheBundleOutOfTheMountedImageAndDetachesIt)
{
    const RuntimeStagedArtifact staged = stageDMG();
    const QString root = staged.stageRoot.toLocalFile();
    const QString bundle = root + "/Quorvane.app";
    EXPECT_EQ(staged.stagedPath.toLocalFile(), bundle);
    EXPECT_EQ(runner->calls,
              (QList<Call>{{"/usr/bin/codesign", {"--verify", "--verbose=4", dmg}, false},
                           {"/usr/bin/hdiutil", {"attach", "-readonly", "-nobrowse", "-plist", dmg}, true},
                           {"/usr/bin/ditto", {volume + "/Quorvane.app", bundle}, false},
                           {"/usr/bin/codesign", {"--verify", "--deep", "--strict", bundle}, false},
                           {"/usr/sbin/spctl", {"--assess", "--type", "execute", bundle}, false},
                           {"/usr/bin/xcrun", {"stapler", "validate", bundle}, false},
                           {"/usr/bin/codesign", {"-dv", "--verbose=4", bundle}, true},
                           {"/usr/bin/hdiutil", {"detach", volume}, false}}));
    EXPECT_EQ(treeOf(root), (QStringList{".updrover_release_manifest.json", ".updrover_stage_provenance.json",
                                         "Quorvane.app", "artifact.dmg"}));
    // The copied framework keeps its version link as a link.
    EXPECT_TRUE(QFileInfo(bundle + "/Contents/Frameworks/Kit.framework/Versions/Current").isSymLink());
    EXPECT_EQ(StageProvenance::verify(staged.stageRoot, staged.provenance.markerSHA256), staged.provenance.marker);
}

TEST_F(MacArtifactStagerTest, DmgSkipsOnlyTheImageSignatureWhenTheDescriptorSaysSo)
{
    Json json = descriptorJson("dmg");
    json["install"]["macosDmg"]["verifyPrimarySignature"] = false;
    stageDMG(json);
    ASSERT_EQ(runner->calls.size(), 7);
    EXPECT_EQ(runner->calls.first().arguments.first(), "attach");
    EXPECT_EQ(runner->calls.at(3).tool, "/usr/sbin/spctl") << "the app inside is still assessed";
}

TEST_F(MacArtifactStagerTest, DmgFailuresDetachTheImageAndLeaveNoStage)
{
    const struct {
        const char *name;
        std::function<void(MacArtifactStagerTest &)> arrange;
        QString failure;
        bool detached;
    } cases[] = {
        {"image signature refused", [](auto &t) { t.failing = {"codesign --verify"}; },
         "stagingFailure: Native trust or staging command failed.", false},
        {"two mount points", [](auto &t) { t.mountPoints = QStringList{t.volume, "/Volumes/Other"}; },
         "stagingFailure: DMG must expose exactly one mount point.", false},
        {"no mount point", [](auto &t) { t.mountPoints = QStringList{}; },
         "stagingFailure: DMG must expose exactly one mount point.", false},
        {"the stage cannot be made",
         [](auto &t) { sf::writeFile(t.stagingRoot, "a file where the staging root belongs"); },
         "provenance: Staging parent must be a real directory.", true},
        {"no bundle in the image", [](auto &t) { QDir(t.volume + "/Quorvane.app").removeRecursively(); },
         "stagingFailure: Artifact must contain exactly the configured app bundle.", true},
        {"copy fails", [](auto &t) { t.failing = {"ditto " + t.volume + "/Quorvane.app"}; },
         "stagingFailure: Native trust or staging command failed.", true},
        {"another team", [](auto &t) { t.signingOutput = "TeamIdentifier=OTHERTEAM1"; },
         "stagingFailure: Staged app TeamIdentifier does not match.", true},
        {"detach fails", [](auto &t) { t.failing = {"hdiutil detach"}; },
         "stagingFailure: Native trust or staging command failed.", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        runner->calls.clear();
        failing.clear();
        mountPoints.reset();
        signingOutput = "TeamIdentifier=TEAM123456";
        c.arrange(*this);
        EXPECT_EQ(failureOf([&] { stageDMG(); }), c.failure);
        const bool detached = std::any_of(runner->calls.begin(), runner->calls.end(), [](const Call &call) {
            return call.arguments.value(0) == u"detach";
        });
        EXPECT_EQ(detached, c.detached);
        if (QFileInfo(stagingRoot).isFile()) {
            QFile::remove(stagingRoot);
        }
        EXPECT_EQ(stagesLeft(), QStringList());
        if (!QFileInfo::exists(volume + "/Quorvane.app")) {
            sf::makeBundle(volume + "/Quorvane.app", package);
        }
    }
}

TEST_F(MacArtifactStagerTest, PkgChecksThePackageAndKeepsOnlyItWithTheManifestAndMarker)
{
    packageInfos.append("<pkg-info identifier=\"com.quorvane.extra\"/>");
    const RuntimeStagedArtifact staged = stagePKG();
    const QString root = staged.stageRoot.toLocalFile();
    EXPECT_EQ(staged.stagedPath, staged.stageRoot);
    EXPECT_EQ(runner->calls, (QList<Call>{{"/usr/sbin/pkgutil", {"--check-signature", pkg}, true},
                                          {"/usr/sbin/spctl", {"--assess", "--type", "install", pkg}, false},
                                          {"/usr/bin/xcrun", {"stapler", "validate", pkg}, false},
                                          {"/usr/sbin/pkgutil", {"--expand-full", pkg, root + "/expanded-pkg"}, false}}));
    EXPECT_EQ(treeOf(root), (QStringList{".updrover_release_manifest.json", ".updrover_stage_provenance.json",
                                         "installer.pkg"}));
    EXPECT_EQ(sf::readFile(root + "/installer.pkg"), sf::readFile(pkg));
    EXPECT_EQ(StageProvenance::verify(staged.stageRoot, staged.provenance.markerSHA256).entries.size(), 2);
}

TEST_F(MacArtifactStagerTest, PkgRefusalsLeaveNoStageBehind)
{
    const struct {
        const char *name;
        std::function<void(MacArtifactStagerTest &)> arrange;
        QString failure;
    } cases[] = {
        {"signature refused", [](auto &t) { t.failing = {"pkgutil --check-signature"}; },
         "stagingFailure: Native trust or staging command failed."},
        {"not notarised", [](auto &t) { t.failing = {"xcrun stapler"}; },
         "stagingFailure: Native trust or staging command failed."},
        {"expansion fails", [](auto &t) { t.failing = {"pkgutil --expand-full"}; },
         "stagingFailure: Native trust or staging command failed."},
        {"an expected identifier missing",
         [](auto &t) { t.packageInfos = {"<pkg-info identifier=\"com.quorvane.pkg\"/>"}; },
         "stagingFailure: PKG expectedPackageIds do not match PackageInfo."},
        {"an identifier only in another attribute",
         [](auto &t) { t.packageInfos = {"<pkg-info identifier=\"com.quorvane.pkg\"/>", "<pkg-info id=\"com.quorvane.helper\"/>"}; },
         "stagingFailure: PKG expectedPackageIds do not match PackageInfo."},
        {"malformed PackageInfo", [](auto &t) { t.packageInfos = {"<pkg-info identifier=\"com.quorvane.pkg\">"}; }, "xml"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        failing.clear();
        packageInfos = {"<pkg-info identifier=\"com.quorvane.pkg\"/>", "<pkg-info identifier=\"com.quorvane.helper\"/>"};
        c.arrange(*this);
        EXPECT_EQ(failureOf([&] { stagePKG(); }), c.failure);
        EXPECT_EQ(stagesLeft(), QStringList());
    }
}

TEST(MacArtifactStagerParsing, MountPointComesFromExactlyOneEntityOfTheAttachPropertyList)
{
    const auto mountOf = [](const QByteArray &output) {
        QString point;
        const QString failure = failureOf([&] { point = MacArtifactStager::mountPoint(output).toLocalFile(); });
        return failure == u"ok" ? point : failure;
    };
    const QByteArray head = "<plist version=\"1.0\">";
    EXPECT_EQ(mountOf(attachOutput({"/Volumes/Quorvane 1.5"}).toUtf8()), "/Volumes/Quorvane 1.5");
    EXPECT_EQ(mountOf(attachOutput({"/Volumes/A", "/Volumes/B"}).toUtf8()),
              "stagingFailure: DMG must expose exactly one mount point.");
    EXPECT_EQ(mountOf(head + "<dict><key>system-entities</key><array><dict><key>mount-point</key><string></string></dict>"
                             "<dict><key>mount-point</key><string>/Volumes/Q</string></dict></array></dict></plist>"),
              "/Volumes/Q");
    EXPECT_EQ(mountOf(head + "<dict><key>system-entities</key><array><string>x</string>"
                             "<dict><key>mount-point</key><string>/Volumes/Q</string></dict></array></dict></plist>"),
              "stagingFailure: DMG must expose exactly one mount point.");
    EXPECT_EQ(mountOf(head + "<dict><key>system-entities</key><dict/></dict></plist>"),
              "stagingFailure: DMG must expose exactly one mount point.");
    EXPECT_EQ(mountOf(head + "<array/></plist>"), "invalidDescriptor: Expected artifact install metadata.");
    EXPECT_EQ(mountOf("/dev/disk4s1\tApple_HFS\t/Volumes/Quorvane"), "xml");
    EXPECT_EQ(mountOf(head + "<dict><key>a</key></dict></plist>"), "xml");
}

TEST(MacArtifactStagerParsing, ExpectedPackageIdsComeOnlyFromAPkgDescriptor)
{
    EXPECT_EQ(MacArtifactStager::expectedPackageIDs(descriptorOf(descriptorJson("pkgInstaller"))),
              (QStringList{"com.quorvane.pkg", "com.quorvane.helper"}));
    EXPECT_EQ(MacArtifactStager::expectedPackageIDs(descriptorOf(descriptorJson("zip"))), QStringList());
    EXPECT_EQ(MacArtifactStager::expectedPackageIDs(descriptorOf(descriptorJson("dmg"))), QStringList());
}

class InstallRequestTest : public MacArtifactStagerTest {
public:
    // The install half's loader as far as the stager relies on it: it reads the stage
    // back from disk and reports its marker, kind and package identifiers.
    MacVerifiedStage load(const QUrl &stagedPath, const QUrl &stageRoot)
    {
        const StageProvenanceState state = StageProvenance::read(stageRoot);
        StageProvenance::verify(stageRoot, state.markerSHA256);
        return {stagedPath, stageRoot, state, loadedKind, loadedIds};
    }

    RuntimeStagedUpdate stagedUpdate(const Json &json, const RuntimeStagedArtifact &artifact)
    {
        return RuntimeStagedUpdate(descriptorOf(json), artifact.stagedPath, artifact.stageRoot,
                                   artifact.provenance.markerSHA256, artifact.provenance.marker.entries, QUrl(),
                                   QUuid::createUuid(), 1);
    }

    MacArtifactStager loadingStager()
    {
        return MacArtifactStager(runner, [this](const QUrl &stagedPath, const QUrl &stageRoot, const QString &id,
                                                const TrustedReleasePublicKeys &keys) {
            loaderCalls << id + u' ' + QString::number(keys.size());
            return load(stagedPath, stageRoot);
        });
    }

    QString loadedKind = QStringLiteral("zip");
    QStringList loadedIds;
    QStringList loaderCalls;
    const TrustedReleasePublicKeys keys{{"k1", QByteArray(32, 'k')}};
};

TEST_F(InstallRequestTest, IsFilledFromTheStageVerifiedAgain)
{
    const RuntimeStagedArtifact artifact = stageZip();
    const MacInstallRequest request =
        loadingStager().installRequest(stagedUpdate(descriptorJson("zip"), artifact), package, keys);
    EXPECT_EQ(loaderCalls, QStringList{package + " 1"});
    EXPECT_EQ(request, (MacInstallRequest{artifact.stagedPath.toLocalFile(), artifact.stageRoot.toLocalFile(),
                                          artifact.provenance.markerSHA256, "zip", sf::digestA, {},
                                          artifact.provenance.marker.entries}));

    loadedKind = QStringLiteral("pkgInstaller");
    loadedIds = QStringList{"com.quorvane.pkg", "com.quorvane.helper"};
    const RuntimeStagedArtifact pkgArtifact = stagePKG();
    const MacInstallRequest pkgRequest =
        loadingStager().installRequest(stagedUpdate(descriptorJson("pkgInstaller"), pkgArtifact), package, keys);
    EXPECT_EQ(pkgRequest.stagingPath, pkgRequest.stageRoot);
    EXPECT_EQ(pkgRequest.expectedPackageIDs, loadedIds);
}

TEST_F(InstallRequestTest, RefusesAStageThatNoLongerMatchesWhatWasStaged)
{
    const RuntimeStagedArtifact artifact = stageZip();
    const RuntimeStagedUpdate staged = stagedUpdate(descriptorJson("zip"), artifact);
    const auto request = [&] { return failureOf([&] { loadingStager().installRequest(staged, package, keys); }); };
    const QString changed = "installHandoffFailure: Retained staged update identity changed.";

    loadedKind = QStringLiteral("dmg");
    EXPECT_EQ(request(), changed);
    loadedKind = QStringLiteral("zip");
    loadedIds = QStringList{"com.quorvane.pkg"};
    EXPECT_EQ(request(), changed);
    loadedIds.clear();

    Json otherArtifact = descriptorJson("zip");
    otherArtifact["artifact"]["sha256"] = sf::digestB.toStdString();
    EXPECT_EQ(failureOf([&] { loadingStager().installRequest(stagedUpdate(otherArtifact, artifact), package, keys); }),
              changed);

    // The marker rewritten after staging: the stage verifies on its own, but not as staged.
    const QString root = artifact.stageRoot.toLocalFile();
    QFile::remove(root + "/.updrover_stage_provenance.json");
    StageProvenance::write(artifact.stageRoot, artifact.provenance.marker.nonce, package, sf::digestA, sf::digestA);
    EXPECT_NO_THROW(load(artifact.stagedPath, artifact.stageRoot));
    EXPECT_EQ(request(), changed);

    // Without the install half's loader there is nothing to verify with.
    EXPECT_THROW(stager.installRequest(staged, package, keys), Error);
}

TEST(ProcessMacToolRunner, RunsTheToolDirectlyAndMergesItsOutputWhenAsked)
{
    ProcessMacToolRunner runner;
    const QStringList script{"-c", "printf out; printf err >&2; printf more; exit 3"};
    EXPECT_EQ(runner.run("/bin/sh", script, true), (MacToolResult{3, "outerrmore"}));
    EXPECT_EQ(runner.run("/bin/sh", script, false), (MacToolResult{3, {}}));
    // Arguments are never interpreted by a shell.
    EXPECT_EQ(runner.run("/bin/echo", {"a b", "$HOME;", "*"}, true).output, "a b $HOME; *\n");
    EXPECT_THROW(runner.run("/nonexistent/tool", {}, false), MacToolLaunchError);
}

} // namespace
} // namespace qv::updroverkit

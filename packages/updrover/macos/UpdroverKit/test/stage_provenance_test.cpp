#include "packages/updrover/macos/UpdroverKit/runtime_file_error.h"
#include "packages/updrover/macos/UpdroverKit/stage_provenance.h"
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/json_document.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/shared/test/stage_fixture.h"
#include "runtime/core/json.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>

namespace qv::updroverkit {
namespace {

namespace sf = updrover::stagefixture;

const QString package = QStringLiteral("com.quorvane.app");

QUrl url(const QString &path) { return QUrl::fromLocalFile(path); }

// How `action` ended: "ok", the provenance message, "os" for an error of the file
// system, "json" for the JSON reader's.
QString provenanceOutcome(const std::function<void()> &action)
{
    try {
        action();
    } catch (const StageProvenanceError &error) {
        return error.message();
    } catch (const RuntimeFileError &) {
        return QStringLiteral("os");
    } catch (const StageProvenanceDecodingError &) {
        return QStringLiteral("json");
    } catch (const updrover::shared::JsonDocumentError &) {
        return QStringLiteral("json");
    }
    return QStringLiteral("ok");
}

class NativeStageProvenanceTest : public ::testing::Test {
protected:
    QString stage(const QString &nonce = sf::nonceA) { return sf::makeStage(dir.path(), nonce); }

    StageProvenanceState seal(const QString &root, const QString &nonce = sf::nonceA)
    {
        return StageProvenance::write(url(root), nonce, package, sf::digestB, sf::digestA);
    }

    QTemporaryDir dir;
};

TEST_F(NativeStageProvenanceTest, SealsReadsAndVerifiesTheSameBytesTheAppWrites)
{
    const QString root = stage();
    sf::fillSmallStage(root);
    const StageProvenanceState written = seal(root);
    EXPECT_EQ(sf::readFile(root + "/.updrover_stage_provenance.json"), sf::smallStageMarker());
    EXPECT_EQ(written.markerSHA256, updrover::shared::sha256DigestText(sf::smallStageMarker()));

    const StageProvenanceState read = StageProvenance::read(url(root));
    EXPECT_EQ(read.marker, written.marker);
    EXPECT_EQ(read.markerSHA256, written.markerSHA256);
    EXPECT_EQ(StageProvenance::verify(url(root), read.markerSHA256), written.marker);

    // Written once: the second write fails and leaves the marker as it was.
    EXPECT_EQ(provenanceOutcome([&] { seal(root); }), "os");
    EXPECT_EQ(sf::readFile(root + "/.updrover_stage_provenance.json"), sf::smallStageMarker());
}

TEST_F(NativeStageProvenanceTest, AStageHoldingOnlyItsMarkerHasAnEmptyInventory)
{
    const QString root = stage();
    const StageProvenanceState state = seal(root);
    EXPECT_TRUE(sf::readFile(root + "/.updrover_stage_provenance.json").contains("\"entries\":[]"));
    EXPECT_TRUE(StageProvenance::verify(url(root), state.markerSHA256).entries.isEmpty());
}

TEST_F(NativeStageProvenanceTest, WriteRefusesUnboundStagesAndInvalidMetadata)
{
    const QString root = stage();
    const auto write = [&](QString r, QString nonce, QString packageId, QString descriptor) {
        return provenanceOutcome([&] { StageProvenance::write(url(r), nonce, packageId, descriptor, sf::digestA); });
    };
    EXPECT_EQ(write(root, sf::nonceB, package, sf::digestB), "Stage root is not bound to its marker nonce.");
    EXPECT_EQ(write(root, sf::nonceA, "\n\t ", sf::digestB), "Stage provenance metadata is invalid.");
    EXPECT_EQ(write(root, sf::nonceA, package, sf::digestB.toUpper()), "Stage provenance metadata is invalid.");
    EXPECT_EQ(write(dir.filePath("missing"), sf::nonceA, package, sf::digestB), "os");
    EXPECT_EQ(write(root, sf::nonceA, QString(QChar(0xD800)), sf::digestB), "Canonical stage provenance JSON is not UTF-8.");
    EXPECT_FALSE(QFileInfo::exists(root + "/.updrover_stage_provenance.json"));
}

TEST_F(NativeStageProvenanceTest, ReadIsStrictAboutTheMarkersBytes)
{
    const QString root = stage();
    sf::fillSmallStage(root);
    seal(root);
    const QString markerPath = root + "/.updrover_stage_provenance.json";
    const QByteArray canonical = sf::readFile(markerPath);
    const QByteArray digest = "\"sha256\":\"5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03\"";
    const auto with = [&](const QByteArray &from, const QByteArray &to) { return QByteArray(canonical).replace(from, to); };
    const struct {
        const char *name;
        QByteArray bytes;
        const char *failure;
    } cases[] = {
        {"canonical", canonical, "ok"},
        {"space after a colon", with("\"nonce\":", "\"nonce\": "), "Stage provenance marker is not canonical."},
        {"trailing line break", canonical + "\n", "Stage provenance marker is not canonical."},
        {"escaped solidus", with("App.app/Info.txt", "App.app\\/Info.txt"), "Stage provenance marker is not canonical."},
        {"keys in another order", with("{\"kind\":\"directory\",\"length\":0,", "{\"length\":0,\"kind\":\"directory\","),
         "Stage provenance marker is not canonical."},
        {"length with a fraction", with("\"length\":6,", "\"length\":6.0,"), "Stage provenance marker is not canonical."},
        {"an extra key", with("\"schemaVersion\":1}", "\"schemaVersion\":1,\"z\":0}"),
         "Stage provenance marker is not canonical."},
        {"directory with a null digest", with("\"path\":\"App.app\"}", "\"path\":\"App.app\",\"sha256\":null}"),
         "Stage provenance marker is not canonical."},
        {"file without digest", with("," + digest, ""), "Provenance file entry is invalid."},
        {"duplicate before order",
         with("{\"kind\":\"symlink\",\"length\":0,\"path\":\"Current\",\"target\":\"App.app\"}",
              "{\"kind\":\"directory\",\"length\":0,\"path\":\"App.app\"}"),
         "Stage provenance contains duplicate paths."},
        {"unsorted", with("\"path\":\"Current\"", "\"path\":\"Aardvark\""), "Stage provenance entries are not sorted."},
        {"unknown kind", with("\"kind\":\"directory\"", "\"kind\":\"fifo\""), "Unsupported provenance entry kind."},
        {"link leaving", with("\"target\":\"App.app\"", "\"target\":\"../App.app\""), "Invalid symlink target: ../App.app"},
        {"entry path escaping", with("\"path\":\"Current\"", "\"path\":\"/Current\""), "Invalid entry path: /Current"},
        {"schema 2", with("\"schemaVersion\":1", "\"schemaVersion\":2"), "Stage provenance identity is invalid."},
        {"missing nonce", with("\"nonce\":\"" + sf::nonceA.toLatin1() + "\",", ""), "json"},
        {"length as text", with("\"length\":6,", "\"length\":\"6\","), "json"},
        {"length as boolean", with("\"length\":6,", "\"length\":true,"), "json"},
        {"not JSON", "{", "json"},
    };
    for (const auto &c : cases) {
        QFile::remove(markerPath);
        sf::writeFile(markerPath, c.bytes);
        EXPECT_EQ(provenanceOutcome([&] { StageProvenance::read(url(root)); }), c.failure) << c.name;
    }
}

TEST_F(NativeStageProvenanceTest, ReadBindsTheMarkerToARealStageDirectoryNamedAfterItsNonce)
{
    const QString root = stage();
    seal(root);
    const QString markerPath = root + "/.updrover_stage_provenance.json";

    const QString other = stage(sf::nonceB);
    QFile::copy(markerPath, other + "/.updrover_stage_provenance.json");
    EXPECT_EQ(provenanceOutcome([&] { StageProvenance::read(url(other)); }), "Stage root is not bound to its marker nonce.");

    // A link named like the stage, pointing at it.
    const QString aside = sf::makeDirectory(dir.filePath("aside"));
    sf::makeLink(aside + "/updrover_stage_" + sf::nonceA, QFile::encodeName(root));
    EXPECT_EQ(provenanceOutcome([&] { StageProvenance::read(url(aside + "/updrover_stage_" + sf::nonceA)); }),
              "Stage root is not bound to its marker nonce.");

    const QString linkedMarker = sf::makeStage(dir.filePath("linked"), sf::nonceA);
    sf::makeLink(linkedMarker + "/.updrover_stage_provenance.json", QFile::encodeName(markerPath));
    EXPECT_EQ(provenanceOutcome([&] { StageProvenance::read(url(linkedMarker)); }), "Stage provenance marker is missing or unsafe.");
    EXPECT_EQ(provenanceOutcome([&] { StageProvenance::read(url(sf::makeStage(dir.filePath("empty"), sf::nonceA))); }), "os");
}

TEST_F(NativeStageProvenanceTest, VerifyAllowsNoChangeAtAllBesidesPermissions)
{
    const struct {
        const char *name;
        std::function<void(const QString &)> change;
        const char *failure;
    } cases[] = {
        {"unchanged", [](const QString &) {}, "ok"},
        {"permissions only", [](const QString &s) { QFile(s + "/App.app/Info.txt").setPermissions(QFile::ReadOwner); }, "ok"},
        {"file added", [](const QString &s) { sf::writeFile(s + "/new", ""); }, "Staged update inventory changed."},
        {"content changed", [](const QString &s) { sf::writeFile(s + "/App.app/Info.txt", "HELLO\n"); },
         "Staged update inventory changed."},
        {"file removed", [](const QString &s) { QFile::remove(s + "/App.app/Info.txt"); }, "Staged update inventory changed."},
        {"link escaping", [](const QString &s) { sf::makeLink(s + "/up", "../.."); }, "Invalid symlink target: ../.."},
        {"pipe", [](const QString &s) { sf::makeFifo(s + "/p"); }, "Unsupported staged filesystem entry."},
        {"marker rewritten", [](const QString &s) { sf::writeFile(s + "/.updrover_stage_provenance.json", "{}"); }, "json"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir parent;
        const QString root = sf::makeStage(parent.path(), sf::nonceA);
        sf::fillSmallStage(root);
        const QString digest = seal(root).markerSHA256;
        c.change(root);
        EXPECT_EQ(provenanceOutcome([&] { StageProvenance::verify(url(root), digest); }), c.failure);
    }

    const QString root = stage();
    const QString digest = seal(root).markerSHA256;
    EXPECT_EQ(provenanceOutcome([&] { StageProvenance::verify(url(root), digest.toUpper()); }),
              "Expected stage provenance SHA-256 is invalid.");
    EXPECT_EQ(provenanceOutcome([&] { StageProvenance::verify(url(dir.filePath("missing")), digest.toUpper()); }),
              "Expected stage provenance SHA-256 is invalid.");
    EXPECT_EQ(provenanceOutcome([&] { StageProvenance::verify(url(root), sf::digestA); }), "Stage provenance marker digest changed.");
}

TEST_F(NativeStageProvenanceTest, CreatesOwnedStagesOnlyInRealNonRootParentsWithVersionFourNonces)
{
    const QUuid nonce = QUuid::fromString(sf::nonceA);
    const QUrl created = StageProvenance::createOwnedStage(url(dir.path() + "/./"), nonce);
    EXPECT_EQ(created.toLocalFile(), QDir::cleanPath(dir.path()) + "/updrover_stage_" + sf::nonceA);
    EXPECT_TRUE(QFileInfo(created.toLocalFile()).isDir());
    EXPECT_EQ(provenanceOutcome([&] { StageProvenance::createOwnedStage(url(dir.path()), nonce); }), "os");

    EXPECT_EQ(provenanceOutcome([&] { StageProvenance::createOwnedStage(url("/"), QUuid::createUuid()); }),
              "Filesystem roots cannot be staging parents.");
    const QUuid versionOne = QUuid::fromString(QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
    EXPECT_EQ(provenanceOutcome([&] { StageProvenance::createOwnedStage(url(dir.filePath("one")), versionOne); }), "os");
    sf::makeDirectory(dir.filePath("one"));
    EXPECT_EQ(provenanceOutcome([&] { StageProvenance::createOwnedStage(url(dir.filePath("one")), versionOne); }),
              "Owned staging nonce is invalid.");
    EXPECT_TRUE(QDir(dir.filePath("one")).isEmpty());
    sf::makeLink(dir.filePath("alias"), QFile::encodeName(dir.filePath("one")));
    EXPECT_EQ(provenanceOutcome([&] { StageProvenance::createOwnedStage(url(dir.filePath("alias")), QUuid::createUuid()); }),
              "Staging parent must be a real directory.");
    // An upper-case UUID text is the same UUID: its nonce text is lower case.
    const QUrl upper = StageProvenance::createOwnedStage(url(dir.filePath("one")), QUuid::fromString(sf::nonceB.toUpper()));
    EXPECT_TRUE(upper.toLocalFile().endsWith(sf::nonceB));
}

TEST_F(NativeStageProvenanceTest, RemovesOnlyAnUnchangedStageOfItsParentWithItsNonce)
{
    const QString root = stage();
    sf::fillSmallStage(root);
    seal(root);
    QTemporaryDir elsewhere;
    EXPECT_EQ(provenanceOutcome([&] { StageProvenance::removeOwnedStage(url(elsewhere.path()), url(root), sf::nonceA); }),
              "Owned stage cleanup path escapes parent.");
    EXPECT_EQ(provenanceOutcome([&] { StageProvenance::removeOwnedStage(url(dir.path()), url(root), sf::nonceB); }),
              "Owned stage cleanup nonce changed.");
    sf::writeFile(root + "/extra", "");
    EXPECT_EQ(provenanceOutcome([&] { StageProvenance::removeOwnedStage(url(dir.path()), url(root), sf::nonceA); }),
              "Staged update inventory changed.");
    EXPECT_TRUE(QFileInfo::exists(root));
    QFile::remove(root + "/extra");
    EXPECT_EQ(provenanceOutcome([&] { StageProvenance::removeOwnedStage(url(dir.path()), url(root), sf::nonceA); }), "ok");
    EXPECT_FALSE(QFileInfo::exists(root));
}

TEST(NativeStagedArtifactName, IsAnExactLookupByKind)
{
    EXPECT_EQ(macStagedArtifactFileName("zip"), QStringLiteral(".updrover_artifact.zip"));
    EXPECT_EQ(macStagedArtifactFileName("dmg"), QStringLiteral("artifact.dmg"));
    EXPECT_EQ(macStagedArtifactFileName("pkgInstaller"), QStringLiteral("installer.pkg"));
    EXPECT_EQ(macStagedArtifactFileName("innoInstaller"), std::nullopt);
    EXPECT_EQ(macStagedArtifactFileName("ZIP"), std::nullopt);
}

TEST(NativeCanonicalJsonDigest, IsTheDigestOfTheSortedCompactFormWithThePlainSolidus)
{
    const Json policy = Json::parse(R"({"zeta":[1,"a/b"],"Alpha":{"y":true,"x":null}})");
    const QByteArray expected = R"({"Alpha":{"x":null,"y":true},"zeta":[1,"a/b"]})";
    EXPECT_EQ(StageProvenance::canonicalJSONSHA256(policy), updrover::shared::sha256DigestText(expected));
    EXPECT_EQ(StageProvenance::canonicalJSONSHA256(Json::array()), updrover::shared::sha256DigestText("[]"));
    EXPECT_THROW(StageProvenance::canonicalJSONSHA256(Json("text")), updrover::shared::CanonicalJsonError);
    EXPECT_EQ(provenanceOutcome([] { StageProvenance::canonicalJSONSHA256(Json{{"k", std::string("\xed\xa0\x80")}}); }),
              "Canonical stage provenance JSON is not UTF-8.");
}

} // namespace
} // namespace qv::updroverkit

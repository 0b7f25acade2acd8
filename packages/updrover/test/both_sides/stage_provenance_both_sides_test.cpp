// The app seals a stage and the native kit verifies it before anything is installed:
// both must arrive at the same bytes, the same digest and the same inventory, and refuse
// the same damaged markers, each in its own words.
#include "packages/updrover/macos/UpdroverKit/runtime_file_error.h"
#include "packages/updrover/macos/UpdroverKit/stage_provenance.h"
#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/shared/test/stage_fixture.h"
#include "packages/updrover/src/core/owned_staging.h"
#include "packages/updrover/src/core/update_errors.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>

namespace qv {
namespace {

namespace sf = updrover::stagefixture;
using test::runTask;

const QString package = QStringLiteral("com.quorvane.app");

QString appOutcome(const std::function<void()> &action)
{
    try {
        action();
    } catch (const updrover::UpdateError &error) {
        return error.message();
    }
    return QStringLiteral("ok");
}

QString nativeOutcome(const std::function<void()> &action)
{
    try {
        action();
    } catch (const updroverkit::StageProvenanceError &error) {
        return error.message();
    } catch (const updroverkit::RuntimeFileError &) {
        return QStringLiteral("os");
    }
    return QStringLiteral("ok");
}

// A stage as the app leaves it: a bundle with a framework link, a name with a non-ASCII
// letter, the retained artifact and the release manifest beside it.
QString fillBundleStage(const QString &stage)
{
    sf::makeBundle(stage + "/Quorvane.app", package);
    sf::writeFile(stage + QStringLiteral("/Quorvane.app/Contents/Resources/Caf\u00e9.lproj/strings"), "s");
    sf::writeFile(stage + QStringLiteral("/Quorvane.app/Contents/Resources/Cafe.lproj/strings"), "s");
    sf::writeFile(stage + "/.updrover_artifact.zip", QByteArray(5000, 'z'));
    sf::writeFile(stage + "/.updrover_release_manifest.json", "{\n  \"packageId\": \"com.quorvane.app\"\n}");
    return stage;
}

TEST(StageProvenanceBothSides, AnAppSealedStageVerifiesNativelyWithTheSameDigestAndEntries)
{
    QTemporaryDir dir;
    const QString stage = fillBundleStage(runTask(updrover::createOwnedStagingDirectory(dir.path())));
    const QString nonce = QFileInfo(stage).fileName().mid(QStringLiteral("updrover_stage_").size());
    const updrover::StagedUpdateProvenanceState sealed =
        runTask(updrover::writeStagedUpdateProvenance(sf::digestA, sf::digestB, nonce, package, stage));

    const QUrl root = QUrl::fromLocalFile(stage);
    const updroverkit::StageProvenanceState read = updroverkit::StageProvenance::read(root);
    EXPECT_EQ(read.markerSHA256, sealed.markerSha256);
    EXPECT_EQ(read.marker, sealed.provenance.marker());
    EXPECT_EQ(updroverkit::StageProvenance::verify(root, sealed.markerSha256).entries.size(), 18);

    // The native inventory of the same stage is the app's, entry for entry.
    const QList<updroverkit::StageProvenanceEntry> native = updroverkit::StageProvenance::inventory(root);
    const QList<updroverkit::StageProvenanceEntry> app(sealed.provenance.entries().begin(),
                                                       sealed.provenance.entries().end());
    EXPECT_EQ(native, app);
}

TEST(StageProvenanceBothSides, ANativelySealedStageReadsAndVerifiesInTheApp)
{
    QTemporaryDir dir;
    const QUrl root = updroverkit::StageProvenance::createOwnedStage(QUrl::fromLocalFile(dir.path()),
                                                                   QUuid::fromString(sf::nonceA));
    fillBundleStage(root.toLocalFile());
    const updroverkit::StageProvenanceState sealed =
        updroverkit::StageProvenance::write(root, sf::nonceA, package, sf::digestB, sf::digestA);

    const updrover::StagedUpdateProvenance verified =
        runTask(updrover::verifyStagedUpdateProvenance(false, sealed.markerSHA256, root.toLocalFile()));
    EXPECT_EQ(verified.marker(), sealed.marker);
    EXPECT_EQ(updrover::shared::sha256DigestText(verified.canonicalBytes()), sealed.markerSHA256);
}

TEST(StageProvenanceBothSides, DamagedMarkersAreRefusedOnBothSidesInTheirOwnWords)
{
    QTemporaryDir dir;
    const QString stage = sf::makeStage(dir.path(), sf::nonceA);
    sf::fillSmallStage(stage);
    const QString markerPath = stage + "/.updrover_stage_provenance.json";
    const QByteArray canonical = sf::smallStageMarker();
    const auto with = [&](const QByteArray &from, const QByteArray &to) { return QByteArray(canonical).replace(from, to); };
    const QByteArray directory = "{\"kind\":\"directory\",\"length\":0,\"path\":\"App.app\"}";
    const QByteArray link = "{\"kind\":\"symlink\",\"length\":0,\"path\":\"Current\",\"target\":\"App.app\"}";

    const struct {
        const char *name;
        QByteArray bytes;
        const char *app;
        const char *native;
    } cases[] = {
        {"canonical", canonical, "ok", "ok"},
        {"space after a colon", with("\"schemaVersion\":1", "\"schemaVersion\": 1"),
         "Stage provenance marker is not canonical.", "Stage provenance marker is not canonical."},
        {"duplicate path", with(link, directory), "Duplicate provenance path: App.app",
         "Stage provenance contains duplicate paths."},
        {"unknown kind", with("\"kind\":\"symlink\"", "\"kind\":\"socket\""),
         "Unsupported provenance entry kind: socket", "Unsupported provenance entry kind."},
        {"upper-case digest", with(sf::digestA.toLatin1(), sf::digestA.toUpper().toLatin1()),
         "Stage provenance SHA-256 is invalid.", "Stage provenance identity is invalid."},
        {"schema 2", with("\"schemaVersion\":1", "\"schemaVersion\":2"), "Unsupported stage provenance schema.",
         "Stage provenance identity is invalid."},
        {"link leaving", with("\"target\":\"App.app\"", "\"target\":\"../App.app\""), "Invalid symlink target: ../App.app",
         "Invalid symlink target: ../App.app"},
        {"another nonce", with(sf::nonceA.toLatin1(), sf::nonceB.toLatin1()),
         "Stage root is not bound to its marker nonce.", "Stage root is not bound to its marker nonce."},
    };
    for (const auto &c : cases) {
        QFile::remove(markerPath);
        sf::writeFile(markerPath, c.bytes);
        const QString digest = updrover::shared::sha256DigestText(c.bytes);
        EXPECT_EQ(appOutcome([&] { runTask(updrover::verifyStagedUpdateProvenance(false, digest, stage)); }), c.app)
            << c.name;
        EXPECT_EQ(nativeOutcome([&] { updroverkit::StageProvenance::verify(QUrl::fromLocalFile(stage), digest); }),
                  c.native)
            << c.name;
    }
}

} // namespace
} // namespace qv

#include "packages/updrover/shared/digest.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "packages/updrover/shared/test/stage_fixture.h"
#include "packages/updrover/shared/work_folder_claim.h"
#include "packages/updrover/src/core/owned_staging.h"
#include "packages/updrover/src/core/update_errors.h"
#include "runtime/async/fake_clock.h"
#include "runtime/core/json.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace qv::updrover {
namespace {

namespace sf = stagefixture;
using namespace std::chrono_literals;
using qv::test::runTask;

const QString package = QStringLiteral("com.quorvane.app");

// How `action` ended: "ok", "format: {message}" or "fs: {message} @ {path relative to base}".
QString stagingOutcome(const std::function<void()> &action, const QString &base = {})
{
    try {
        action();
    } catch (const UpdateFormatError &error) {
        return QStringLiteral("format: ") + error.message();
    } catch (const UpdateFileSystemError &error) {
        const QString path = base.isEmpty() ? error.path() : QDir(base).relativeFilePath(error.path());
        return QStringLiteral("fs: %1 @ %2").arg(error.message(), path);
    }
    return QStringLiteral("ok");
}

class OwnedStagingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // The parent resolved, as the operations report paths.
    QString parent() const { return QFileInfo(dir.path()).canonicalFilePath(); }

    StagedUpdateProvenanceState seal(const QString &stage, const QString &nonce = sf::nonceA)
    {
        return runTask(writeStagedUpdateProvenance(sf::digestA, sf::digestB, nonce, package, stage));
    }

    QString sealedSmallStage()
    {
        const QString stage = sf::makeStage(parent(), sf::nonceA);
        sf::fillSmallStage(stage);
        seal(stage);
        return stage;
    }

    QString verifyOutcome(const QString &stage, const QString &digest, bool allowMissing = false)
    {
        return stagingOutcome([&] { runTask(verifyStagedUpdateProvenance(allowMissing, digest, stage)); }, parent());
    }

    QTemporaryDir dir;
};

TEST_F(OwnedStagingTest, CreatesAnEmptyStageUnderAFreshNonceAndRefusesRootsAndLinkedParents)
{
    const QString first = runTask(createOwnedStagingDirectory(dir.path()));
    const QString second = runTask(createOwnedStagingDirectory(dir.path()));
    EXPECT_NE(first, second);
    for (const QString &stage : {first, second}) {
        EXPECT_EQ(QFileInfo(stage).path(), parent());
        EXPECT_TRUE(QFileInfo(stage).fileName().startsWith("updrover_stage_"));
        EXPECT_TRUE(QDir(stage).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    }

    EXPECT_EQ(stagingOutcome([] { runTask(createOwnedStagingDirectory("/")); }),
              "fs: Filesystem roots cannot be staging parents. @ /");
    sf::makeLink(dir.filePath("linked"), QFile::encodeName(first));
    EXPECT_EQ(stagingOutcome([&] { runTask(createOwnedStagingDirectory(dir.filePath("linked"))); }, parent()),
              "fs: staging parent must be a real directory. @ linked");
    EXPECT_EQ(stagingOutcome([&] { runTask(createOwnedStagingDirectory(dir.filePath("missing"))); }, parent()),
              "fs: staging parent must be a real directory. @ missing");
    // A parent reached through a linked folder above it is fine; the stage lands in the real folder.
    sf::makeLink(dir.filePath("above"), QFile::encodeName(parent()));
    EXPECT_EQ(QFileInfo(runTask(createOwnedStagingDirectory(dir.filePath("above/") + QFileInfo(first).fileName()))).path(),
              first);
}

TEST_F(OwnedStagingTest, SealsASmallStageWithTheExactMarkerAndReadsItBack)
{
    const QString stage = sf::makeStage(parent(), sf::nonceA);
    sf::fillSmallStage(stage);
    const StagedUpdateProvenanceState written = seal(stage);

    const QByteArray bytes = sf::readFile(stage + "/.updrover_stage_provenance.json");
    EXPECT_EQ(bytes, sf::smallStageMarker());
    EXPECT_FALSE(bytes.endsWith('\n'));
    EXPECT_EQ(written.markerSha256, shared::sha256DigestText(bytes));
    EXPECT_EQ(written.provenance.canonicalJson(), QString::fromUtf8(bytes));

    const StagedUpdateProvenanceState read = runTask(readStagedUpdateProvenance(stage));
    EXPECT_EQ(read.provenance, written.provenance);
    EXPECT_EQ(read.markerSha256, written.markerSha256);
    EXPECT_EQ(runTask(verifyStagedUpdateProvenance(false, written.markerSha256, stage)), written.provenance);

    // A marker is written once.
    EXPECT_EQ(stagingOutcome([&] { seal(stage); }, parent()),
              "fs: Stage provenance marker already exists. @ updrover_stage_" + sf::nonceA
                  + "/.updrover_stage_provenance.json");
    EXPECT_EQ(sf::readFile(stage + "/.updrover_stage_provenance.json"), bytes);
}

TEST_F(OwnedStagingTest, WriteRefusesUnboundStagesAndInvalidMetadataBeforeWritingAnything)
{
    const QString stage = sf::makeStage(parent(), sf::nonceA);
    const QString foreign = sf::makeDirectory(parent() + "/not_a_stage");
    const auto write = [&](QString artifact, QString descriptor, QString nonce, QString packageId, QString root) {
        return stagingOutcome([&] { runTask(writeStagedUpdateProvenance(artifact, descriptor, nonce, packageId, root)); },
                       parent());
    };
    EXPECT_EQ(write(sf::digestA, sf::digestB, sf::nonceB, package, stage),
              "format: Stage root is not bound to its marker nonce.");
    EXPECT_EQ(write(sf::digestA, sf::digestB, sf::nonceA, package, foreign),
              "format: Stage root is not bound to its marker nonce.");
    EXPECT_EQ(write(sf::digestA, sf::digestB, sf::nonceA, " \n", stage), "format: Stage provenance metadata is invalid.");
    EXPECT_EQ(write(sf::digestA.toUpper(), sf::digestB, sf::nonceA, package, stage),
              "format: Stage provenance metadata is invalid.");
    EXPECT_EQ(write(sf::digestA, "abc", sf::nonceA, package, stage), "format: Stage provenance metadata is invalid.");
    EXPECT_EQ(write(sf::digestA, sf::digestB, sf::nonceA, package, parent() + "/missing"),
              "fs: stage root must be a real directory. @ missing");
    EXPECT_FALSE(QFileInfo::exists(stage + "/.updrover_stage_provenance.json"));

    // The package id is kept as given, untrimmed.
    const StagedUpdateProvenanceState state =
        runTask(writeStagedUpdateProvenance(sf::digestA, sf::digestB, sf::nonceA, " com.quorvane.app ", stage));
    EXPECT_EQ(state.provenance.packageId(), " com.quorvane.app ");
    EXPECT_TRUE(state.provenance.entries().isEmpty());
    EXPECT_TRUE(state.provenance.canonicalJson().contains("\"entries\":[]"));
}

TEST_F(OwnedStagingTest, InventoryRefusesPipesAndLinksLeavingTheStage)
{
    const struct {
        const char *name;
        std::function<void(const QString &)> plant;
        QString failure;
    } cases[] = {
        {"pipe", [](const QString &s) { sf::makeFifo(s + "/pipe"); },
         "fs: Unsupported staged filesystem entry. @ updrover_stage_" + sf::nonceA + "/pipe"},
        {"parent link", [](const QString &s) { sf::makeLink(s + "/up", "../escape"); },
         "format: Invalid symlink target: ../escape"},
        {"absolute link", [](const QString &s) { sf::makeLink(s + "/abs", "/etc/passwd"); },
         "format: Invalid symlink target: /etc/passwd"},
        {"name with a backslash", [](const QString &s) { sf::writeFile(s + "/a\\b", ""); },
         "format: Invalid inventory path: a\\b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString stage = sf::makeStage(parent(), sf::nonceA);
        c.plant(stage);
        EXPECT_EQ(stagingOutcome([&] { seal(stage); }, parent()), c.failure);
        EXPECT_FALSE(QFileInfo::exists(stage + "/.updrover_stage_provenance.json"));
        QDir(stage).removeRecursively();
    }
}

TEST_F(OwnedStagingTest, ReadAcceptsOnlyTheCanonicalBytesInTheStageTheNonceNames)
{
    const QString stage = sealedSmallStage();
    const QString markerPath = stage + "/.updrover_stage_provenance.json";
    const QByteArray canonical = sf::readFile(markerPath);
    const auto reread = [&](const QByteArray &bytes) {
        QFile::remove(markerPath);
        sf::writeFile(markerPath, bytes);
        return stagingOutcome([&] { runTask(readStagedUpdateProvenance(stage)); }, parent());
    };
    QByteArray reordered = canonical;
    reordered.replace("{\"artifactSha256\":\"" + sf::digestA.toLatin1() + "\",",
                      "{").replace(",\"nonce\"", ",\"artifactSha256\":\"" + sf::digestA.toLatin1() + "\",\"nonce\"");
    ASSERT_NE(reordered, canonical);
    EXPECT_EQ(reread(QByteArray(canonical).replace("\"nonce\":", "\"nonce\": ")),
              "format: Stage provenance marker is not canonical.");
    EXPECT_EQ(reread(reordered), "format: Stage provenance marker is not canonical.");
    EXPECT_EQ(reread(canonical + "\n"), "format: Stage provenance marker is not canonical.");
    EXPECT_EQ(reread(QByteArray(canonical).replace("App.app/Info.txt", "App.app\\/Info.txt")),
              "format: Stage provenance marker is not canonical.");
    EXPECT_EQ(reread(QByteArray(canonical).replace("\"schemaVersion\":1", "\"schemaVersion\":1.0")),
              "format: Stage provenance marker is not canonical.");
    EXPECT_EQ(reread("\xef\xbb\xbf" + canonical), "format: Stage provenance marker is not canonical.");
    EXPECT_EQ(reread(QByteArray(canonical).replace("com.quorvane.app", "com.quorvane.\xff")),
              "format: Stage provenance marker is not valid UTF-8 JSON.");
    EXPECT_EQ(reread(canonical), "ok");

    // The marker moved into a stage named after another nonce.
    const QString other = sf::makeStage(parent(), sf::nonceB);
    QFile::copy(markerPath, other + "/.updrover_stage_provenance.json");
    EXPECT_EQ(stagingOutcome([&] { runTask(readStagedUpdateProvenance(other)); }),
              "format: Stage root is not bound to its marker nonce.");

    // A marker that is a link to a valid one, a folder, or nothing.
    const QString linked = sf::makeStage(parent() + "/linked", sf::nonceA);
    sf::makeLink(linked + "/.updrover_stage_provenance.json", QFile::encodeName(markerPath));
    EXPECT_EQ(stagingOutcome([&] { runTask(readStagedUpdateProvenance(linked)); }),
              "format: Stage provenance marker is missing or not a file.");
    EXPECT_EQ(stagingOutcome([&] { runTask(readStagedUpdateProvenance(sf::makeStage(parent() + "/empty", sf::nonceA))); }),
              "format: Stage provenance marker is missing or not a file.");
}

TEST_F(OwnedStagingTest, MarkerParsingRefusesInReadingOrder)
{
    const Json entry{{"kind", "file"}, {"length", 6}, {"path", "a"}, {"sha256", sf::digestA.toStdString()}};
    const Json base{{"artifactSha256", sf::digestA.toStdString()},
                    {"descriptorSha256", sf::digestB.toStdString()},
                    {"entries", Json::array({entry})},
                    {"nonce", sf::nonceA.toStdString()},
                    {"packageId", "com.quorvane.app"},
                    {"schemaVersion", 1}};
    const auto with = [&](const char *key, Json value) {
        Json json = base;
        json[key] = std::move(value);
        return json;
    };
    const auto withEntries = [&](const std::vector<Json> &entries) {
        Json list = Json::array();
        for (const Json &e : entries) {
            list.push_back(e);
        }
        return with("entries", list);
    };
    const auto entryWith = [&](const char *key, Json value) {
        Json json = entry;
        if (value.is_discarded()) {
            json.erase(key);
        } else {
            json[key] = std::move(value);
        }
        return json;
    };
    const Json gone = Json(Json::value_t::discarded);
    const auto changed = [](Json json, const char *key, Json value) {
        json[key] = std::move(value);
        return json;
    };
    const Json directory{{"kind", "directory"}, {"length", 0}, {"path", "d"}};
    const Json link{{"kind", "symlink"}, {"length", 0}, {"path", "l"}, {"target", "d"}};

    const struct {
        const char *name;
        Json json;
        const char *failure;
    } cases[] = {
        {"valid", base, "ok"},
        {"a list", Json::array(), "format: stage provenance must be an object."},
        {"schema 2", with("schemaVersion", 2), "format: Unsupported stage provenance schema."},
        {"schema as text", with("schemaVersion", "1"), "format: Unsupported stage provenance schema."},
        {"empty nonce", with("nonce", ""), "format: Stage provenance nonce is invalid."},
        {"numeric package", with("packageId", 5), "format: Stage provenance packageId is invalid."},
        {"upper-case nonce", with("nonce", sf::nonceA.toUpper().toStdString()), "format: Stage provenance identity is invalid."},
        {"blank package", with("packageId", "  "), "format: Stage provenance identity is invalid."},
        {"short digest", with("artifactSha256", "abc"), "format: Stage provenance SHA-256 is invalid."},
        {"entries as object", with("entries", Json::object()), "format: Stage provenance entries are invalid."},
        {"entry not an object", withEntries({"a"}), "format: provenance entry must be an object."},
        {"entry without path", withEntries({entryWith("path", gone)}), "format: Stage provenance path is invalid."},
        {"entry path escaping", withEntries({entryWith("path", "../a")}), "format: Invalid entry path: ../a"},
        {"entry without kind", withEntries({entryWith("kind", "")}), "format: Stage provenance kind is invalid."},
        {"negative length", withEntries({entryWith("length", -1)}), "format: Provenance entry length is invalid."},
        {"length 6.0", withEntries({entryWith("length", 6.0)}), "format: Provenance entry length is invalid."},
        {"file without digest", withEntries({entryWith("sha256", gone)}), "format: Provenance file entry is invalid."},
        {"file with target", withEntries({entryWith("target", "x")}), "format: Provenance file entry is invalid."},
        {"directory with null digest", withEntries({changed(directory, "sha256", nullptr)}),
         "format: Provenance directory entry is invalid."},
        {"directory with length", withEntries({changed(directory, "length", 1)}),
         "format: Provenance directory entry is invalid."},
        {"link without target", withEntries({changed(link, "target", nullptr)}),
         "format: Provenance symlink entry is invalid."},
        {"link leaving", withEntries({changed(link, "target", "../x")}), "format: Invalid symlink target: ../x"},
        {"unknown kind", withEntries({entryWith("kind", "fifo")}), "format: Unsupported provenance entry kind: fifo"},
        {"duplicate", withEntries({directory, directory}), "format: Duplicate provenance path: d"},
        {"unsorted", withEntries({link, directory}), "format: Stage provenance entries are not sorted."},
        {"sorted", withEntries({entry, directory, link}), "ok"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stagingOutcome([&] { StagedUpdateProvenance::fromJson(c.json); }), c.failure) << c.name;
    }
    EXPECT_EQ(StagedUpdateProvenance::fromJson(base).toJson(), base);
    EXPECT_EQ(StagedUpdateProvenanceEntry::fromJson(link).toJson(), link);
}

TEST_F(OwnedStagingTest, VerifyFindsEveryChangeAndWithAllowMissingOnlyAcceptsRemovals)
{
    const struct {
        const char *name;
        std::function<void(const QString &)> change;
        const char *strict;
        const char *allowingMissing;
    } cases[] = {
        {"unchanged", [](const QString &) {}, "ok", "ok"},
        {"tampered file", [](const QString &s) { sf::writeFile(s + "/App.app/Info.txt", "HELLO\n"); },
         "format: Staged update inventory changed.", "format: Staged update inventory changed."},
        {"added file", [](const QString &s) { sf::writeFile(s + "/extra", ""); },
         "format: Staged update inventory changed.", "format: Staged update inventory changed."},
        {"relinked", [](const QString &s) { QFile::remove(s + "/Current"); sf::makeLink(s + "/Current", "App.app/Info.txt"); },
         "format: Staged update inventory changed.", "format: Staged update inventory changed."},
        {"installed bundle gone", [](const QString &s) { QDir(s + "/App.app").removeRecursively(); },
         "format: Staged update inventory changed.", "ok"},
        {"mode changed only", [](const QString &s) { QFile(s + "/App.app/Info.txt").setPermissions(QFile::ReadOwner); },
         "ok", "ok"},
        {"pipe planted", [](const QString &s) { sf::makeFifo(s + "/App.app/pipe"); },
         "fs: Unsupported staged filesystem entry. @ updrover_stage_0f8fad5b-d9cb-469f-a165-70867728950e/App.app/pipe",
         "fs: Unsupported staged filesystem entry. @ updrover_stage_0f8fad5b-d9cb-469f-a165-70867728950e/App.app/pipe"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString stage = sf::makeStage(parent(), sf::nonceA);
        sf::fillSmallStage(stage);
        const QString digest = seal(stage).markerSha256;
        c.change(stage);
        EXPECT_EQ(verifyOutcome(stage, digest), c.strict);
        EXPECT_EQ(verifyOutcome(stage, digest, true), c.allowingMissing);
        QDir(stage).removeRecursively();
    }

    const QString stage = sealedSmallStage();
    EXPECT_EQ(verifyOutcome(stage, sf::digestA), "format: Stage provenance marker digest changed.");
    EXPECT_EQ(verifyOutcome(stage, shared::sha256DigestText(sf::smallStageMarker()).toUpper()),
              "format: Expected provenance SHA-256 is invalid.");
}

TEST_F(OwnedStagingTest, DeleteRemovesOnlyAVerifiedStageOfItsParentWithItsNonce)
{
    const QString stage = sealedSmallStage();
    const auto remove = [&](QString nonce, QString from, QString root, bool allowMissing = false) {
        return stagingOutcome([&] { runTask(deleteOwnedStagingDirectory(nonce, from, root, allowMissing)); }, parent());
    };
    EXPECT_EQ(remove("not-a-nonce", parent(), stage), "format: Owned staging cleanup nonce is invalid.");
    EXPECT_EQ(remove(sf::nonceA, parent() + "/..", stage), "fs: Owned staging cleanup path escapes parent. @ updrover_stage_" + sf::nonceA);
    EXPECT_EQ(remove(sf::nonceB, parent(), stage), "format: Stage root is not bound to its marker nonce.");

    // A stage whose marker names another nonce than its directory.
    const QString renamed = sf::makeStage(parent(), sf::nonceB);
    QFile::copy(stage + "/.updrover_stage_provenance.json", renamed + "/.updrover_stage_provenance.json");
    EXPECT_EQ(remove(sf::nonceB, parent(), renamed), "format: Stage root is not bound to its marker nonce.");

    sf::writeFile(stage + "/App.app/Info.txt", "changed");
    EXPECT_EQ(remove(sf::nonceA, parent(), stage), "format: Staged update inventory changed.");
    EXPECT_TRUE(QFileInfo::exists(stage));
    QFile::remove(stage + "/App.app/Info.txt");
    EXPECT_EQ(remove(sf::nonceA, parent(), stage), "format: Staged update inventory changed.");
    EXPECT_EQ(remove(sf::nonceA, parent(), stage, true), "ok");
    EXPECT_FALSE(QFileInfo::exists(stage));
}

class StaleStageSweepTest : public OwnedStagingTest {
protected:
    QString stageAged(const QString &nonce, std::chrono::hours age, const QString &markerNonce)
    {
        const QString stage = sf::makeStage(parent(), nonce);
        sf::fillSmallStage(stage);
        if (markerNonce == nonce) {
            seal(stage, nonce);
        } else {
            // A marker copied from a stage of another nonce.
            const QString donor = sf::makeStage(parent() + "/donor", markerNonce);
            sf::fillSmallStage(donor);
            seal(donor, markerNonce);
            QFile::copy(donor + "/.updrover_stage_provenance.json", stage + "/.updrover_stage_provenance.json");
        }
        sf::setModified(stage, clock.now() - age);
        return stage;
    }

    StagingDirectoryCleanupReport sweep(QSet<QString> keep = {})
    {
        return runTask(cleanupStaleUpdroverStagingDirectories(parent(), clock, std::move(keep)));
    }

    FakeClock clock{std::chrono::system_clock::now()};
};

TEST_F(StaleStageSweepTest, RemovesOnlyVerifiedStagesOlderThanSevenDays)
{
    const QString nonceC = QStringLiteral("16fd2706-8baf-433b-82eb-8c7fada847da");
    const QString nonceD = QStringLiteral("886313e1-3b8a-4372-9b90-0c9aee199e5d");
    const QString nonceE = QStringLiteral("a3bb189e-8bf9-4888-9912-ace4e6543002");
    const QString old = stageAged(sf::nonceA, 8 * 24h, sf::nonceA);
    const QString young = stageAged(sf::nonceB, 6 * 24h, sf::nonceB);
    const QString mismatched = stageAged(nonceC, 8 * 24h, nonceD);
    const QString tampered = stageAged(nonceE, 8 * 24h, nonceE);
    sf::writeFile(tampered + "/App.app/Info.txt", "changed");
    sf::setModified(tampered, clock.now() - 8 * 24h);
    const QString foreign = sf::makeDirectory(parent() + "/updrover_stage_not-a-nonce");
    sf::setModified(foreign, clock.now() - 30 * 24h);
    const QString plainFile = sf::writeFile(parent() + "/updrover_stage_file", "");
    sf::setModified(plainFile, clock.now() - 30 * 24h);
    sf::makeLink(parent() + "/updrover_stage_link", QFile::encodeName(old));

    const StagingDirectoryCleanupReport report = sweep();
    EXPECT_EQ(report.removedCount, 1);
    EXPECT_TRUE(report.failedPaths.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(old));
    for (const QString &kept : {young, mismatched, tampered, foreign, plainFile}) {
        EXPECT_TRUE(QFileInfo::exists(kept)) << kept.toStdString();
    }
}

TEST_F(StaleStageSweepTest, KeepsTheGivenPathsNotesFileSystemFailuresAndToleratesAMissingParent)
{
    const QString kept = stageAged(sf::nonceA, 8 * 24h, sf::nonceA);
    const QString piped = stageAged(sf::nonceB, 8 * 24h, sf::nonceB);
    sf::makeFifo(piped + "/pipe");
    sf::setModified(piped, clock.now() - 8 * 24h);

    const StagingDirectoryCleanupReport report = sweep({kept});
    EXPECT_EQ(report.removedCount, 0);
    EXPECT_EQ(report.failedPaths, QStringList{piped});
    EXPECT_TRUE(QFileInfo::exists(kept));
    EXPECT_TRUE(QFileInfo::exists(piped));

    EXPECT_EQ(runTask(cleanupStaleUpdroverStagingDirectories(parent() + "/missing", clock)).removedCount, 0);
}

// Update work a process holds stays while that process lives and goes at the next
// cleanup once it has ended, however it ended (a SIGKILL releases the hold as surely as an
// exit). Holders are real processes: the flock tool holding each folder as a running
// quorvane holds its stages and unpacking folders. Links, files and kept stages stay.
TEST_F(OwnedStagingTest, AbandonedUpdateWorkGoesAndHeldWorkStays)
{
    struct Row {
        const char *name;
        const char *folder;
        // "none", "live" (a holder runs through the cleanup), "killed" (SIGKILL before it).
        const char *holder;
        bool kept;
        bool remains;
    };
    const Row rows[] = {
        {"a sealed stage of another release", "updrover_stage_16fd2706-8baf-433b-82eb-8c7fada847da", "none", false, false},
        {"a stage killed before its marker", "updrover_stage_886313e1-3b8a-4372-9b90-0c9aee199e5d", "killed", false, false},
        {"an unpacking folder killed midway", ".updrover_extract_Ab12Cd", "killed", false, false},
        {"a stage with a partial download, killed", "updrover_stage_a3bb189e-8bf9-4888-9912-ace4e6543002", "killed", false,
         false},
        {"a stage a running process downloads into", "updrover_stage_0f8fad5b-d9cb-469f-a165-70867728950e", "live", false,
         true},
        {"an unpacking folder of a running process", ".updrover_extract_Ef34Gh", "live", false, true},
        {"the stage a pending install names", "updrover_stage_7c9e6679-7425-40de-944b-e07fc1f90ae7", "none", true, true},
    };
    std::vector<std::unique_ptr<QProcess>> holders;
    std::vector<pid_t> holderGroups;
    QSet<QString> keep;
    for (const Row &row : rows) {
        const QString folder = sf::makeDirectory(parent() + u'/' + QLatin1StringView(row.folder));
        sf::fillSmallStage(folder);
        sf::writeFile(folder + "/.updrover_artifact.zip.part", QByteArray(4096, 'z'));
        if (row.kept) {
            keep.insert(folder);
        }
        if (QLatin1StringView(row.holder) == u"none") {
            continue;
        }
        auto holder = std::make_unique<QProcess>();
        // A group of its own, so that ending the holder ends its sleep too.
        holder->setChildProcessModifier([] { ::setpgid(0, 0); });
        const QString held = folder + "/.held";
        // -o: the lock stays with the flock process alone, which the kill ends.
        holder->start(QStringLiteral("flock"), {QStringLiteral("-o"), folder, QStringLiteral("sh"), QStringLiteral("-c"),
                                                QStringLiteral(": >'%1'; exec sleep 600").arg(held)});
        ASSERT_TRUE(holder->waitForStarted(10000)) << row.name;
        holderGroups.push_back(static_cast<pid_t>(holder->processId()));
        ASSERT_TRUE(qv::test::pumpUntil([&] { return QFile::exists(held); }, 30s)) << row.name;
        ASSERT_TRUE(shared::workFolderHeld(folder)) << row.name;
        if (QLatin1StringView(row.holder) == u"killed") {
            holder->kill();
            ASSERT_TRUE(holder->waitForFinished(10000));
            EXPECT_FALSE(shared::workFolderHeld(folder)) << row.name;
        }
        holders.push_back(std::move(holder));
    }
    const QString link = parent() + "/updrover_stage_link";
    sf::makeLink(link, QFile::encodeName(sf::makeDirectory(parent() + "/elsewhere")));
    const QString file = sf::writeFile(parent() + "/updrover_stage_file", "");

    const StagingDirectoryCleanupReport report = runTask(cleanupAbandonedUpdateWork(parent(), keep));
    EXPECT_EQ(report.failedPaths, QStringList());
    for (const Row &row : rows) {
        EXPECT_EQ(QFileInfo::exists(parent() + u'/' + QLatin1StringView(row.folder)), row.remains) << row.name;
    }
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(file));
    // The killed row's sleep outlived its flock; the group reaches it.
    for (const pid_t group : holderGroups) {
        ::kill(-group, SIGKILL);
    }
    for (const auto &holder : holders) {
        holder->waitForFinished(10000);
    }
    // A missing folder has nothing to remove.
    EXPECT_EQ(runTask(cleanupAbandonedUpdateWork(parent() + "/missing")).removedCount, 0);
}

// A folder this process claims is held until it is released.
TEST_F(OwnedStagingTest, AClaimedWorkFolderIsHeldUntilReleased)
{
    const QString folder = sf::makeDirectory(parent() + "/.updrover_extract_Xy");
    EXPECT_FALSE(shared::workFolderHeld(folder));
    ASSERT_TRUE(shared::claimWorkFolder(folder));
    EXPECT_TRUE(shared::workFolderHeld(folder));
    EXPECT_EQ(runTask(cleanupAbandonedUpdateWork(parent())).removedCount, 0);
    shared::releaseWorkFolder(folder);
    EXPECT_FALSE(shared::workFolderHeld(folder));
    EXPECT_EQ(runTask(cleanupAbandonedUpdateWork(parent())).removedCount, 1);
}

// A check's and a package check's folders in the temporary folder: those a killed run
// left go, one a running check holds stays, and so does anything else there.
TEST_F(OwnedStagingTest, TheTemporaryFoldersOfKilledChecksAreRemoved)
{
    const QString index = sf::makeDirectory(parent() + "/updrover_index_Ab12Cd");
    sf::writeFile(index + "/app-archive.json", "{}");
    const QString expansion = sf::makeDirectory(parent() + "/updrover_pkg_expand_Ef34Gh");
    sf::makeDirectory(expansion + "/expanded");
    const QString running = sf::makeDirectory(parent() + "/updrover_index_Ij56Kl");
    const QString foreign = sf::makeDirectory(parent() + "/updrover_other_Mn78Op");
    ASSERT_TRUE(shared::claimWorkFolder(running));

    const StagingDirectoryCleanupReport report = runTask(cleanupAbandonedTemporaryWork(parent()));
    EXPECT_EQ(report.removedCount, 2);
    EXPECT_FALSE(QFileInfo::exists(index));
    EXPECT_FALSE(QFileInfo::exists(expansion));
    EXPECT_TRUE(QFileInfo::exists(running));
    EXPECT_TRUE(QFileInfo::exists(foreign));
    shared::releaseWorkFolder(running);
}

} // namespace
} // namespace qv::updrover

#include "packages/updrover/macos/UpdroverKit/mac_verified_stage.h"
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/test/client/update_client_fixture.h"
#include "testkit/small_file_system.h"
#include "testkit/strict.h"
#include "testkit/unwritable_folder.h"

#include <QFileInfo>

#include <optional>
#include <vector>

namespace qv::updrover {
namespace {

using test::PublishedRelease;
using test::feedPackageId;
namespace sf = updrover::stagefixture;

class UpdateClientTest : public test::UpdateClientFixture {
protected:
    std::shared_ptr<UpdateCheckResult> check(UpdateClient &client) { return run(client.checkForUpdate()); }

    std::shared_ptr<UpdateStageResult> stage(UpdateClient &client, std::shared_ptr<UpdateCheckResult> result)
    {
        return run(client.downloadVerifyAndStage(std::move(result)));
    }

    QString stageFailure(UpdateClient &client, std::shared_ptr<UpdateCheckResult> result)
    {
        return failureOf([&] { return client.downloadVerifyAndStage(result); });
    }

    QString claimFailure(UpdateClient &client, const std::shared_ptr<UpdateStageResult> &staged,
                         const QString &packageId = feedPackageId)
    {
        return failureOf([&] {
            return client.claimRetainedVerifiedStageForDispatch(packageId, staged->generation, staged->token, staged);
        });
    }
};

TEST_F(UpdateClientTest, ChecksFindNothingThenTheNewerReleaseAndLeaveNoMetadataBehind)
{
    feed.publish({PublishedRelease().at("1.4.0", 140)});
    auto client = makeClient();
    EXPECT_EQ(check(*client), nullptr);
    EXPECT_EQ(client->generation(), 1u);

    feed.publish({PublishedRelease().at("1.4.0", 140), PublishedRelease{}});
    const auto found = check(*client);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->generation, 2u);
    EXPECT_EQ(found->token, client->token());
    EXPECT_FALSE(found->used);
    EXPECT_EQ(found->item.version, "1.5.0");
    EXPECT_EQ(found->descriptor.version, "1.5.0");
    EXPECT_EQ(found->descriptor.artifact.kind, "zip");
    EXPECT_EQ(found->index.items.size(), 2);
    EXPECT_EQ(temporariesLeft(), QStringList());

    // Each check reads the index; only one that selected a release reads its descriptor.
    QStringList asked;
    for (const auto &request : releaseFeed.requests()) {
        asked << request.path;
    }
    EXPECT_EQ(asked, QStringList({"app-archive.json", "app-archive.json", "1.5.0/release.json"}));
}

struct CheckCase {
    const char *name;
    PublishedRelease release;
    // "offered", "none", or the failure.
    QString outcome;
};

TEST_F(UpdateClientTest, CheckOutcomes)
{
    const auto sign = [this](Json &json) {
        json = feed.sign(ReleaseDocumentKind::descriptor, json, feed.strangerKey);
    };
    const CheckCase cases[] = {
        {"a newer release", {}, "offered"},
        {"the same version", PublishedRelease().at("1.4.0", 140), "none"},
        {"a descriptor for another platform",
         PublishedRelease().withDescriptor([](Json &j) { j["platform"] = "windows"; j["artifact"]["kind"] = "zip"; }), "none"},
        {"a descriptor for another channel", PublishedRelease().withDescriptor([](Json &j) { j["channel"] = "beta"; }), "none"},
        {"an updater too old for the release", PublishedRelease().withDescriptor([](Json &j) { j["minimumUpdaterVersion"] = "3.3.0"; }),
         "none"},
        {"exactly this updater's version", PublishedRelease().withDescriptor([](Json &j) { j["minimumUpdaterVersion"] = "3.2.12"; }),
         "offered"},
        {"a minimum OS no one checks here", PublishedRelease().withDescriptor([](Json &j) { j["minimumOS"] = {{"macos", "99.0"}}; }),
         "offered"},
        {"an item with a build number, a descriptor without",
         PublishedRelease().at("1.5.0", 141).withDescriptor([](Json &j) { j.erase("buildNumber"); }),
         "format: release.json buildNumber does not match app-archive.json: expected 141, got null."},
        {"another version in the descriptor", PublishedRelease().withDescriptor([](Json &j) { j["version"] = "1.5.1"; }),
         "format: release.json version does not match app-archive.json: expected 1.5.0, got 1.5.1."},
        {"a package id differing only in letter case",
         PublishedRelease().withDescriptor([](Json &j) { j["packageId"] = "com.quorvane.App"; }),
         "format: release.json packageId does not match expected package identity: expected com.quorvane.app, got "
         "com.quorvane.App."},
        {"a descriptor signed by a stranger", PublishedRelease().tamperedAfterSigning(sign),
         "state: release.json signature verification failed."},
        {"a descriptor changed after signing", PublishedRelease().tamperedAfterSigning([](Json &j) { j["appName"] = "Other.app"; }),
         "state: release.json signature verification failed."},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        feed.publish({c.release});
        auto client = makeClient();
        std::shared_ptr<UpdateCheckResult> result;
        const QString failure = failureOf([&]() -> QCoro::Task<void> { result = co_await client->checkForUpdate(); });
        EXPECT_EQ(failure == u"ok" ? (result ? QStringLiteral("offered") : QStringLiteral("none")) : failure, c.outcome);
        EXPECT_EQ(temporariesLeft(), QStringList());
    }
}

TEST_F(UpdateClientTest, RefusesAnIndexThatIsNotSignedByTheReleaseKeyOrNotAnObject)
{
    feed.publish({PublishedRelease{}}, {}, &feed.strangerKey);
    auto client = makeClient();
    EXPECT_EQ(failureOf([&] { return client->checkForUpdate(); }),
              "format: app-archive.json signature verification failed.");

    releaseFeed.setFile("app-archive.json", "[1, 2]");
    EXPECT_EQ(failureOf([&] { return client->checkForUpdate(); }), "format: app-archive.json must contain a JSON object.");
    releaseFeed.setFile("app-archive.json", "{\"schemaVersion\": 3,");
    EXPECT_EQ(failureOf([&] { return client->checkForUpdate(); }), "format: app-archive.json is not valid UTF-8 JSON.");
    releaseFeed.setFile("app-archive.json", QByteArray(UpdateClient::metadataByteLimit + 1, ' '));
    EXPECT_TRUE(failureOf([&] { return client->checkForUpdate(); }).startsWith("update: Update download from "));
    EXPECT_EQ(temporariesLeft(), QStringList());
}

TEST_F(UpdateClientTest, StagesAZipVerifiedAndSealedWithTheSignedManifest)
{
    feed.publish({PublishedRelease{}});
    auto client = makeClient();
    const auto found = check(*client);
    ASSERT_NE(found, nullptr);
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const auto staged = run(client->downloadVerifyAndStage(
        found, [&](std::int64_t received, std::optional<std::int64_t> total) { progress.emplace_back(received, total.value_or(-1)); }));

    const QString root = QFileInfo(staged->path).path();
    EXPECT_EQ(staged->path, root + "/Quorvane.app");
    EXPECT_EQ(QFileInfo(root).fileName(), "updrover_stage_" + staged->provenance.nonce());
    EXPECT_EQ(namesIn(root), QStringList({".updrover_artifact.zip", ".updrover_release_manifest.json",
                                          ".updrover_stage_provenance.json", "Quorvane.app"}));
    EXPECT_EQ(sf::readFile(root + "/.updrover_artifact.zip"), test::SignedReleaseFeed::zipArtifact());
    const QByteArray manifest = sf::readFile(root + "/.updrover_release_manifest.json");
    EXPECT_EQ(manifest, shared::canonicalJsonBytes(found->descriptor.toJson()));
    EXPECT_EQ(staged->provenance.descriptorSha256(), shared::sha256DigestText(manifest));
    EXPECT_EQ(staged->provenance.artifactSha256(), found->descriptor.artifact.sha256);
    EXPECT_EQ(staged->provenanceSha256, shared::sha256DigestText(sf::readFile(root + "/.updrover_stage_provenance.json")));
    EXPECT_EQ(staged->generation, found->generation);
    EXPECT_TRUE(found->used);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(std::int64_t(found->descriptor.artifact.length), std::int64_t(found->descriptor.artifact.length)));

    // The running bundle's identity and team, then the staged bundle's signature,
    // assessment, ticket, identity and team.
    QStringList gates;
    for (const auto &line : tools.commandLines()) {
        gates << line.mid(0, 2).join(u' ');
    }
    EXPECT_EQ(gates, QStringList({"/usr/bin/ditto -x", "/usr/bin/plutil -extract", "/usr/bin/codesign -dv",
                                  "/usr/bin/codesign --verify", "/usr/sbin/spctl --assess", "/usr/bin/xcrun stapler",
                                  "/usr/bin/plutil -extract", "/usr/bin/codesign -dv"}));

    // The installer's own verification of the stage accepts what the app staged.
    const auto verified = updroverkit::MacVerifiedStage::loadAndVerify(
        QUrl::fromLocalFile(staged->path), QUrl::fromLocalFile(root), feedPackageId, {{feed.keyId, feed.key.publicKey}});
    EXPECT_EQ(verified.provenance.markerSHA256, staged->provenanceSha256);
    EXPECT_EQ(verified.artifactKind, "zip");

    // Claimed once, with the registry's canonical entry.
    const RetainedVerifiedStage retained = run(
        client->claimRetainedVerifiedStageForDispatch(feedPackageId, staged->generation, staged->token, staged));
    EXPECT_EQ(retained.stagedPath, QFileInfo(staged->path).canonicalFilePath());
    EXPECT_EQ(retained.provenanceState.markerSha256, staged->provenanceSha256);
    EXPECT_EQ(claimFailure(*client, staged), "state: Staged update has already been claimed for dispatch.");
}

TEST_F(UpdateClientTest, StagesDiskImagesAndInstallerPackagesThroughTheSimulatedTools)
{
    feed.publish({PublishedRelease().ofKind("dmg")});
    auto client = makeClient();
    const auto dmg = stage(*client, check(*client));
    const QString dmgRoot = QFileInfo(dmg->path).path();
    EXPECT_EQ(namesIn(dmgRoot), QStringList({".updrover_release_manifest.json", ".updrover_stage_provenance.json",
                                             "Quorvane.app", "artifact.dmg"}));
    EXPECT_TRUE(tools.commandLines().contains(QStringList({"/usr/bin/hdiutil", "detach", "/Volumes/Quorvane"})));
    EXPECT_TRUE(tools.commandLines().contains(
        QStringList({"/usr/bin/ditto", "/Volumes/Quorvane/Quorvane.app", dmgRoot + "/Quorvane.app"})));

    feed.publish({PublishedRelease().ofKind("pkgInstaller")});
    const auto pkg = stage(*client, check(*client));
    EXPECT_TRUE(pkg->path.contains("/updrover_stage_"));
    EXPECT_EQ(namesIn(pkg->path), QStringList({".updrover_release_manifest.json", ".updrover_stage_provenance.json",
                                               "installer.pkg"}));
    const auto verified = updroverkit::MacVerifiedStage::loadAndVerify(
        QUrl::fromLocalFile(pkg->path), QUrl::fromLocalFile(pkg->path), feedPackageId, {{feed.keyId, feed.key.publicKey}});
    EXPECT_EQ(verified.expectedPackageIDs, QStringList({"com.quorvane.pkg"}));

    run(client->claimRetainedVerifiedStageForDispatch(feedPackageId, pkg->generation, pkg->token, pkg));
    EXPECT_EQ(claimFailure(*client, pkg), "state: Staged update has already been claimed for dispatch.");
    // The disk image's stage belongs to an older check, yet is still the one it staged.
    run(client->claimRetainedVerifiedStageForDispatch(feedPackageId, dmg->generation, dmg->token, dmg));
}

struct StagingFailureCase {
    const char *name;
    PublishedRelease release;
    std::function<void(UpdateClientTest &)> arrange;
    QString failure;
};

TEST_F(UpdateClientTest, AFailedStagingLeavesNoStageBehind)
{
    const QByteArray zip = test::SignedReleaseFeed::zipArtifact();
    QByteArray sameLengthOtherBytes = zip;
    sameLengthOtherBytes[sameLengthOtherBytes.size() - 1] = char(sameLengthOtherBytes.back() ^ 1);
    const StagingFailureCase cases[] = {
        {"an artifact of the right length with another digest",
         PublishedRelease().withDescriptor([=](Json &j) { j["artifact"]["sha256"] = shared::sha256DigestText(sameLengthOtherBytes).toStdString(); }),
         {},
         "file: Artifact SHA-256 mismatch: expected " + shared::sha256DigestText(sameLengthOtherBytes) + ", got "
             + shared::sha256DigestText(zip)},
        {"an artifact longer than signed",
         PublishedRelease().withDescriptor([=](Json &j) { j["artifact"]["length"] = zip.size() - 1; }),
         {},
         "update: "},
        {"a top-level bundle that is a link",
         {},
         [](UpdateClientTest &t) {
             t.unpack = [](const QString &destination) {
                 sf::makeBundle(destination + "/Real.app", feedPackageId);
                 sf::makeLink(destination + "/Quorvane.app", "Real.app");
             };
         },
         "format: Staged macOS app must be a real directory, not a symlink: "},
        {"a bundle signed by another team",
         {},
         [](UpdateClientTest &t) {
             t.teamOf = [](const QString &path) { return path.contains("updrover_stage_") ? "OTHERTEAM" : test::feedTeam; };
         },
         "state: TeamIdentifier mismatch: expected TEAM123456, got OTHERTEAM"},
        {"an untrusted bundle", {}, [](UpdateClientTest &t) { t.trusted = false; }, "process: Command failed with exit 1: "},
        {"a running bundle of another application",
         {},
         [](UpdateClientTest &t) { sf::writeFile(t.runningApp + "/Contents/Info.plist", test::infoPlist("com.other.app")); },
         "state: Current macOS app bundle identity does not match the updater client."},
        {"a package without the signed package id", PublishedRelease().ofKind("pkgInstaller"),
         [](UpdateClientTest &t) { t.expandedPackageId = "com.other.pkg"; },
         "state: Expanded PKG metadata did not contain expected package identifier com.quorvane.pkg."},
    };
    for (const StagingFailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        trusted = true;
        teamOf = [](const QString &) { return test::feedTeam; };
        unpack = [](const QString &destination) { sf::makeBundle(destination + "/Quorvane.app", feedPackageId); };
        copiedBundleIdentifier = feedPackageId;
        expandedPackageId = "com.quorvane.pkg";
        sf::writeFile(runningApp + "/Contents/Info.plist", test::infoPlist(feedPackageId));
        if (c.arrange) {
            c.arrange(*this);
        }
        feed.publish({c.release});
        auto client = makeClient();
        const auto found = check(*client);
        ASSERT_NE(found, nullptr);
        const QString failure = stageFailure(*client, found);
        EXPECT_TRUE(failure.startsWith(c.failure)) << failure.toStdString();
        if (c.failure != u"ok") {
            EXPECT_EQ(stagesLeft(), QStringList());
        }
        for (const QString &name : stagesLeft()) {
            QDir(stagingParent + u'/' + name).removeRecursively();
        }
    }
}

// A full disk and a folder this user cannot write are said as such, with the path they
// concern, and the failed staging leaves nothing behind. The disks are small file systems
// mounted over the staging folder (or the user's cache folder, where stages go by
// default); mounting needs the superuser, elsewhere a folder without write permission
// stands in for the read-only one.
TEST_F(UpdateClientTest, AFullDiskAndAnUnwritableStagingFolderAreToldAsSuch)
{
    const QString cache = dir.filePath("cache");
    ASSERT_TRUE(QDir().mkpath(cache));
    const QByteArray previousCache = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", cache.toUtf8());
    struct Case {
        const char *name;
        QString mountedOver;
        const char *options;
        bool defaultStagingRoot;
        const char *kind; // "diskFull" or "notWritable"
        QString path;     // what the error names; empty: not checked beyond its folder
    };
    const Case cases[] = {
        {"a full disk under the stages", stagingParent, "size=128k", false, "diskFull", {}},
        {"a read-only staging folder", stagingParent, "ro", false, "notWritable", stagingParent},
        {"a read-only cache folder", cache, "ro", true, "notWritable", cache},
    };
    PublishedRelease large;
    large.artifact = QByteArray(512 * 1024, 'x');
    feed.publish({large});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<qv::test::SmallFileSystem> disk;
        std::optional<qv::test::UnwritableFolder> unwritable;
        disk.emplace(c.mountedOver, QString::fromLatin1(c.options));
        if (!disk->held()) {
            if (QLatin1StringView(c.kind) == u"diskFull") {
                qv::test::skipRow(c.name, "only the superuser can mount a small disk here");
                continue;
            }
            unwritable.emplace(c.mountedOver);
            ASSERT_TRUE(unwritable->held());
        }
        UpdateClientServices with = services();
        if (c.defaultStagingRoot) {
            with.stagingParent.clear();
        }
        auto client = makeClient(with);
        const auto found = check(*client);
        ASSERT_NE(found, nullptr);
        std::exception_ptr failure;
        try {
            run(client->downloadVerifyAndStage(found));
        } catch (...) {
            failure = std::current_exception();
        }
        const std::optional<QString> described =
            failure ? std::optional(describeUpdateError(failure)) : std::nullopt;
        ASSERT_TRUE(described);
        if (QLatin1StringView(c.kind) == u"diskFull") {
            EXPECT_TRUE(described->startsWith("There is not enough disk space for the update. (path: " + c.mountedOver))
                << described->toStdString();
            EXPECT_EQ(namesIn(c.mountedOver), QStringList()) << "the failed staging left its files";
        } else {
            EXPECT_EQ(*described,
                      "The folder for the update's files cannot be written by this user. (path: " + c.path + ")");
        }
    }
    qputenv("XDG_CACHE_HOME", previousCache);
}

TEST_F(UpdateClientTest, ADevelopmentRunStagesZipsWithoutTheGatesOnlyWhenAllowed)
{
    feed.publish({PublishedRelease{}});
    runningApp = dir.filePath("build/bin");
    auto refused = makeClient();
    EXPECT_EQ(stageFailure(*refused, check(*refused)),
              "state: The running application is not a macOS app bundle, so the update's signature cannot be checked "
              "against it.");
    EXPECT_EQ(stagesLeft(), QStringList());

    UpdateClientServices allowed = services();
    allowed.allowUngatedDevelopmentRun = true;
    auto client = makeClient(std::move(allowed));
    tools.clearRuns();
    const auto staged = stage(*client, check(*client));
    EXPECT_TRUE(staged->path.endsWith("/Quorvane.app"));
    EXPECT_EQ(tools.commandLines().size(), 1) << "only ditto ran";
}

TEST_F(UpdateClientTest, ACheckResultIsUsableOnceByItsClientWhileItIsTheLatest)
{
    feed.publish({PublishedRelease{}});
    auto client = makeClient();
    auto other = makeClient();

    const auto first = check(*client);
    const auto second = check(*client);
    EXPECT_EQ(stageFailure(*client, first), "state: Update check result is stale.");
    EXPECT_TRUE(first->used);

    const auto foreign = check(*other);
    ASSERT_EQ(foreign->generation, 1u);
    EXPECT_EQ(stageFailure(*client, foreign), "state: Update check result was created by a different UpdateClient.");
    EXPECT_EQ(stageFailure(*other, foreign), "state: Update check result has already been used.")
        << "a result refused once stays used";

    stage(*client, second);
    EXPECT_EQ(stageFailure(*client, second), "state: Update check result has already been used.");
    EXPECT_EQ(stagesLeft().size(), 1);

    // A result kept across a newer check that found nothing is stale all the same.
    const auto kept = check(*other);
    feed.publish({});
    EXPECT_EQ(check(*other), nullptr);
    EXPECT_EQ(stageFailure(*other, kept), "state: Update check result is stale.");
}

TEST_F(UpdateClientTest, ClaimsCheckTheSessionThePackageThePathAndTheRetainedProvenance)
{
    feed.publish({PublishedRelease{}});
    auto client = makeClient();
    auto other = makeClient();
    const auto freshStage = [&] { return stage(*client, check(*client)); };

    auto staged = freshStage();
    EXPECT_EQ(failureOf([&] {
                  return client->claimRetainedVerifiedStageForDispatch(feedPackageId, staged->generation, other->token(),
                                                                       staged);
              }),
              "state: Staged update belongs to a different update session.");
    EXPECT_EQ(claimFailure(*client, staged), "state: Staged update has already been claimed for dispatch.")
        << "a refused claim uses the stage up";

    staged = freshStage();
    EXPECT_EQ(failureOf([&] {
                  return client->claimRetainedVerifiedStageForDispatch(feedPackageId, staged->generation + 1,
                                                                       staged->token, staged);
              }),
              "state: Staged update belongs to a different update session.");

    staged = freshStage();
    EXPECT_EQ(claimFailure(*client, staged, "com.quorvane.App"),
              "state: Staged update package identity does not match the persisted request.");

    staged = freshStage();
    QDir(staged->path).removeRecursively();
    sf::makeLink(staged->path, QFile::encodeName(dir.path()));
    EXPECT_EQ(claimFailure(*client, staged), "state: Staged update path is not a directory.");

    staged = freshStage();
    staged->provenanceSha256 = QString(64, u'0');
    EXPECT_EQ(claimFailure(*client, staged), "state: Retained verified stage provenance is unavailable.");

    // A stage result that no registry of this instance knows.
    staged = freshStage();
    UpdateClientServices elsewhere = services();
    elsewhere.registry = std::make_shared<RetainedVerifiedStageRegistry>();
    auto stranger = makeClient(std::move(elsewhere));
    EXPECT_EQ(failureOf([&] {
                  return stranger->claimRetainedVerifiedStageForDispatch(feedPackageId, staged->generation,
                                                                         staged->token, staged);
              }),
              "state: Retained verified stage provenance is unavailable.");
}

TEST_F(UpdateClientTest, RefusesABlankPackageIdAndUnusableKeys)
{
    const auto construct = [this](const QString &packageId, const ReleasePublicKeyEntries &keys) -> QString {
        try {
            UpdateClient(feed.indexUrl(), DesktopVersionInfo::fromParts("1.4.0"), packageId, keys, services());
            return "ok";
        } catch (const UpdateArgumentError &error) {
            return error.description();
        } catch (const UpdateError &error) {
            return error.message();
        }
    };
    const ReleasePublicKeyEntries keys{{feed.keyId, feed.key.publicKeyBase64()}};
    EXPECT_EQ(construct(" \t", keys), "Invalid argument (expectedPackageId): must not be blank");
    EXPECT_EQ(construct(" com.quorvane.app ", keys), "ok");
    EXPECT_NE(construct("com.quorvane.app", {}), "ok");
    EXPECT_NE(construct("com.quorvane.app", {{"k", "not base64"}}), "ok");
}

} // namespace
} // namespace qv::updrover

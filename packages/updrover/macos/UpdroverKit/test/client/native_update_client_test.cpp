#include "packages/updrover/macos/UpdroverKit/release_descriptor.h"
#include "packages/updrover/macos/UpdroverKit/runtime_file_error.h"
#include "packages/updrover/macos/UpdroverKit/test/client/native_client_fixture.h"
#include "packages/updrover/shared/digest.h"

#include <QFileInfo>

#include <vector>

namespace qv::updroverkit {
namespace {

using test::PublishedRelease;
using test::feedPackageId;
using test::transactionA;
using test::transactionB;
namespace sf = updrover::stagefixture;
using namespace std::chrono_literals;

class NativeUpdateClientTest : public test::NativeClientFixture {};

QString outcomeName(RuntimeOutcome outcome) { return updrover::shared::enumName(outcome); }

TEST_F(NativeUpdateClientTest, ChecksFindNothingThenTheNewerReleaseWhichStagesEndToEnd)
{
    feed.publish({PublishedRelease().at("1.4.0", 140)});
    auto client = makeClient();
    const RuntimeUpdateCheck nothing = check(*client);
    EXPECT_EQ(nothing.outcome(), RuntimeOutcome::noUpdate);
    EXPECT_TRUE(nothing.message().isEmpty());
    EXPECT_EQ(nothing.generation(), 1u);

    feed.publish({PublishedRelease().at("1.4.0", 140), PublishedRelease()});
    const RuntimeUpdateCheck found = check(*client);
    ASSERT_EQ(found.outcome(), RuntimeOutcome::updateAvailable) << found.message().toStdString();
    EXPECT_TRUE(found.message().isEmpty());
    EXPECT_EQ(found.generation(), 2u);
    EXPECT_EQ(found.selectedItem()->version(), "1.5.0");
    EXPECT_EQ(found.descriptor()->artifact().kind(), "zip");
    EXPECT_EQ(found.supportPolicyStatus(), SupportPolicyStatus::supported);

    std::vector<std::int64_t> progress;
    const RuntimeStagedUpdate staged = qv::test::runTask(
        startStage(*client, found, [&](std::int64_t count, std::optional<std::int64_t>) { progress.push_back(count); }),
        30s);
    const QString root = staged.stageRoot().toLocalFile();
    EXPECT_EQ(staged.stagedPath().toLocalFile(), root + "/Quorvane.app");
    EXPECT_EQ(staged.artifactPath().toLocalFile(), root + "/.updrover_artifact.zip");
    EXPECT_EQ(sf::readFile(staged.artifactPath().toLocalFile()), updrover::test::SignedReleaseFeed::zipArtifact());
    EXPECT_EQ(staged.stageProvenanceSHA256(),
              updrover::shared::sha256DigestText(sf::readFile(root + "/.updrover_stage_provenance.json")));
    EXPECT_FALSE(staged.provenanceEntries().isEmpty());
    EXPECT_EQ(staged.generation(), 2u);
    EXPECT_EQ(staged.clientID(), found.clientID());
    EXPECT_EQ(downloadsLeft(), QStringList()) << "the owned download folder is removed";
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), found.descriptor()->artifact().length());

    EXPECT_EQ(logOf(*client), QStringList({
                                  "check info: Checking for a native update.",
                                  "check info: No newer native release is available.",
                                  "check info: Checking for a native update.",
                                  "descriptor info: Verified selected native release descriptor.",
                                  "download info: Downloading verified native artifact.",
                                  "verify info: Artifact length and SHA-256 are verified.",
                                  "stage info: Verified native artifact is staged.",
                              }));
    for (const RuntimeDiagnosticEntry &entry : client->diagnostics().entries()) {
        EXPECT_EQ(entry.timestamp(), "2024-01-01T00:00:00.000Z");
    }

    // Prepared with the install half and committed after the exit.
    const auto reservation = client->prepareInstall(staged, transactionA);
    ASSERT_EQ(helper->prepared.size(), 1);
    EXPECT_EQ(helper->prepared[0].stageRoot, root);
    EXPECT_EQ(helper->prepared[0].expectedProvenanceSHA256, staged.stageProvenanceSHA256());
    EXPECT_EQ(helper->prepared[0].artifactKind, "zip");
    const InstallTransactionStatus status = client->commitAfterExit(reservation);
    EXPECT_EQ(status.state, InstallTransactionState::commitAccepted);
    EXPECT_EQ(helper->committed, QStringList({transactionA}));
}

struct CheckCase {
    const char *name;
    QList<PublishedRelease> releases;
    std::function<void(Json &)> index;
    std::function<void(RuntimeConfigurationFields &)> configure;
    RuntimeOutcome outcome;
    QString message;
    bool item;
    bool descriptor;
    // The check's last log entry.
    QString lastLog;
};

TEST_F(NativeUpdateClientTest, CheckOutcomes)
{
    const auto resolverCalls = std::make_shared<QStringList>();
    const QString notInstallable = "Selected descriptor is not installable on this host.";
    const CheckCase cases[] = {
        {"a newer release", {PublishedRelease()}, {}, {}, RuntimeOutcome::updateAvailable, "", true, true,
         "descriptor info: Verified selected native release descriptor."},
        {"newer releases only on another channel",
         {PublishedRelease().withItem([](Json &j) { j["channel"] = "beta"; })}, {}, {}, RuntimeOutcome::noUpdate, "",
         false, false, "check info: No newer native release is available."},
        {"newer releases only outside the rollout",
         {PublishedRelease().withItem([](Json &j) { j["rollout"] = {{"percentage", 0}, {"salt", "s"}}; })}, {}, {},
         RuntimeOutcome::rolloutIneligible, "", false, false, "policy info: Installation is outside the rollout cohort."},
        {"a release that needs a fresh install",
         {PublishedRelease().withItem([](Json &j) { j["freshInstall"] = {{"downloadUrl", "https://feed.test/new.dmg"}}; })},
         {}, {}, RuntimeOutcome::freshInstallRequired, "", true, true,
         "policy warning: Selected release requires a fresh install."},
        {"an updater too old", {PublishedRelease().withDescriptor([](Json &j) { j["minimumUpdaterVersion"] = "3.3.0"; })},
         {}, {}, RuntimeOutcome::unsupportedMinimumUpdater, notInstallable, true, true, "check error: " + notInstallable},
        {"a system too old",
         {PublishedRelease().withDescriptor([](Json &j) { j["minimumOS"] = {{"macos", "99.0"}}; })}, {},
         [](RuntimeConfigurationFields &f) { f.minimumOSResolver = [](const QString &, const QString &) { return false; }; },
         RuntimeOutcome::unsupportedMinimumOS, notInstallable, true, true, "check error: " + notInstallable},
        {"a minimum only for another platform",
         {PublishedRelease().withDescriptor([](Json &j) { j["minimumOS"] = {{"windows", "10.0"}}; })}, {},
         [resolverCalls](RuntimeConfigurationFields &f) {
             f.minimumOSResolver = [resolverCalls](const QString &platform, const QString &) {
                 resolverCalls->append(platform);
                 return false;
             };
         },
         RuntimeOutcome::updateAvailable, "", true, true, "descriptor info: Verified selected native release descriptor."},
        {"another package", {PublishedRelease().withDescriptor([](Json &j) { j["packageId"] = "com.quorvane.App"; })}, {},
         {}, RuntimeOutcome::packageIdentityMismatch, "Descriptor package identity does not match.", true, false,
         "check error: Descriptor package identity does not match."},
        {"a descriptor without the item's build number",
         {PublishedRelease().withDescriptor([](Json &j) { j.erase("buildNumber"); })}, {}, {},
         RuntimeOutcome::invalidDescriptor, "Descriptor does not match its selected index item.", true, false,
         "check error: Descriptor does not match its selected index item."},
        {"a descriptor changed after signing",
         {PublishedRelease().tamperedAfterSigning([](Json &j) { j["appName"] = "Other.app"; })}, {}, {},
         RuntimeOutcome::signatureFailure, "Descriptor Ed25519 signature is invalid.", true, false,
         "check error: Descriptor Ed25519 signature is invalid."},
        {"an index signed by another key", {PublishedRelease()}, {},
         [](RuntimeConfigurationFields &f) { f.pinnedPublicKeysById = {{"release-test", QByteArray(32, '\x01')}}; },
         RuntimeOutcome::signatureFailure, "App archive Ed25519 signature is invalid.", false, false,
         "check error: App archive Ed25519 signature is invalid."},
        {"another platform than macOS",
         {PublishedRelease()
              .withItem([](Json &j) { j["platform"] = "linux"; })
              .withDescriptor([](Json &j) { j["platform"] = "linux"; })},
         {}, [](RuntimeConfigurationFields &f) { f.platform = "linux"; }, RuntimeOutcome::unsupportedArtifactKind,
         "Artifact kind is not supported on this platform.", true, true,
         "check error: Artifact kind is not supported on this platform."},
        {"a current version that is no version", {PublishedRelease()}, {},
         [](RuntimeConfigurationFields &f) { f.currentVersion = "one"; }, RuntimeOutcome::invalidDescriptor,
         "Version must use semantic MAJOR.MINOR.PATCH syntax.", false, false,
         "check error: Version must use semantic MAJOR.MINOR.PATCH syntax."},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        feed.publish(c.releases, c.index);
        const RuntimeConfigurationFields saved = fields;
        if (c.configure) {
            c.configure(fields);
        }
        auto client = makeClient();
        fields = saved;
        const RuntimeUpdateCheck result = check(*client);
        EXPECT_EQ(outcomeName(result.outcome()), outcomeName(c.outcome));
        EXPECT_EQ(result.message(), c.message);
        EXPECT_EQ(result.selectedItem().has_value(), c.item);
        EXPECT_EQ(result.descriptor().has_value(), c.descriptor);
        EXPECT_EQ(logOf(*client).value(logOf(*client).size() - 1), c.lastLog);
    }
    EXPECT_EQ(*resolverCalls, QStringList()) << "no entry for the platform, no question";
}

TEST_F(NativeUpdateClientTest, ReportsTheSupportPolicyButStillOffersTheUpdate)
{
    feed.publish({PublishedRelease()}, [](Json &index) {
        index["supportPolicy"] = {{"minimumSupportedVersion", "1.5.0"}, {"enforcedAfter", "2024-01-01T00:00:00.000Z"}};
    });
    auto client = makeClient();
    const RuntimeUpdateCheck result = check(*client);
    EXPECT_EQ(result.outcome(), RuntimeOutcome::updateAvailable);
    EXPECT_EQ(result.supportPolicyStatus(), SupportPolicyStatus::blocked);
    EXPECT_EQ(client->supportPolicyStatus(), SupportPolicyStatus::blocked);
    EXPECT_TRUE(logOf(*client).contains("policy error: Native support policy is blocked."));

    // A later check that ends before reading an index keeps the status it found.
    releaseFeed.setFile("app-archive.json", "not json");
    const RuntimeUpdateCheck broken = check(*client);
    EXPECT_EQ(broken.outcome(), RuntimeOutcome::invalidDescriptor);
    EXPECT_EQ(broken.supportPolicyStatus(), SupportPolicyStatus::blocked);

    clock.setNow(clock.now() - std::chrono::hours(1));
    feed.publish({PublishedRelease()}, [](Json &index) {
        index["supportPolicy"] = {{"minimumSupportedVersion", "1.5.0"}, {"enforcedAfter", "2024-01-01T00:00:00.000Z"}};
    });
    EXPECT_EQ(check(*client).supportPolicyStatus(), SupportPolicyStatus::warning);
    EXPECT_TRUE(logOf(*client).contains("policy warning: Native support policy is warning."));
}

// A transport that fails the index download with a given error.
class FailingTransport final : public RuntimeUpdateTransport {
public:
    explicit FailingTransport(std::function<void()> fail) : _fail(std::move(fail)) {}

    QCoro::Task<QByteArray> downloadMetadata(QUrl, RuntimeConfiguration) override
    {
        _fail();
        co_return QByteArray();
    }
    QCoro::Task<void> downloadArtifact(RuntimeArtifactDownload, RuntimeConfiguration, RuntimeDownloadProgress) override
    {
        _fail();
        co_return;
    }

private:
    std::function<void()> _fail;
};

TEST_F(NativeUpdateClientTest, MapsFailuresOfTheCheckToOutcomes)
{
    const struct {
        const char *name;
        std::function<void()> fail;
        RuntimeOutcome outcome;
        QString message;
    } cases[] = {
        {"an outcome error keeps its outcome",
         [] { throw RuntimeError::outcome(RuntimeOutcome::artifactIntegrityFailure, "Bytes went missing."); },
         RuntimeOutcome::artifactIntegrityFailure, "Bytes went missing."},
        {"a diagnostic keeps its outcome and gives its message",
         [] {
             throw RuntimeError::diagnostic(RuntimeOutcome::installHandoffFailure,
                                            RuntimeDiagnostic(RuntimeDiagnosticCode::privilegedHelperApprovalRequired,
                                                              "Approve it.", {}));
         },
         RuntimeOutcome::installHandoffFailure, "Approve it."},
        {"an invalid configuration is an invalid descriptor",
         [] { throw RuntimeError::invalidConfiguration("Timeout must be positive."); },
         RuntimeOutcome::invalidDescriptor, "Timeout must be positive."},
        {"any other error takes the step's fallback", [] { throw HTTPFailure(503); }, RuntimeOutcome::downloadFailure,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto client = makeClient(std::make_shared<FailingTransport>(c.fail));
        const RuntimeUpdateCheck result = check(*client);
        EXPECT_EQ(outcomeName(result.outcome()), outcomeName(c.outcome));
        if (!c.message.isEmpty()) {
            EXPECT_EQ(result.message(), c.message);
        } else {
            EXPECT_FALSE(result.message().isEmpty());
        }
        EXPECT_FALSE(result.selectedItem());
        EXPECT_EQ(logOf(*client).last(), "check error: " + result.message());
    }

    // Through the feed: a missing index is the transport's download failure, an index that
    // is no JSON an invalid descriptor with the reader's text.
    auto client = makeClient();
    const RuntimeUpdateCheck missing = check(*client);
    EXPECT_EQ(missing.outcome(), RuntimeOutcome::downloadFailure);
    EXPECT_TRUE(missing.message().startsWith("Metadata download failed: ")) << missing.message().toStdString();
    releaseFeed.setFile("app-archive.json", "{");
    const RuntimeUpdateCheck unreadable = check(*client);
    EXPECT_EQ(unreadable.outcome(), RuntimeOutcome::invalidDescriptor);
    EXPECT_FALSE(unreadable.message().isEmpty());
}

TEST_F(NativeUpdateClientTest, StagesDiskImagesAndInstallerPackages)
{
    auto client = makeClient();
    feed.publish({PublishedRelease().ofKind("dmg")});
    const RuntimeStagedUpdate dmg = stage(*client, check(*client));
    EXPECT_EQ(dmg.stagedPath().toLocalFile(), dmg.stageRoot().toLocalFile() + "/Quorvane.app");
    EXPECT_EQ(dmg.artifactPath().toLocalFile(), dmg.stageRoot().toLocalFile() + "/artifact.dmg");
    EXPECT_TRUE(tools->calls.contains(test::ScriptedMacToolRunner::Call{"/usr/bin/hdiutil", {"detach", volume}, false}));

    feed.publish({PublishedRelease().ofKind("pkgInstaller")});
    const RuntimeStagedUpdate pkg = stage(*client, check(*client));
    EXPECT_EQ(pkg.stagedPath(), pkg.stageRoot());
    EXPECT_EQ(pkg.artifactPath().toLocalFile(), pkg.stageRoot().toLocalFile() + "/installer.pkg");
    EXPECT_TRUE(QFileInfo::exists(pkg.artifactPath().toLocalFile()));
    EXPECT_EQ(stagesLeft().size(), 2) << "an earlier stage stays on disk; it is only no longer the active one";

    EXPECT_EQ(failureOf([&] { client->prepareInstall(dmg, transactionA); }),
              "installHandoffFailure: No client-bound staged update is ready for helper handoff.");
    client->prepareInstall(pkg, transactionA);
    EXPECT_EQ(helper->prepared.last().expectedPackageIDs, QStringList({"com.quorvane.pkg"}));
}

TEST_F(NativeUpdateClientTest, AFailedStagingLeavesNoStageAndNoDownload)
{
    const QByteArray zip = updrover::test::SignedReleaseFeed::zipArtifact();
    QByteArray otherBytes = zip;
    otherBytes[0] = char(otherBytes[0] ^ 1);
    const struct {
        const char *name;
        PublishedRelease release;
        std::function<void(NativeUpdateClientTest &)> arrange;
        QString failure;
    } cases[] = {
        {"an artifact with another digest",
         PublishedRelease().withDescriptor([=](Json &j) {
             j["artifact"]["sha256"] = updrover::shared::sha256DigestText(otherBytes).toStdString();
         }),
         {}, "artifactIntegrityFailure: "},
        {"a bundle signed by another team", PublishedRelease(), [](NativeUpdateClientTest &t) { t.signingTeam = "OTHERTEAM"; },
         "stagingFailure: Staged app TeamIdentifier does not match."},
        {"a tool that cannot start", PublishedRelease(),
         [](NativeUpdateClientTest &t) {
             t.duringTool = [](const test::ScriptedMacToolRunner::Call &call) {
                 throw MacToolLaunchError(call.tool, call.arguments, "No such file or directory");
             };
         },
         "stagingFailure: Native artifact staging failed: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        signingTeam = test::feedTeam;
        duringTool = {};
        if (c.arrange) {
            c.arrange(*this);
        }
        feed.publish({c.release});
        auto client = makeClient();
        const QString failure = stageFailure(*client, check(*client));
        EXPECT_TRUE(failure.startsWith(c.failure)) << failure.toStdString();
        EXPECT_EQ(stagesLeft(), QStringList());
        EXPECT_EQ(downloadsLeft(), QStringList());
        EXPECT_EQ(logOf(*client).last(), "stage error: Native artifact staging failed. | " + failure);
    }
}

TEST_F(NativeUpdateClientTest, StagingRefusesChecksItCannotAct)
{
    feed.publish({PublishedRelease()});
    auto client = makeClient();
    auto other = makeClient();

    const RuntimeUpdateCheck older = check(*client);
    const RuntimeUpdateCheck latest = check(*client);
    EXPECT_EQ(stageFailure(*client, older), "invalidDescriptor: Update check does not belong to this client generation.");
    const RuntimeUpdateCheck foreign = check(*other);
    EXPECT_EQ(foreign.generation(), 1u);
    EXPECT_EQ(stageFailure(*client, foreign),
              "invalidDescriptor: Update check does not belong to this client generation.");
    EXPECT_EQ(stageFailure(*client, latest), "ok") << "a refused stage call still left the latest check usable";

    // A staged update of another client is refused at the hand-off.
    const RuntimeStagedUpdate othersUpdate = stage(*other, check(*other));
    EXPECT_EQ(failureOf([&] { client->prepareInstall(othersUpdate, transactionA); }),
              "installHandoffFailure: No client-bound staged update is ready for helper handoff.");

    // Staging a check that found nothing fails with its outcome and drops the staged update.
    const RuntimeStagedUpdate staged = stage(*other, check(*other));
    feed.publish({});
    const RuntimeUpdateCheck nothing = check(*other);
    ASSERT_EQ(nothing.outcome(), RuntimeOutcome::noUpdate);
    EXPECT_EQ(stageFailure(*other, nothing), "noUpdate: No verified update is ready to download.");
    EXPECT_EQ(failureOf([&] { other->prepareInstall(staged, transactionA); }),
              "installHandoffFailure: No client-bound staged update is ready for helper handoff.");
    EXPECT_FALSE(logOf(*other).last().startsWith("stage error")) << "these refusals are not logged";
}

TEST_F(NativeUpdateClientTest, AnArtifactUrlWithoutASafeFileNameFailsBeforeAnyFolderIsMade)
{
    for (const char *name : {"..", "."}) {
        SCOPED_TRACE(name);
        feed.publish({PublishedRelease().tamperedAfterSigning([this, name](Json &j) {
            // Signed as the native kit reads it: the URL text as written.
            j["artifact"]["url"] = feed.descriptorUrl(PublishedRelease()).toString().toStdString() + "/" + name;
            const ReleaseDescriptor read(QByteArray::fromStdString(j.dump()));
            j["signature"]["value"] = feed.key.signBase64(read.canonicalSignatureBytes()).toStdString();
        })});
        auto client = makeClient();
        const RuntimeUpdateCheck result = check(*client);
        ASSERT_EQ(result.outcome(), RuntimeOutcome::updateAvailable) << result.message().toStdString();
        EXPECT_EQ(stageFailure(*client, result), "invalidDescriptor: Artifact URL does not contain a safe file name.");
        EXPECT_FALSE(QFileInfo::exists(downloads));
    }
}

TEST_F(NativeUpdateClientTest, OfTwoStageAttemptsTheLaterWins)
{
    feed.publish({PublishedRelease()});
    const QString artifact = feed.artifactPath(PublishedRelease());
    auto client = makeClient();
    const RuntimeUpdateCheck found = check(*client);

    // The first download waits on the feed until the second attempt has staged.
    devcloud::ReleaseFeed::Answer delayed;
    delayed.delay = 1s;
    releaseFeed.script(artifact, {delayed});
    auto first = std::make_shared<qv::test::detail::Run<RuntimeStagedUpdate>>();
    auto firstRunner = qv::test::detail::capture(startStage(*client, found), first);
    ASSERT_TRUE(qv::test::pumpUntil([&] { return releaseFeed.requests(artifact).size() == 1; }, 30s));
    ASSERT_TRUE(QDir(downloads).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() == 1);

    const RuntimeStagedUpdate second = stage(*client, found);
    clock.advance(1s);
    ASSERT_TRUE(qv::test::pumpUntil([&] { return first->done; }, 30s));
    EXPECT_EQ(failureOf([&] { first->result(); }), "invalidDescriptor: Update check became stale while downloading.");
    EXPECT_EQ(downloadsLeft(), QStringList()) << "both download folders are gone";
    EXPECT_EQ(stagesLeft().size(), 1);
    EXPECT_EQ(logOf(*client).last(),
              "stage error: Native artifact staging failed. | invalidDescriptor: Update check became stale while "
              "downloading.");

    client->prepareInstall(second, transactionA);
}

TEST_F(NativeUpdateClientTest, ACheckBetweenStagingAndPublicationInvalidatesTheStage)
{
    feed.publish({PublishedRelease()});
    auto client = makeClient();
    const RuntimeUpdateCheck found = check(*client);
    std::shared_ptr<qv::test::detail::Run<RuntimeUpdateCheck>> interloper;
    std::vector<QCoro::Task<void>> running;
    duringTool = [&](const test::ScriptedMacToolRunner::Call &call) {
        if (!interloper && call.arguments.value(0) == u"-dv") {
            interloper = std::make_shared<qv::test::detail::Run<RuntimeUpdateCheck>>();
            running.push_back(qv::test::detail::capture(client->checkForUpdate(), interloper));
        }
    };
    const QString failure = stageFailure(*client, found);
    EXPECT_EQ(failure, "invalidDescriptor: A newer staging attempt invalidated this update.");
    EXPECT_EQ(stagesLeft().size(), 1) << "the finished stage stays on disk";
    EXPECT_EQ(downloadsLeft(), QStringList());
    ASSERT_TRUE(qv::test::pumpUntil([&] { return interloper->done; }, 30s));
    EXPECT_EQ(interloper->result().outcome(), RuntimeOutcome::updateAvailable);
}

TEST_F(NativeUpdateClientTest, AConfirmedHandOffIsFinalForTheClient)
{
    feed.publish({PublishedRelease()});
    auto client = makeClient();
    const RuntimeStagedUpdate staged = stage(*client, check(*client));
    const auto reservation = client->prepareInstall(staged, transactionA);
    EXPECT_TRUE(reservation->isActive());

    EXPECT_EQ(failureOf([&] { client->prepareInstall(staged, transactionB); }),
              "installHandoffFailure: No client-bound staged update is ready for helper handoff.");
    const auto requests = releaseFeed.requests().size();
    const RuntimeUpdateCheck during = check(*client);
    EXPECT_EQ(during.outcome(), RuntimeOutcome::installHandoffFailure);
    EXPECT_EQ(during.message(), "An install helper handoff is already in progress.");
    EXPECT_EQ(releaseFeed.requests().size(), requests) << "nothing was downloaded";
    EXPECT_EQ(during.generation(), staged.generation() + 1) << "the generation advanced all the same";
    EXPECT_EQ(stageFailure(*client, during), "installHandoffFailure: An install helper handoff is already in progress.");

    // A failed commit leaves the client as it was: confirmed.
    helper->onCommit = [](const MacInstallReservation &r) {
        return InstallTransactionStatus{r.transactionID(), InstallTransactionState::rolledBack,
                                        InstallTransactionResultCode::rejected, {}, {}, {}};
    };
    EXPECT_EQ(failureOf([&] { client->commitAfterExit(reservation); }),
              "installHandoffFailure: macOS helper handoff failed: MacInstallClientError.installRecoveryRequired");
    EXPECT_EQ(logOf(*client).last(),
              "install error: macOS helper commit failed. | installHandoffFailure: macOS helper handoff failed: "
              "MacInstallClientError.installRecoveryRequired");
    EXPECT_EQ(check(*client).outcome(), RuntimeOutcome::installHandoffFailure);
    helper->onCommit = {};
    EXPECT_EQ(client->commitAfterExit(reservation).state, InstallTransactionState::commitAccepted);
    EXPECT_EQ(failureOf([&] { client->commitAfterExit(reservation); }),
              "installHandoffFailure: macOS helper handoff failed: MacInstallClientError.inactiveReservation");
}

TEST_F(NativeUpdateClientTest, AFailedPreparationRollsBackSoTheSameUpdateCanBePreparedAgain)
{
    feed.publish({PublishedRelease()});
    auto client = makeClient();
    const RuntimeStagedUpdate staged = stage(*client, check(*client));

    helper->onPrepare = [](const MacInstallRequest &, const QString &) {
        throw MacInstallClientError(MacInstallClientError::Code::privilegedHelperApprovalRequired);
    };
    try {
        client->prepareInstall(staged, transactionA);
        FAIL() << "the preparation succeeded";
    } catch (const RuntimeError &error) {
        EXPECT_EQ(error.kind(), RuntimeError::Kind::diagnostic);
        EXPECT_EQ(error.runtimeOutcome(), RuntimeOutcome::installHandoffFailure);
        ASSERT_TRUE(error.failureDiagnostic());
        EXPECT_EQ(error.failureDiagnostic()->code(), RuntimeDiagnosticCode::privilegedHelperApprovalRequired);
        EXPECT_EQ(error.message(), "Administrator approval is required before the privileged macOS updater helper can run.");
        EXPECT_EQ(error.failureDiagnostic()->remediationActions(),
                  QList<RuntimeRemediationAction>({RuntimeRemediationAction::openMacOSBackgroundItemsSettings}));
    }
    EXPECT_EQ(logOf(*client).mid(logOf(*client).size() - 2),
              QStringList({"install info: Preparing staged update with the macOS helper.",
                           "install error: macOS helper handoff failed. | installHandoffFailure: Administrator approval "
                           "is required before the privileged macOS updater helper can run."}));

    helper->onPrepare = {};
    EXPECT_EQ(failureOf([&] { client->prepareInstall(staged, "not-a-transaction"); }),
              "installHandoffFailure: macOS helper handoff failed: MacInstallClientError.invalidTransactionID");
    const auto reservation = client->prepareInstall(staged, transactionB);
    EXPECT_EQ(reservation->transactionID(), transactionB);
}

TEST_F(NativeUpdateClientTest, MapsFailuresOfTheInstallHalf)
{
    feed.publish({PublishedRelease()});
    const struct {
        const char *name;
        std::function<void()> fail;
        QString error;
    } cases[] = {
        {"a runtime error passes unchanged",
         [] { throw RuntimeError::outcome(RuntimeOutcome::stagingFailure, "Stage went away."); },
         "stagingFailure: Stage went away."},
        {"an unreachable helper",
         [] { throw MacInstallClientError(MacInstallClientError::Code::endpointUnavailable); },
         "installHandoffFailure: macOS helper handoff failed: MacInstallClientError.endpointUnavailable"},
        {"recovery required",
         [] { throw MacInstallClientError(MacInstallClientError::Code::installRecoveryRequired); },
         "installHandoffFailure: macOS helper handoff failed: MacInstallClientError.installRecoveryRequired"},
        {"any other failure", [] { throw std::runtime_error("socket closed"); },
         "installHandoffFailure: macOS helper handoff failed: socket closed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto client = makeClient();
        const RuntimeStagedUpdate staged = stage(*client, check(*client));
        helper->onPrepare = [&](const MacInstallRequest &, const QString &) { c.fail(); };
        EXPECT_EQ(failureOf([&] { client->prepareInstall(staged, transactionA); }), c.error);
        helper->onPrepare = {};
        const auto reservation = client->prepareInstall(staged, transactionA);
        helper->onCommit = [&](const MacInstallReservation &) -> InstallTransactionStatus {
            c.fail();
            return {};
        };
        EXPECT_EQ(failureOf([&] { client->commitAfterExit(reservation); }), c.error);
        EXPECT_EQ(logOf(*client).last(), "install error: macOS helper commit failed. | " + c.error);
        helper->onCommit = {};
    }
}

TEST_F(NativeUpdateClientTest, AnAlteredStageFailsBeforeAnyHandOffBegins)
{
    feed.publish({PublishedRelease()});
    auto client = makeClient();
    const RuntimeStagedUpdate staged = stage(*client, check(*client));
    const QString planted = staged.stageRoot().toLocalFile() + "/Quorvane.app/Contents/MacOS/planted";
    sf::writeFile(planted, "extra");
    const QString failure = failureOf([&] { client->prepareInstall(staged, transactionA); });
    EXPECT_TRUE(failure.startsWith("installHandoffFailure: Stage provenance validation failed: ")) << failure.toStdString();
    EXPECT_TRUE(helper->prepared.isEmpty());
    EXPECT_EQ(logOf(*client).last(), "install error: macOS helper handoff failed. | " + failure);

    // Nothing began, so the client is still staged once the stage is whole again.
    QFile::remove(planted);
    client->prepareInstall(staged, transactionA);
}

TEST_F(NativeUpdateClientTest, ACheckDuringThePreparationLeavesNoUpdateToRollBackTo)
{
    feed.publish({PublishedRelease()});
    auto client = makeClient();
    const RuntimeStagedUpdate staged = stage(*client, check(*client));

    // The install half works without either lock held: it reads the log and starts a
    // check, which takes the lifecycle lock, then fails.
    auto during = std::make_shared<qv::test::detail::Run<RuntimeUpdateCheck>>();
    std::vector<QCoro::Task<void>> running;
    int entriesSeen = 0;
    helper->onPrepare = [&](const MacInstallRequest &, const QString &) {
        entriesSeen = int(client->diagnostics().entries().size());
        running.push_back(qv::test::detail::capture(client->checkForUpdate(), during));
        throw MacInstallClientError(MacInstallClientError::Code::endpointUnavailable);
    };
    EXPECT_NE(failureOf([&] { client->prepareInstall(staged, transactionA); }), "ok");
    EXPECT_GT(entriesSeen, 0);
    ASSERT_TRUE(qv::test::pumpUntil([&] { return during->done; }, 30s));
    EXPECT_EQ(during->result().outcome(), RuntimeOutcome::installHandoffFailure)
        << "the check began while the hand-off was in progress";

    helper->onPrepare = {};
    EXPECT_EQ(failureOf([&] { client->prepareInstall(staged, transactionB); }),
              "installHandoffFailure: No client-bound staged update is ready for helper handoff.");
    EXPECT_EQ(check(*client).outcome(), RuntimeOutcome::updateAvailable) << "the client is idle, ready for a new check";
}

TEST_F(NativeUpdateClientTest, AReservationDroppedUnconfirmedIsAbandoned)
{
    feed.publish({PublishedRelease()});
    auto client = makeClient();
    const RuntimeStagedUpdate staged = stage(*client, check(*client));
    {
        const auto reservation = client->prepareInstall(staged, transactionA);
    }
    EXPECT_EQ(*helper->abandoned, QStringList({transactionA}));
}

} // namespace
} // namespace qv::updroverkit

/*
 * Checks the update channel from the app's side: a method is called by name and its reply is
 * compared as one line of text. Each channel test first replaces what the platform or the install
 * helper does, then makes its calls, and afterwards reads the helper's call list or the journal to
 * see what really ran. Two tests watch the order of events, a reply before the quit and one
 * exchange after another. The last test needs no channel and calls two static functions with plain
 * values.
 */
#include "packages/updrover/macos/test/plugin_fixture.h"

#include <QThread>

#include <algorithm>
#include <atomic>

#include "packages/updrover/macos/updrover_test_hooks.h"

namespace qv::updrover_macos::test {
namespace {

class UpdroverChannelTest : public PluginFixture {};

// Takes its map by value, so the shared valid arguments stay whole for the next row.
QCborMap without(QCborMap map, const QString &key)
{
    map.remove(key);
    return map;
}

// Insert replaces the value of a key that is present and adds one that is not. So with(valid,
// "stagingPath", "") still has five keys, while with(valid, "channel", "stable") has six.
QCborMap with(QCborMap map, const QString &key, const QCborValue &value)
{
    map.insert(key, value);
    return map;
}

// Valid install arguments reach the stage verification, which this fixture fails, so the
// answer shows that every argument check passed.
const QString kReachedHandOff = QStringLiteral(
    "error InstallError | Unable to prepare update installation. | {\"action\": \"verifyReleaseKeysAndRedownload\", "
    "\"phase\": \"stageVerification\", \"reason\": \"stageVerificationFailed\"}");
// One text answers for every failed argument check, so it cannot tell which check refused. The
// rows that alter the valid map therefore change a single entry each.
const QString kBadInstall =
    QStringLiteral("error InvalidArguments | installUpdate requires the canonical signed handoff payload. | null");
// Also the answer for an empty string and for arguments that are not a map, not just for a value
// of another type.
const QString kBadTransaction = QStringLiteral("error InvalidArguments | transactionId must be a string. | null");

TEST_F(UpdroverChannelTest, AnswersEveryMethodWithItsChecksResultsAndErrors)
{
    // This text does not show up in the expected reply: the app gets an action, the phase and a
    // reason instead.
    stageFailure = std::make_exception_ptr(updroverkit::macInstallRequestFailure("Signed release manifest is invalid."));
    // For a query the plugin passes on any string that is not empty, so turning down a malformed
    // id is the helper's part, played here.
    helper->query = [](const QString &id) -> InstallTransactionStatus {
        if (id == u"not-a-uuid") {
            throw MacInstallClientError(MacInstallClientError::Code::invalidTransactionID);
        }
        return {id, InstallTransactionState::completed, InstallTransactionResultCode::succeeded, QStringLiteral("done"),
                kJournalDigest, kEndpointDigest};
    };
    // A separate function from query, so the rows also show that the two channel methods reach
    // different helper calls.
    helper->recover = [](const QString &id) -> InstallTransactionStatus {
        if (id == u"unreachable") {
            // With a text of its own the error reads as the code, a colon and that text; the
            // malformed id above carries none and reads as the code alone.
            throw MacInstallClientError(MacInstallClientError::Code::endpointUnavailable,
                                        QStringLiteral("nobody listens at /run/quorvane-install-helper/x.sock"));
        }
        // Empty texts still give all six keys.
        return {id, InstallTransactionState::manualActionRequired, InstallTransactionResultCode::recoveryRequired, {}, {}, {}};
    };
    // The complete set of five keys, all well formed, from which the altered rows are derived.
    const QCborMap valid = installArguments();
    // The length is right at 64, so the case of the letters is the only thing wrong with it.
    const QString upperDigest = QString(64, u'B');
    const QCborMap transactionArgs{{QStringLiteral("transactionId"), kTransaction}};
    // The keys stand in the order in which transactionStatusMap inserts them; a new order there
    // changes this text.
    const QString completedStatus = QStringLiteral(
        "ok {\"transactionId\": \"%1\", \"state\": \"completed\", \"resultCode\": \"succeeded\", \"detail\": \"done\", "
        "\"responseDigestSha256\": \"%2\", \"helperEndpointIdentitySha256\": \"%3\"}")
                                        .arg(kTransaction, kJournalDigest, kEndpointDigest);

    // The rows run from top to bottom, and the list of helper calls checked after the loop depends
    // on that order. In the move row the bundle already lies at its target, so nothing is copied,
    // opened or ended.
    const struct {
        const char *name;
        QString method;
        QCborValue arguments;
        QString reply;
    } cases[] = {
        {"platform version", "getPlatformVersion", {}, "ok \"macOS Version 12.7 (Build 21H1015)\""},
        {"executable path", "getExecutablePath", {}, "ok \"/Applications/Quorvane.app/Contents/MacOS/quorvane\""},
        {"install route", "getInstallRoute", {}, "ok \"administrator\""},
        {"build number", "getCurrentVersion", {}, "ok \"200\""},
        {"version and build", "getCurrentVersionInfo", {}, "ok {\"version\": \"2.0.0\", \"buildNumber\": \"200\"}"},
        {"background items", "openMacOSBackgroundItemsSettings", {}, "ok null"},
        {"install location", "checkMacOSInstallLocation", {},
         "ok {\"kind\": \"installed\", \"bundlePath\": \"/Applications/Quorvane.app\", "
         "\"targetPath\": \"/Applications/Quorvane.app\"}"},
        {"move from the target itself", "moveMacOSAppToApplications", {}, "ok null"},

        {"install: valid", "installUpdate", valid, kReachedHandOff},
        {"install: no arguments", "installUpdate", {}, kBadInstall},
        {"install: a list", "installUpdate", QCborArray{valid}, kBadInstall},
        {"install: a sixth key", "installUpdate", with(valid, "channel", "stable"), kBadInstall},
        {"install: staging path missing", "installUpdate", without(valid, "stagingPath"), kBadInstall},
        {"install: staging path empty", "installUpdate", with(valid, "stagingPath", ""), kBadInstall},
        {"install: staging path a number", "installUpdate", with(valid, "stagingPath", 3), kBadInstall},
        {"install: package missing", "installUpdate", without(valid, "expectedPackageId"), kBadInstall},
        {"install: package empty", "installUpdate", with(valid, "expectedPackageId", ""), kBadInstall},
        {"install: artifact digest upper case", "installUpdate", with(valid, "expectedArtifactSha256", upperDigest),
         kBadInstall},
        {"install: artifact digest short", "installUpdate", with(valid, "expectedArtifactSha256", QString(63, u'b')),
         kBadInstall},
        {"install: artifact digest with a line break", "installUpdate",
         with(valid, "expectedArtifactSha256", kArtifactDigest + u'\n'), kBadInstall},
        {"install: provenance digest upper case", "installUpdate", with(valid, "stageProvenanceSha256", upperDigest),
         kBadInstall},
        {"install: provenance digest missing", "installUpdate", without(valid, "stageProvenanceSha256"), kBadInstall},
        {"install: transaction version 1", "installUpdate",
         with(valid, "transactionId", "0f8fad5b-d9cb-169f-a165-70867728950e"), kBadInstall},
        {"install: transaction wrong variant", "installUpdate",
         with(valid, "transactionId", "0f8fad5b-d9cb-469f-c165-70867728950e"), kBadInstall},
        {"install: transaction upper case", "installUpdate",
         with(valid, "transactionId", "0F8FAD5B-D9CB-469F-A165-70867728950E"), kBadInstall},
        {"install: transaction missing", "installUpdate", without(valid, "transactionId"), kBadInstall},

        {"query: valid", "queryInstallTransaction", transactionArgs, completedStatus},
        {"query: extra keys pass", "queryInstallTransaction", with(transactionArgs, "more", true), completedStatus},
        {"query: not a UUID reaches the helper", "queryInstallTransaction",
         QCborMap{{QStringLiteral("transactionId"), QStringLiteral("not-a-uuid")}},
         "error InstallError | Unable to query native install status. | \"MacInstallClientError.invalidTransactionID\""},
        {"query: empty", "queryInstallTransaction", QCborMap{{QStringLiteral("transactionId"), QString()}}, kBadTransaction},
        {"query: a number", "queryInstallTransaction", QCborMap{{QStringLiteral("transactionId"), 5}}, kBadTransaction},
        {"query: no arguments", "queryInstallTransaction", {}, kBadTransaction},
        {"query: a string argument", "queryInstallTransaction", kTransaction, kBadTransaction},
        {"recover: status with empty texts", "recoverPendingInstallTransaction", transactionArgs,
         QStringLiteral("ok {\"transactionId\": \"%1\", \"state\": \"manualActionRequired\", \"resultCode\": "
                        "\"recoveryRequired\", \"detail\": \"\", \"responseDigestSha256\": \"\", "
                        "\"helperEndpointIdentitySha256\": \"\"}")
             .arg(kTransaction)},
        {"recover: helper unreachable", "recoverPendingInstallTransaction",
         QCborMap{{QStringLiteral("transactionId"), QStringLiteral("unreachable")}},
         "error InstallError | Unable to query native install status. | \"MacInstallClientError.endpointUnavailable: "
         "nobody listens at /run/quorvane-install-helper/x.sock\""},
        {"recover: no map", "recoverPendingInstallTransaction", QCborArray{}, kBadTransaction},

        {"unknown method", "uninstall", {}, "not implemented"},
        {"known method in another case", "InstallUpdate", valid, "not implemented"},
        {"known method in lower case", "getcurrentversion", {}, "not implemented"},
    };
    for (const auto &c : cases) {
        // EXPECT_EQ lets the loop go on after a mismatch, so the trace has to say which row
        // failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.method, c.arguments), c.reply);
    }
    // Only the valid install reached the stage; the invalid ones were refused before it.
    EXPECT_EQ(helper->calls, (QStringList{"query " + kTransaction, "query " + kTransaction, "query not-a-uuid",
                                          "recover " + kTransaction, "recover unreachable"}));
    // A successful install or restart queues the end of the application for a later turn, so the
    // journal is read only after things have settled. The single event comes from the background
    // items row; the valid install failed at its stage and must not have ended anything.
    settle();
    EXPECT_EQ(journal->events, QStringList{"open background items"});
}

// Facts the bundle cannot supply become null inside a successful reply; a missing settings page is
// an error instead.
TEST_F(UpdroverChannelTest, BundleWithoutVersionsOrSettingsPageAnswersNullsAndUnsupported)
{
    // The version is a number rather than a string and the build number is absent. Both have to
    // come out as null.
    bundleInfo = QVariantMap{{"CFBundleShortVersionString", 2}};
    executablePath.reset();
    // An empty optional is how the system says it has no such page.
    system.openBackgroundItemsSettings.reset();
    EXPECT_EQ(call("getCurrentVersion"), "ok null");
    EXPECT_EQ(call("getCurrentVersionInfo"), "ok {\"version\": null, \"buildNumber\": null}");
    EXPECT_EQ(call("getExecutablePath"), "ok null");
    EXPECT_EQ(call("openMacOSBackgroundItemsSettings"),
              "error Unsupported | Background item settings require macOS 13 or later. | null");
}

// The app must get its answer before the process goes away, so this test records whether the
// waiting caller had resumed by the time terminate ran.
TEST_F(UpdroverChannelTest, RestartRepliesFirstAndThenQuitsThroughTheApplication)
{
    bool replied = false;
    bool repliedBeforeTermination = false;
    // Copies the flag at the moment of the quit; looking at it after the test's own waiting would
    // prove nothing about the order.
    system.terminate = [&] {
        repliedBeforeTermination = replied;
        journal->events << QStringLiteral("terminate");
    };
    // The plugin holds its own system functions, handed over at construction, so terminate is
    // replaced before this call.
    plugin();
    auto caller = [&]() -> QCoro::Task<QCborValue> {
        QCborValue value = co_await channel.invokeMethod(QStringLiteral("restartApp"));
        // Set only once the await has delivered the reply, which makes it the caller's view and
        // not the handler's.
        replied = true;
        co_return value;
    };
    EXPECT_EQ(replyText(caller), "ok null");
    // The quit is queued behind the reply and may still be outstanding here, so the event loop has
    // to turn until it arrives.
    ASSERT_TRUE(qv::test::pumpUntil([&] { return journal->events.contains("terminate"); }));
    EXPECT_TRUE(repliedBeforeTermination);
    EXPECT_EQ(journal->events, (QStringList{"restart scheduled", "terminate"}));
}

// When scheduling throws, the handler leaves before it queues the quit, and the app stays usable.
TEST_F(UpdroverChannelTest, RestartThatCannotBeScheduledKeepsRunning)
{
    restartFailure = std::make_exception_ptr(
        platform::MacApplicationRestartError(platform::MacApplicationRestartError::Code::readinessTimedOut));
    EXPECT_EQ(call("restartApp"), "error RestartError | Unable to schedule application restart. | "
                                  "\"The macOS restart process did not become ready.\"");
    // Gives a quit queued by mistake the time to show up; without this the empty journal would be
    // read too early to mean anything.
    settle();
    EXPECT_TRUE(journal->events.isEmpty());
}

// The helper's exchanges wait off the main thread, one after another; the quick questions
// are answered meanwhile.
TEST_F(UpdroverChannelTest, QuickCallsAreAnsweredWhileAnExchangeWaitsAndExchangesTakeTurns)
{
    // The counters are shared and captured by value, because a worker thread uses them and may
    // still be running when the test function has returned.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    helper->query = [=](const QString &id) {
        // Counts this call as well. Two overlapping exchanges would give 2 here, and the highest
        // count seen is kept in most.
        const int now = ++*inside;
        *most = std::max(most->load(), now);
        // Holds the exchange open until the main thread lets go, so the calls made meanwhile
        // really do overlap with it.
        while (!*release) {
            QThread::usleep(200);
        }
        --*inside;
        return InstallTransactionStatus{id, InstallTransactionState::completed, InstallTransactionResultCode::succeeded,
                                        {}, kJournalDigest, kEndpointDigest};
    };
    plugin();
    const QCborMap arguments{{QStringLiteral("transactionId"), kTransaction}};
    // QCoro tasks start at once and run to their first suspension, so both exchanges are asked for
    // before either is awaited.
    QCoro::Task<QCborValue> first = channel.invokeMethod(QStringLiteral("queryInstallTransaction"), arguments);
    QCoro::Task<QCborValue> second = channel.invokeMethod(QStringLiteral("queryInstallTransaction"), arguments);
    // Without this wait the quick call below could be answered before the exchange had even begun.
    ASSERT_TRUE(qv::test::pumpUntil([&] { return *inside == 1; }));
    // release is still false here, so this reply cannot have waited behind the two exchanges.
    EXPECT_EQ(call("getCurrentVersion"), "ok \"200\"");
    *release = true;
    // A task can be moved but not copied, so the callable hands it over.
    EXPECT_TRUE(replyText([&] { return std::move(first); }).startsWith("ok "));
    EXPECT_TRUE(replyText([&] { return std::move(second); }).startsWith("ok "));
    // The second exchange was waiting all along, yet it entered only after the first had left.
    EXPECT_EQ(*most, 1);
}

// Starts from a set where all conditions hold and breaks it row by row. Only the row without an
// environment breaks several at once, the three variables together.
TEST(SmokeRelaunchSuppression, NeedsEveryConditionAndATestHookBuild)
{
    const QMap<QString, QString> all{{"UPDROVER_CONTROLLER_SMOKE", "1"},
                                     {"UPDROVER_CONTROLLER_SMOKE_TARGET", QString(smokeHostInstallPath)},
                                     {"UPDROVER_SMOKE_SKIP_RELAUNCH", "1"}};
    const std::optional<QString> id = QString(smokeHostBundleIdentifier);
    const QString location = smokeHostInstallPath;
    // Works on a copy of the full environment, so one row's change does not leak into the next.
    const auto withValue = [&](const QString &name, const QString &value) {
        QMap<QString, QString> environment = all;
        environment.insert(name, value);
        return environment;
    };
    // The flag counts only as "1", so "true" is off. The location is compared after cleaning:
    // "/Applications/./UpdroverSmokeHost.app/" becomes "/Applications/UpdroverSmokeHost.app" and
    // still holds.
    const struct {
        const char *name;
        QMap<QString, QString> environment;
        std::optional<QString> bundleIdentifier;
        QString bundleLocation;
        bool holds;
    } cases[] = {
        {"all", all, id, location, true},
        {"location written with a dot", all, id, "/Applications/./UpdroverSmokeHost.app/", true},
        {"smoke flag off", withValue("UPDROVER_CONTROLLER_SMOKE", "true"), id, location, false},
        {"other target", withValue("UPDROVER_CONTROLLER_SMOKE_TARGET", "/Applications/Quorvane.app"), id, location, false},
        {"relaunch wanted", withValue("UPDROVER_SMOKE_SKIP_RELAUNCH", "0"), id, location, false},
        {"no environment", {}, id, location, false},
        {"no bundle identifier", all, std::nullopt, location, false},
        {"other bundle identifier", all, QString("com.quorvane.app"), location, false},
        {"other location", all, id, "/Applications/Quorvane.app", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpdroverPlugin::smokeRelaunchConditionsHold(c.environment, c.bundleIdentifier, c.bundleLocation), c.holds);
        // Outside a build with test hooks the smoke host's variables change nothing.
        EXPECT_EQ(UpdroverPlugin::smokeRelaunchSuppressionAllowed(c.environment, c.bundleIdentifier, c.bundleLocation),
                  c.holds && kUpdroverTestHooksHonoured);
    }
}

} // namespace
} // namespace qv::updrover_macos::test

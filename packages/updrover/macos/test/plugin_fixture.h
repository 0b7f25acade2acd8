/*
 * Sets up the plugin on the host messenger and a channel on the app messenger, so a test calls it
 * the way the app does and gets the answer as one line of text. The functions in system mostly
 * read fixture members when they run, so changing such a member works at any time, whereas a
 * function in system itself must be replaced before the first call builds the plugin. Helper
 * instances share one Script and outside effects go into one Journal, both held by shared
 * pointers.
 */
#pragma once

// The update channel's native end on a linked messenger pair, with every outside facility
// replaced by a recording stand-in that a test scripts.

#include "packages/updrover/macos/UpdroverKit/mac_install_preparation.h"
#include "packages/updrover/macos/updrover_plugin.h"
#include "packages/updrover/shared/test/print_qstring.h"
#include "platform/restart/mac_application_restarter.h"
#include "runtime/channels/binary_messenger.h"
#include "runtime/channels/method_channel.h"

#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>
#include <QStringList>

#include <functional>
#include <memory>

namespace qv::updrover_macos::test {

using namespace std::chrono_literals;
using updroverkit::InstallTransactionResultCode;
using updroverkit::InstallTransactionState;
using updroverkit::InstallTransactionStatus;
using updroverkit::MacInstallClientError;
using updroverkit::MacInstallReservation;

// The same identifier is written out in the expected recovery reply of the hand-off tests, so the
// two must change together.
inline const QString kTransaction = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
// Each digest has 64 characters, the length of a SHA-256 value in hexadecimal. Each repeats a
// letter of its own, so passing one where another belongs causes a mismatch.
inline const QString kMarkerDigest = QString(64, u'a');
inline const QString kArtifactDigest = QString(64, u'b');
inline const QString kJournalDigest = QString(64, u'c');
inline const QString kEndpointDigest = QString(64, u'd');

// One answer of the channel as text: "ok <value>", "error <code> | <message> | <details>"
// or "not implemented"; values in CBOR diagnostic notation.
inline QString replyText(const std::function<QCoro::Task<QCborValue>()> &call)
{
    // The call is made inside the try block, so an exception thrown while it starts is turned into
    // text as well. Exceptions of other types pass through to the test.
    try {
        const QCborValue value = qv::test::runTask(call(), 5s);
        return QStringLiteral("ok ") + value.toDiagnosticNotation();
    } catch (const MethodNotImplemented &) {
        return QStringLiteral("not implemented");
    } catch (const PlatformException &error) {
        return QStringLiteral("error %1 | %2 | %3")
            .arg(error.code(), error.message(), error.details().toDiagnosticNotation());
    }
}

// The install helper as a script: each operation runs its function, and the calls are kept.
class ScriptedInstallHelper final : public MacInstallHelperClient {
public:
    // The fixture fills the four functions with successful answers; calling an empty one would
    // throw std::bad_function_call. prepare may run on another thread, so a test should read calls
    // and request after the reply has arrived.
    struct Script {
        std::function<std::shared_ptr<MacInstallReservation>(const updroverkit::MacInstallRequest &, const QString &)> prepare;
        std::function<InstallTransactionStatus(const std::shared_ptr<MacInstallReservation> &)> commit;
        std::function<InstallTransactionStatus(const QString &)> query;
        std::function<InstallTransactionStatus(const QString &)> recover;
        QStringList calls;
        std::optional<updroverkit::MacInstallRequest> request;
    };

    // The plugin obtains its helper through a factory that makes a new object each time. Keeping
    // the state in the shared script lets a test see the calls whichever object received them.
    explicit ScriptedInstallHelper(std::shared_ptr<Script> script) : _script(std::move(script)) {}

    std::shared_ptr<MacInstallReservation> prepareInstall(const updroverkit::MacInstallRequest &request,
                                                          const QString &transactionID) override
    {
        // The call and its request are kept before the script runs, so they can be checked even
        // when prepare throws.
        _script->calls << QStringLiteral("prepare ") + transactionID;
        _script->request = request;
        return _script->prepare(request, transactionID);
    }
    InstallTransactionStatus commitAfterExit(const std::shared_ptr<MacInstallReservation> &reservation) override
    {
        _script->calls << QStringLiteral("commit ") + reservation->transactionID();
        return _script->commit(reservation);
    }
    InstallTransactionStatus queryTransaction(const QString &transactionID) override
    {
        _script->calls << QStringLiteral("query ") + transactionID;
        return _script->query(transactionID);
    }
    InstallTransactionStatus recoverPendingInstall(const QString &transactionID) override
    {
        _script->calls << QStringLiteral("recover ") + transactionID;
        return _script->recover(transactionID);
    }

private:
    std::shared_ptr<Script> _script;
};

// What happened outside the plugin, in order: "abandon", "restart prepared", "restart
// committed", "restart cancelled", "restart scheduled", "terminate", "open <path>".
struct Journal {
    QStringList events;
};

class PluginFixture : public ::testing::Test {
public:
    PluginFixture()
    {
        // Joins the two ends, so that what the channel sends on app reaches the plugin registered
        // on host.
        BinaryMessenger::link(app, host);
        system.mainBundlePath = [this] { return bundlePath; };
        system.mainBundleInfo = [this] { return bundleInfo; };
        system.mainExecutablePath = [this] { return executablePath; };
        system.installRoute = [] { return std::optional<QString>(QStringLiteral("administrator")); };
        system.operatingSystemVersion = [] { return QStringLiteral("Version 12.7 (Build 21H1015)"); };
        system.openBackgroundItemsSettings = [this] { journal->events << QStringLiteral("open background items"); };
        system.trustedReleasePublicKeys = [] { return updroverkit::TrustedReleasePublicKeys{{"key", QByteArray(32, 'k')}}; };
        system.loadVerifiedStage = [this](const QUrl &staged, const QUrl &root, const QString &packageID,
                                          const updroverkit::TrustedReleasePublicKeys &) {
            // Noted before the scripted failure, so a test can check the paths even for a stage
            // that is refused.
            loadedStage = {staged.toLocalFile(), root.toLocalFile(), packageID};
            if (stageFailure) {
                // An exception_ptr can hold an error of whatever type and rethrows it unchanged,
                // so one member serves for different failures.
                std::rethrow_exception(stageFailure);
            }
            updroverkit::MacVerifiedStage stage;
            stage.stagedPath = staged;
            stage.stageRoot = root;
            // These two digests are the ones installArguments() sends, so the default stage passes
            // the binding check. A test provokes a mismatch by changing the arguments.
            stage.provenance.markerSHA256 = kMarkerDigest;
            stage.provenance.marker.artifactSha256 = kArtifactDigest;
            stage.artifactKind = QStringLiteral("zip");
            return stage;
        };
        system.makeInstallHelper = [this] { return std::make_unique<ScriptedInstallHelper>(helper); };
        system.environment = [] { return QMap<QString, QString>(); };
        system.relaunchSuppressed = [this](const QMap<QString, QString> &, const std::optional<QString> &, const QString &) {
            return suppressRelaunch;
        };
        system.prepareRestart = [this] {
            // Fails before anything is recorded, so a relaunch that was not reserved leaves no
            // event behind.
            if (restartFailure) {
                std::rethrow_exception(restartFailure);
            }
            journal->events << QStringLiteral("restart prepared");
            // The reservation takes a commit and a cancel callback. Each holds its own pointer to
            // the journal rather than the fixture, so it can still record if the reservation
            // outlives the test object.
            return std::make_shared<platform::MacApplicationRestartReservation>(
                [journal = journal] { journal->events << QStringLiteral("restart committed"); },
                [journal = journal] { journal->events << QStringLiteral("restart cancelled"); });
        };
        system.scheduleRestart = [this] {
            if (restartFailure) {
                std::rethrow_exception(restartFailure);
            }
            journal->events << QStringLiteral("restart scheduled");
        };
        system.locationRoots = [this] { return roots; };
        // Forwards to the member instead of copying it, so a test can replace moveItem between two
        // calls on the same plugin.
        system.moveItem = [this](const std::filesystem::path &from, const std::filesystem::path &to) {
            return moveItem(from, to);
        };
        // The path is taken by value because a coroutine keeps its own copy of such a parameter,
        // while a reference could dangle once it is suspended.
        system.openApplication = [this](QString path) -> QCoro::Task<std::optional<QString>> {
            journal->events << QStringLiteral("open ") + path;
            co_return launchError;
        };
        // Counts up from UUID-1, which makes generated names predictable and different within one
        // test.
        system.newUppercaseUuid = [this] { return QStringLiteral("UUID-%1").arg(++uuids); };
        system.terminate = [this] { journal->events << QStringLiteral("terminate"); };

        helper->prepare = [this](const updroverkit::MacInstallRequest &, const QString &id) {
            // The reservation carries the two digests that a commit status must repeat. Its
            // callback records "abandon" when a reservation that is still active is given up.
            return std::make_shared<MacInstallReservation>(id, QString(43, u't'), kJournalDigest, kEndpointDigest,
                                                           1700000000000, [journal = journal] {
                                                               journal->events << QStringLiteral("abandon");
                                                           });
        };
        helper->commit = [](const std::shared_ptr<MacInstallReservation> &reservation) {
            // Marks the reservation as handed over, so that letting go of it later does not count
            // as abandoning it. A test that replaces commit with another successful one has to do
            // this too.
            reservation->deactivate();
            return InstallTransactionStatus{reservation->transactionID(), InstallTransactionState::commitAccepted,
                                            InstallTransactionResultCode::accepted, QString(), kJournalDigest,
                                            kEndpointDigest};
        };
        helper->query = [](const QString &id) {
            return InstallTransactionStatus{id, InstallTransactionState::completed, InstallTransactionResultCode::succeeded,
                                            QStringLiteral("installed"), kJournalDigest, kEndpointDigest};
        };
        // Copies the function as it stands here; replacing query later leaves recover unchanged.
        helper->recover = helper->query;
    }

    // A termination the last call queued runs while the recording stand-ins still exist.
    ~PluginFixture() override { settle(); }

    UpdroverPlugin &plugin()
    {
        // Created on first use, so a test can first replace functions in system. Later calls get
        // the same plugin, registered once.
        if (!_plugin) {
            _plugin = std::make_unique<UpdroverPlugin>(system);
            _plugin->registerWith(host);
        }
        return *_plugin;
    }

    QString call(const QString &method, const QCborValue &arguments = {})
    {
        // Makes sure the plugin is registered before the message is sent; without it nothing on
        // the host side would answer the channel.
        plugin();
        return replyText([&] { return channel.invokeMethod(method, arguments); });
    }

    static QCborMap installArguments()
    {
        return QCborMap{{QStringLiteral("stagingPath"), QStringLiteral("/stages/updrover_stage_x/Quorvane.app")},
                        {QStringLiteral("expectedPackageId"), QStringLiteral("com.quorvane.app")},
                        {QStringLiteral("expectedArtifactSha256"), kArtifactDigest},
                        {QStringLiteral("stageProvenanceSha256"), kMarkerDigest},
                        {QStringLiteral("transactionId"), kTransaction}};
    }

    // Runs what the call queued (the termination comes a few turns after the reply).
    void settle() { qv::test::pumpPending(10); }

    BinaryMessenger app;
    BinaryMessenger host;
    MethodChannel channel{QStringLiteral("updrover"), app};
    UpdroverSystem system;
    std::shared_ptr<ScriptedInstallHelper::Script> helper = std::make_shared<ScriptedInstallHelper::Script>();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();

    // The optional members can be reset to let the system report that a value is unknown.
    std::optional<QString> bundlePath = QStringLiteral("/Applications/Quorvane.app");
    std::optional<QVariantMap> bundleInfo = QVariantMap{{"CFBundleShortVersionString", "2.0.0"}, {"CFBundleVersion", "200"}};
    std::optional<QString> executablePath = QStringLiteral("/Applications/Quorvane.app/Contents/MacOS/quorvane");
    // Left null, these two pointers mean success; once set, they are rethrown on each use until
    // cleared.
    std::exception_ptr stageFailure;
    std::exception_ptr restartFailure;
    bool suppressRelaunch = false;
    // Holds the staged path, the stage root and the package identity of the latest load, in that
    // order; each load overwrites it.
    QStringList loadedStage;
    InstallLocationRoots roots;
    // Performs a real rename and returns the error code instead of throwing, so a failing file
    // system and a scripted failure reach the plugin in the same form.
    std::function<std::error_code(const std::filesystem::path &, const std::filesystem::path &)> moveItem =
        [](const std::filesystem::path &from, const std::filesystem::path &to) {
            std::error_code error;
            std::filesystem::rename(from, to, error);
            return error;
        };
    // Without a value the launch counts as successful; a text is returned to the plugin as the
    // reason for the failure.
    std::optional<QString> launchError;
    int uuids = 0;

private:
    std::unique_ptr<UpdroverPlugin> _plugin;
};

} // namespace qv::updrover_macos::test

/*
 * Runs the transport with its system authenticator, installer and exchange against simulated
 * daemon services, which start a scriptable helper that answers over a socket. The fixture builds
 * a signed application bundle in a temporary folder and points the environment at the script and
 * at a private runtime folder, which has to happen before a daemon starts. A prepare then passes
 * through registration, the health poll, the identity check and the exchange. The daemon's log
 * shows what reached it, and the timeline shows the pauses taken. Other tests bring in a daemon
 * from another bundle, a service waiting for approval, or a registrar that records its calls.
 */
#include "packages/updrover/macos/UpdroverKit/helper_protocol_records.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"
#include "packages/updrover/macos/UpdroverKit/mac_privileged_helper.h"
#include "packages/updrover/macos/UpdroverKit/packaged_mac_install_helper_transport.h"
#include "packages/updrover/macos/UpdroverKit/test/helper/helper_test_fakes.h"
#include "platform/code_signing/sim/code_signature_writer.h"
#include "platform/code_signing/sim/signature_record_code_signing.h"
#include "platform/process_info/real/proc_process_info.h"
#include "platform/service_management/sim/simulated_daemon_services.h"
#include "testkit/testkit.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qv::updroverkit::test {
namespace {

using namespace std::chrono_literals;

// One identifier serves as launchd label, Mach service name, signing identifier and source of the
// socket path, so these agree unless a test changes one on purpose.
const QString kDaemonServiceId = QStringLiteral("com.quorvane.install-helper");
// The identifier and the organisational unit have to match the values the helper is signed with in
// SetUp; otherwise the authenticator would reject the genuine helper too.
const QString kDaemonRequirement =
    QStringLiteral(R"(identifier "com.quorvane.install-helper" and anchor trusted and certificate leaf[subject.OU] = "QUORVANE1")");

// The defaults give a definition the installer accepts, so a refusal can be traced to the one
// argument a test changes. The extra text lands after the MachServices dictionary, at the top
// level of the property list.
QByteArray definition(const QString &label = kDaemonServiceId, const QString &extra = {},
                      const QString &machServices = QStringLiteral("<key>com.quorvane.install-helper</key><true/>"))
{
    return QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Label</key><string>%1</string>
<key>BundleProgram</key><string>Contents/Helpers/UpdroverInstallHelper</string>
<key>MachServices</key><dict>%3</dict>%2
</dict></plist>
)")
        .arg(label, extra, machServices)
        .toUtf8();
}

// A bundle whose helper is the scriptable program, signed as the genuine helper, with
// its launchd definition; the daemon's socket lies in a runtime folder of the test's own.
class DaemonFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The environment belongs to the whole process, so the old values are kept for TearDown to
        // put back.
        _savedScript = qgetenv("UPDROVER_FAKE_HELPER_SCRIPT");
        _savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
        // The daemon inherits this environment, and the test works out the socket path from the
        // same variable, so both sides meet in the same folder.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        qputenv("UPDROVER_FAKE_HELPER_SCRIPT", QFile::encodeName(dir.path() + "/script.json"));
        QDir().mkpath(bundle() + "/Contents/Helpers");
        QDir().mkpath(bundle() + "/Contents/Library/LaunchDaemons");
        QFile::copy(UPDROVER_FAKE_INSTALL_HELPER, helperPath());
        QFile(helperPath()).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        platform::CodeSignatureWriter::signFile(helperPath(), {kDaemonServiceId, "QUORVANE1", std::nullopt, std::nullopt}, anchor);
        writeDefinition(definition());
        QFile self(helperPath());
        self.open(QIODevice::ReadOnly);
        // The hash is taken after signing, so it covers the file exactly as the daemon will run
        // it. The script is written afterwards because it has to state this identity.
        identity = HelperSHA256::hex(self.readAll());
        script(identity);
    }
    void TearDown() override
    {
        // The daemon is removed while the test's environment is still in place. This uses whatever
        // services object the test left here, including a replacement.
        services->unregisterDaemon(plistName, [](auto) {});
        qputenv("UPDROVER_FAKE_HELPER_SCRIPT", _savedScript);
        qputenv("XDG_RUNTIME_DIR", _savedRuntime);
    }

    QString bundle() const { return dir.path() + "/Quorvane.app"; }
    QString helperPath() const { return bundle() + "/Contents/Helpers/UpdroverInstallHelper"; }
    QUrl helperURL() const { return QUrl::fromLocalFile(helperPath()); }
    QString logPath() const { return dir.path() + "/daemon.log"; }

    void writeDefinition(const QByteArray &bytes)
    {
        // Truncating matters because tests overwrite a definition with a shorter one, whose end
        // would otherwise still hold old text.
        QFile file(bundle() + "/Contents/Library/LaunchDaemons/" + plistName);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
    }

    // The daemon answers health and a prepare, stating `stated` as its identity.
    void script(const QString &stated)
    {
        const QJsonObject healthy{{"ok", true}, {"protocolVersion", 1}, {"helperEndpointIdentitySha256", stated}};
        // The identity appears both beside the payload and inside the reservation, because the
        // transport compares both. The payload is the reservation as a JSON string, not a nested
        // object.
        const QJsonObject prepared{{"helperEndpointIdentitySha256", stated},
                                   {"payload", QString::fromUtf8(reservationReply(transactionID, stated))}};
        QFile file(dir.path() + "/script.json");
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(QJsonDocument(QJsonObject{{"log", logPath()},
                                             {"daemon", QJsonObject{{"health", healthy}, {"prepareInstall", prepared}}}})
                       .toJson());
    }

    QString daemonLog() const
    {
        // When no daemon has written a log the open fails and the result is an empty string, so a
        // check for missing text also holds if the daemon logged nothing.
        QFile file(logPath());
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

    // Returned by value, so a test can change one entry without affecting the authenticator,
    // installer or exchange built from another copy.
    QVariantMap info() const
    {
        return {{"UpdroverInstallHelperServiceID", kDaemonServiceId},
                {"UpdroverInstallHelperRequirement", kDaemonRequirement},
                {"UpdroverInstallHelperLaunchDaemonPlistName", plistName},
                {"UpdroverInstallPolicyID", "com.quorvane.install-policy"}};
    }

    std::shared_ptr<PackagedMacInstallHelperTransport> transport()
    {
        const auto authenticator = std::make_shared<SystemMacOneShotEndpointAuthenticator>(info(), codeSigning, processes);
        // The settle step after an unregistration is logged instead of waited for.
        const auto installer = std::make_shared<SystemMacPrivilegedHelperInstaller>(
            QUrl::fromLocalFile(bundle()), helperURL(), info(), authenticator,
            std::make_shared<SystemMacAppServiceRegistrar>(services), [this] { timeline->append("settle"); });
        const auto exchange = std::make_shared<SystemMacPrivilegedXPCExchange>(info(), helperURL(), authenticator, 5s);
        const QString socket = *wire::helperSocketPath(kDaemonServiceId);
        // The constant true sends each request to the daemon. With 150 polls of at most 100 ms the
        // wait for a daemon that does not come up is bounded at about 15 s, while one that creates
        // its socket early ends the pause early.
        return std::make_shared<PackagedMacInstallHelperTransport>(
            helperURL(), QStringLiteral("com.quorvane.install-policy"),
            std::make_shared<ProcessMacOneShotProcessLauncher>(500ms), authenticator, installer, exchange,
            [](const QByteArray &) { return true; }, false, 3, [this] { timeline->append("pause 2s"); }, 150,
            // Stands in for the 0.1 s sleep: waits at most that long for the daemon's socket.
            [this, socket] {
                timeline->append("pause 0.1s");
                qv::test::pumpUntil([&] { return QFile::exists(socket); }, 100ms);
            });
    }

    // The order of these members matters: the bundle path needs the folder, and the code signing
    // needs both the anchor and the process information, since their initialisers read them.
    QTemporaryDir dir;
    QTemporaryDir runtime;
    QString plistName = kDaemonServiceId + ".plist";
    QString identity;
    // The same key signs the helper in SetUp and supplies the trust root below, which is what lets
    // the signature pass the check.
    platform::CodeSigningAnchorKey anchor = platform::CodeSigningAnchorKey::generate("quorvane-local");
    std::shared_ptr<platform::ProcProcessInfo> processes = std::make_shared<platform::ProcProcessInfo>();
    std::shared_ptr<platform::SignatureRecordCodeSigning> codeSigning = std::make_shared<platform::SignatureRecordCodeSigning>(
        platform::CodeSigningTrustRoot::fromDocument(anchor.trustRootDocument()), processes);
    std::shared_ptr<platform::SimulatedDaemonServices> services =
        std::make_shared<platform::SimulatedDaemonServices>(bundle(), dir.path() + "/launchd");
    Timeline timeline = std::make_shared<QStringList>();

private:
    QByteArray _savedScript;
    QByteArray _savedRuntime;
};

TEST_F(DaemonFixture, APrivilegedPrepareRegistersTheDaemonAndTalksToItOverItsSocket)
{
    // Nothing is registered beforehand; the prepare finds no daemon, registers one and waits for
    // its socket before it sends the request.
    const InstallReservationResponseV1 reservation = transport()->prepareInstall("{\"request\":1}", transactionID);
    EXPECT_EQ(reservation.helperEndpointIdentitySHA256, identity);
    EXPECT_EQ(services->status(plistName), platform::DaemonServiceStatus::enabled);
    EXPECT_TRUE(daemonLog().contains(R"("argv":["--daemon-service","com.quorvane.install-helper"])"));
    // The request travels as an escaped string inside the envelope, so the daemon receives the
    // caller's exact bytes and not a reformatted object.
    EXPECT_TRUE(daemonLog().contains(R"({"operation":"prepareInstall","payload":"{\"request\":1}"})"));
    EXPECT_FALSE(timeline->contains("pause 2s"));
}

TEST_F(DaemonFixture, ADaemonThatIsNotTheHelperInTheBundleGetsNothing)
{
    // The daemon runs a copy of the helper outside this bundle.
    const QString elsewhere = dir.path() + "/Other.app";
    QDir().mkpath(elsewhere + "/Contents/Helpers");
    QDir().mkpath(elsewhere + "/Contents/Library/LaunchDaemons");
    // The copy has the same content and the same service identifier, so it answers on the same
    // socket path; what differs is where the running program lies.
    QFile::copy(helperPath(), elsewhere + "/Contents/Helpers/UpdroverInstallHelper");
    QFile(elsewhere + "/Contents/Helpers/UpdroverInstallHelper").setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    QFile::copy(bundle() + "/Contents/Library/LaunchDaemons/" + plistName,
                elsewhere + "/Contents/Library/LaunchDaemons/" + plistName);
    // A launchd folder of its own keeps this registration apart from the fixture's services.
    platform::SimulatedDaemonServices impostor(elsewhere, dir.path() + "/launchd-other");
    impostor.registerDaemon(plistName);
    const QString socket = *wire::helperSocketPath(kDaemonServiceId);
    // The socket has to exist first, otherwise the refusals below could simply mean that no daemon
    // was there.
    ASSERT_TRUE(qv::test::pumpUntil([&] { return QFile::exists(socket); }));

    const auto authenticator = std::make_shared<SystemMacOneShotEndpointAuthenticator>(info(), codeSigning, processes);
    SystemMacPrivilegedXPCExchange exchange(info(), helperURL(), authenticator, 5s);
    EXPECT_EQ(outcomeName(exchange.validateEndpoint()), "endpointUnavailable");
    EXPECT_EQ(outcomeName(exchange.exchange("queryTransaction", "{}")), "endpointUnavailable");
    impostor.unregisterDaemon(plistName, [](auto) {});
    // The other daemon was started with the same script and so writes to the same log. No
    // operation in it means that no request was sent before the identity was checked.
    EXPECT_FALSE(daemonLog().contains("operation"));

    // Checks made before anything is opened.
    EXPECT_EQ(outcomeName(exchange.exchange("health", "{}")), "invalidResponse");
    // The daemon is gone by now, so a request that got past the checks would end as
    // endpointUnavailable; invalidResponse shows it was stopped earlier. The size in the next
    // check is one byte more than 1 MiB, which is 1,048,576 bytes.
    EXPECT_EQ(outcomeName(exchange.exchange("queryTransaction", {})), "invalidResponse");
    EXPECT_EQ(outcomeName(exchange.exchange("queryTransaction", QByteArray(1'048'577, 'x'))), "invalidResponse");
    QVariantMap lineFeed = info();
    // One trailing line feed in the requirement is enough to refuse the configuration, even for a
    // plain health message.
    lineFeed.insert("UpdroverInstallHelperRequirement", kDaemonRequirement + "\n");
    EXPECT_EQ(outcomeName(SystemMacPrivilegedXPCExchange(lineFeed, helperURL(), authenticator, 5s).send("health", std::nullopt)),
              "invalidResponse");
}

TEST_F(DaemonFixture, AnUnapprovedDaemonAsksForApprovalWithoutRetrying)
{
    // The services are replaced before transport() is called, because the registrar copies this
    // pointer when the transport is built.
    services = std::make_shared<platform::SimulatedDaemonServices>(bundle(), dir.path() + "/launchd", true);
    EXPECT_EQ(clientOutcome([&] { transport()->prepareInstall("{}", transactionID); }), "privilegedHelperApprovalRequired");
    EXPECT_FALSE(timeline->contains("pause 2s"));
}

// The launchd definition and configuration are checked before anything is registered.
TEST_F(DaemonFixture, DefinitionsTheInstallerRefuses)
{
    // Plays back scripted statuses and records the calls in order, so a test can check both
    // whether the installer reached the registrar and in what sequence.
    class CountingRegistrar final : public MacPrivilegedServiceRegistering {
    public:
        MacPrivilegedServiceRegistrationStatus status(const QString &) override
        {
            calls.append("status");
            // With no script left the answer is enabled, so a refused row cannot owe its failure
            // to the registrar.
            return statuses.empty() ? MacPrivilegedServiceRegistrationStatus::enabled : take();
        }
        void registerService(const QString &) override { calls.append("register"); }
        void unregisterService(const QString &) override { calls.append("unregister"); }
        MacPrivilegedServiceRegistrationStatus take()
        {
            // The caller has to make sure a status is left, as status() does; front() on an empty
            // queue is undefined.
            const auto status = statuses.front();
            statuses.pop_front();
            return status;
        }
        QStringList calls;
        std::deque<MacPrivilegedServiceRegistrationStatus> statuses;
    };
    const auto authenticator = std::make_shared<SystemMacOneShotEndpointAuthenticator>(info(), codeSigning, processes);
    struct Case {
        const char *name;
        QByteArray definition;
        QVariantMap infoChanges;
    };
    // A row changes either the definition or one configuration entry and leaves the other valid.
    // An empty ProgramArguments array is already too much, and "com..quorvane" fails because of
    // the empty part between its dots.
    const QList<Case> refused{
        {"plist name without .plist", definition(), {{"UpdroverInstallHelperLaunchDaemonPlistName", kDaemonServiceId}}},
        {"plist name with a folder", definition(), {{"UpdroverInstallHelperLaunchDaemonPlistName", "x/" + plistName}}},
        {"service identifier not dotted", definition(), {{"UpdroverInstallHelperServiceID", "com..quorvane"}}},
        {"another label", definition("com.quorvane.other"), {}},
        {"program arguments", definition(kDaemonServiceId, "<key>ProgramArguments</key><array/>"), {}},
        {"second Mach service", definition(kDaemonServiceId, {}, "<key>com.quorvane.install-helper</key><true/><key>x</key><true/>"),
         {}},
        {"Mach service off", definition(kDaemonServiceId, {}, "<key>com.quorvane.install-helper</key><false/>"), {}},
        {"not a property list", "nonsense", {}},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        writeDefinition(c.definition);
        QVariantMap changed = info();
        // Entries with the same key are replaced, so the row's value wins over the valid one.
        changed.insert(c.infoChanges);
        const auto registrar = std::make_shared<CountingRegistrar>();
        SystemMacPrivilegedHelperInstaller installer(QUrl::fromLocalFile(bundle()), helperURL(), changed, authenticator,
                                                     registrar, [] {});
        EXPECT_EQ(clientOutcome([&] { installer.install(); }), "endpointUnavailable");
        // The refusals share one outcome, so the empty call list is what shows that they came
        // before any contact with the service manager.
        EXPECT_TRUE(registrar->calls.isEmpty());
    }

    // The last refused row left text that is no property list, and the registrations below need a
    // valid definition.
    writeDefinition(definition());
    using Status = MacPrivilegedServiceRegistrationStatus;
    // The first status picks the path and the second confirms the result. For an enabled service
    // the trace is status, unregister, settle, register, status; one that is not registered or not
    // found skips the unregistration and the settling. A service waiting for approval ends after
    // the first status, with nothing registered.
    const QList<std::tuple<const char *, std::deque<Status>, QString, QStringList>> registrations{
        {"waits for approval", {Status::requiresApproval}, "privilegedHelperApprovalRequired", {"status"}},
        {"enabled is registered anew", {Status::enabled, Status::enabled}, "ok",
         {"status", "unregister", "settle", "register", "status"}},
        {"not registered", {Status::notRegistered, Status::enabled}, "ok", {"status", "register", "status"}},
        {"approval after registering", {Status::notFound, Status::requiresApproval}, "privilegedHelperApprovalRequired",
         {"status", "register", "status"}},
        {"not enabled after registering", {Status::notRegistered, Status::notRegistered}, "endpointUnavailable",
         {"status", "register", "status"}},
    };
    for (const auto &[name, statuses, outcome, calls] : registrations) {
        SCOPED_TRACE(name);
        const auto registrar = std::make_shared<CountingRegistrar>();
        registrar->statuses = statuses;
        // The settle callback writes to the registrar's own list, which fixes its place between
        // the unregistration and the new registration.
        SystemMacPrivilegedHelperInstaller installer(QUrl::fromLocalFile(bundle()), helperURL(), info(), authenticator,
                                                     registrar, [&] { registrar->calls.append("settle"); });
        EXPECT_EQ(clientOutcome([&] { installer.install(); }), outcome);
        EXPECT_EQ(registrar->calls, calls);
    }
}

// The wait succeeds just when the completion arrives in time without an error. A reported error
// and a completion that stays away both give false, the latter after 20 ms, so a caller is not
// left hanging.
TEST(MacAppServiceUnregistrationWaiter, ACompletionThatNeverComesEndsAtTheDeadline)
{
    EXPECT_TRUE(MacAppServiceUnregistrationWaiter::wait(QDeadlineTimer(1s), [](auto completion) { completion(std::nullopt); }));
    EXPECT_FALSE(MacAppServiceUnregistrationWaiter::wait(QDeadlineTimer(1s), [](auto completion) { completion("failed"); }));
    EXPECT_FALSE(MacAppServiceUnregistrationWaiter::wait(QDeadlineTimer(20ms), [](auto) {}));
}

} // namespace
} // namespace qv::updroverkit::test

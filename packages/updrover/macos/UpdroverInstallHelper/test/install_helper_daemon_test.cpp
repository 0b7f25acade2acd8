#include "packages/updrover/macos/UpdroverInstallHelper/caller_exit.h"
#include "packages/updrover/macos/UpdroverInstallHelper/helper_service.h"
#include "packages/updrover/macos/UpdroverInstallHelper/test/install_helper_fixture.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_messages.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"

#include <gtest/gtest.h>

#include <QCborMap>

#include <future>
#include <thread>
#include <unistd.h>

namespace qv::installhelper::test {
namespace {

namespace wire = updroverkit::wire;
using updroverkit::HelperProtocolMessages;
using updroverkit::InstallTransactionState;

const QString serviceID = QStringLiteral("com.quorvane.install-helper");

// The daemon serves on this thread; the application's side talks to it from another.
class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        fixture.buildStage();
        fixture.startCaller();
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", previousRuntime); }

    // One request on its own connection, as the application sends it; none when the
    // daemon closes the connection without a reply.
    static std::optional<QCborMap> send(const QString &operation, const std::optional<QByteArray> &payload)
    {
        const std::optional<QString> path = wire::helperSocketPath(serviceID);
        const int connection = path ? wire::connectHelperSocket(*path, QDeadlineTimer(10000)) : -1;
        if (connection < 0) {
            return std::nullopt;
        }
        QCborMap request;
        request.insert(wire::socket_keys::operation, operation);
        if (payload) {
            request.insert(wire::socket_keys::payload, *payload);
        }
        wire::sendSocketMessage(connection, request, QDeadlineTimer(10000));
        const wire::SocketMessageRead reply = wire::receiveSocketMessage(connection, QDeadlineTimer(30000));
        ::close(connection);
        return reply.status == wire::WireStatus::ok ? std::optional(reply.dictionary) : std::nullopt;
    }

    // Serves until the client's "terminateForRecoverySmoke".
    // Serves until the client's "terminateForRecoverySmoke", or until it has been idle
    // for `idleMilliseconds` when the client cannot end it.
    void serve(const DaemonPeers &peers, const std::function<void()> &client, int idleMilliseconds = 0)
    {
        std::promise<void> listening;
        std::thread application([&] {
            if (listening.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                return;
            }
            client();
            send("terminateForRecoverySmoke", fixture.statusCommand("terminateForRecoverySmoke"));
        });
        const InstallHelperEngine engine(fixture.settings(), InstallJournal(fixture.state.path() + "/journal"));
        ServiceTimeouts timeouts;
        timeouts.daemonIdleMilliseconds = idleMilliseconds;
        const DaemonEndpoint endpoint{wire::helperSocketPath(serviceID).value_or(QString()), false, peers};
        EXPECT_EQ(runDaemon(engine, endpoint, helperIdentity, timeouts, [&] { listening.set_value(); }), 0);
        application.join();
    }

    static QString self() { return QFileInfo("/proc/self/exe").canonicalFilePath(); }

    // This user's processes that run `executable`; only `requester` among them when given.
    static DaemonPeers peersRunning(const QString &executable, std::optional<pid_t> requester = std::nullopt)
    {
        return DaemonPeers{::geteuid(), executable, requester, requester ? processStartIdentity(*requester) : QString()};
    }

    QTemporaryDir runtime;
    QByteArray previousRuntime;
    InstallFixture fixture;
};

TEST_F(DaemonTest, HealthPrepareCommitAndQueryOverTheSocket)
{
    std::optional<QCborMap> health;
    std::optional<QCborMap> commit;
    updroverkit::InstallReservationResponseV1 reservation;
    updroverkit::InstallTransactionStatus status;
    serve(peersRunning(self()), [&] {
        health = send("health", std::nullopt);
        const std::optional<QCborMap> prepared = send("prepareInstall", fixture.request());
        reservation = HelperProtocolMessages::parseReservation(
            prepared ? prepared->value(wire::socket_keys::payload).toByteArray() : QByteArray(), fixture.transactionID);
        commit = send("commitAfterExit", HelperProtocolMessages::commandData("commitAfterExit", reservation));
        fixture.endCaller();
    });
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->value(wire::socket_keys::ok), QCborValue(true));
    EXPECT_EQ(health->value(wire::socket_keys::protocolVersion), QCborValue(1));
    EXPECT_EQ(health->value(wire::socket_keys::helperEndpointIdentity).toString(), helperIdentity);
    ASSERT_TRUE(commit.has_value());
    EXPECT_EQ(HelperProtocolMessages::parseReservation(commit->value(wire::socket_keys::payload).toByteArray(),
                                                       fixture.transactionID),
              reservation);
    // The daemon finished the install before it ended.
    auto helper = fixture.engine();
    EXPECT_EQ(fixture.query(*helper).state, InstallTransactionState::completed);
    EXPECT_EQ(sf::readFile(fixture.targetPath() + "/Contents/Resources/version.txt"), "new\n");
}

// Only the application is served, and a daemon started for one process of it (as root's
// daemon is) serves that process alone.
TEST_F(DaemonTest, OnlyTheApplicationProcessTheDaemonServesGetsAnAnswer)
{
    struct Row {
        const char *name;
        DaemonPeers peers;
        bool answered;
    };
    const Row rows[] = {
        {"another executable", peersRunning(fixture.targetPath() + "/Contents/MacOS/quorvane"), false},
        {"started for another process", peersRunning(self(), ::getppid()), false},
        {"started for this process", peersRunning(self(), ::getpid()), true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<QCborMap> health = QCborMap();
        serve(row.peers, [&] { health = send("health", std::nullopt); }, 500);
        EXPECT_EQ(health.has_value(), row.answered);
    }
}

} // namespace
} // namespace qv::installhelper::test

#include "packages/updrover/macos/UpdroverInstallHelper/caller_exit.h"
#include "packages/updrover/macos/UpdroverInstallHelper/helper_service.h"
#include "packages/updrover/macos/UpdroverInstallHelper/test/install_helper_fixture.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_messages.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"
#include "packages/updrover/shared/uuid_v4.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <QCborMap>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::installhelper::test {
namespace {

namespace wire = updroverkit::wire;
using namespace std::chrono_literals;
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

// A daemon ends on its deadline whatever others do at its socket: a process of the same
// user running the same program, connecting again and again, is refused before anything
// of the daemon's restarts.
TEST_F(DaemonTest, AStrangerConnectingAgainAndAgainDoesNotKeepTheDaemon)
{
    int counted[2];
    ASSERT_EQ(::pipe2(counted, O_CLOEXEC), 0);
    pid_t stranger = -1;
    const InstallHelperEngine engine(fixture.settings(), InstallJournal(fixture.state.path() + "/journal"));
    ServiceTimeouts timeouts;
    timeouts.daemonIdleMilliseconds = 1000;
    const QByteArray path = QFile::encodeName(wire::helperSocketPath(serviceID).value_or(QString()));
    std::atomic<bool> ended = false;
    std::thread daemon([&] {
        const DaemonEndpoint endpoint{QFile::decodeName(path), false, peersRunning(self(), ::getpid())};
        EXPECT_EQ(runDaemon(engine, endpoint, helperIdentity, timeouts, [&] {
                      // Forked while this process is quiet: the child only connects, writes
                      // a byte and sleeps.
                      const wire::SocketAddress address(QFile::decodeName(path));
                      stranger = ::fork();
                      if (stranger == 0) {
                          while (true) {
                              const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                              if (::connect(fd, address.get(), address.size()) == 0) {
                                  [[maybe_unused]] const ssize_t put = ::write(counted[1], "c", 1);
                              }
                              ::close(fd);
                              ::usleep(50'000);
                          }
                      }
                  }),
                  0);
        ended = true;
    });
    // A daemon that strangers keep would never end by itself: the requester ends it.
    const bool endedByItself = qv::test::pumpUntil([&] { return ended.load(); }, 30s);
    if (!endedByItself) {
        send("terminateForRecoverySmoke", fixture.statusCommand("terminateForRecoverySmoke"));
    }
    daemon.join();
    int status = 0;
    const bool strangerStillThere = stranger > 0 && ::waitpid(stranger, &status, WNOHANG) == 0;
    if (stranger > 0) {
        ::kill(stranger, SIGKILL);
        ::waitpid(stranger, &status, 0);
    }
    ::close(counted[1]);
    char bytes[256];
    const ssize_t connections = ::read(counted[0], bytes, sizeof bytes);
    ::close(counted[0]);
    EXPECT_TRUE(endedByItself);
    EXPECT_TRUE(strangerStillThere);
    // Connections well past the idle time: the stranger was there all along.
    EXPECT_GE(connections, 2);
}

// Nothing a daemon reserved outlives it uncommitted: a reservation never committed is
// rolled back with its work folder when the daemon ends, and one that a killed daemon
// left (still preparing, or prepared for a caller that is gone) when the next one starts.
TEST_F(DaemonTest, UncommittedReservationsEndWithTheDaemonOrAtTheNextStart)
{
    struct Row {
        const char *name;
        // Leaves the fixture's transaction as a daemon did; gives whether a daemon should
        // prepare it itself.
        std::function<bool(InstallFixture &)> leave;
        const char *reason;
    };
    const Row rows[] = {
        {"reserved by this daemon, never committed", [](InstallFixture &) { return true; }, "helperEnded"},
        {"prepared by a killed daemon for a caller that is gone",
         [](InstallFixture &f) {
             auto helper = f.engine();
             helper->handle("prepareInstall", f.request());
             f.endCaller();
             f.caller->waitForFinished(5000);
             return false;
         },
         "callerExitedBeforeCommit"},
        {"still preparing when a daemon was killed",
         [](InstallFixture &f) {
             const AtStopPoint at("prepare.workFolder", [] { throw std::runtime_error("killed"); });
             auto helper = f.engine();
             helper->handle("prepareInstall", f.request());
             return false;
         },
         "helperEnded"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fixture.transactionID = updrover::shared::newUuidV4Text();
        fixture.startCaller();
        const bool prepareHere = row.leave(fixture);
        EXPECT_EQ(QFileInfo::exists(fixture.workPath()), !prepareHere);
        bool leftAtStart = false;
        serve(peersRunning(self()), [&] {
            leftAtStart = QFileInfo::exists(fixture.workPath());
            if (prepareHere) {
                send("prepareInstall", fixture.request());
                EXPECT_TRUE(QFileInfo::exists(fixture.workPath()));
            }
        });
        EXPECT_FALSE(leftAtStart);
        EXPECT_FALSE(QFileInfo::exists(fixture.workPath()));
        const std::optional<TransactionRecord> record = fixture.engine()->journal().read(fixture.transactionID);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->state, "rolledBack");
        EXPECT_EQ(record->reason, row.reason);
        EXPECT_EQ(QDir(fixture.apps.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"Quorvane.app"});
    }
}

// What one daemon serves is bounded: a third open reservation is refused, and past its
// request bound it ends by itself; a flood of refused requests leaves only the bounded
// refusal log.
TEST_F(DaemonTest, ADaemonServesABoundedNumberOfRequestsAndReservations)
{
    constexpr int refusedRequests = 20;
    QList<QByteArray> prepared;
    QString lastRefused;
    int answered = 0;
    serve(peersRunning(self()), [&] {
        // Requests refused after they were read, each for a transaction of its own.
        for (int request = 0; request < refusedRequests; ++request) {
            fixture.transactionID = updrover::shared::newUuidV4Text();
            QByteArray document = fixture.request();
            answered += send("prepareInstall", document.replace(policyID.toUtf8(), "com.other.policy")).has_value();
            lastRefused = fixture.transactionID;
        }
        for (int reservation = 0; reservation < 3; ++reservation) {
            fixture.transactionID = updrover::shared::newUuidV4Text();
            const std::optional<QCborMap> reply = send("prepareInstall", fixture.request());
            answered += reply.has_value();
            prepared.append(reply ? reply->value(wire::socket_keys::payload).toByteArray() : QByteArray());
        }
        fixture.transactionID = lastRefused;
        while (answered < maximumDaemonRequests + 8 && send("queryTransaction", fixture.statusCommand("queryTransaction"))) {
            ++answered;
        }
    });
    EXPECT_EQ(answered, maximumDaemonRequests);
    ASSERT_EQ(prepared.size(), 3);
    EXPECT_TRUE(prepared[0].contains("readyToken"));
    EXPECT_TRUE(prepared[1].contains("readyToken"));
    EXPECT_EQ(prepared[2], R"({"error":"tooManyReservations","protocolVersion":1})");
    // The two reservations ended with the daemon; the refusals are lines of the log.
    EXPECT_EQ(QDir(fixture.apps.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Quorvane.app"});
    const QDir journal(fixture.state.path() + "/journal");
    EXPECT_EQ(journal.entryList({"refused.log*"}, QDir::Files), QStringList{"refused.log"});
    // Record, events and lock of the two reservations, and the log.
    EXPECT_EQ(journal.entryList({"*.json"}, QDir::Files).size(), 2);
    EXPECT_EQ(journal.entryList(QDir::Files).size(), 2 * 3 + 1) << journal.entryList(QDir::Files).join(' ').toStdString();
    // The last refusal is still answered, from the log.
    auto helper = fixture.engine();
    EXPECT_EQ(fixture.query(*helper).state, InstallTransactionState::rolledBack);
    EXPECT_EQ(helper->journal().read(lastRefused)->reason, "policyMismatch");
}

// A request whose work does not come back within its bound (a read of the stage that
// never returns) is given up with the daemon, which stops serving; the work, once free,
// ends like any other.
TEST_F(DaemonTest, ARequestThatOutlivesItsBoundEndsTheDaemon)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::optional<QCborMap> reply = QCborMap();
    int status = -1;
    {
        const AtStopPoint at("stage.open.manifest", [released] { released.wait_for(60s); });
        const InstallHelperEngine engine(fixture.settings(), InstallJournal(fixture.state.path() + "/journal"));
        ServiceTimeouts timeouts;
        timeouts.daemonRequestWorkMilliseconds = 500;
        std::promise<void> listening;
        std::thread application([&] {
            listening.get_future().wait();
            reply = send("prepareInstall", fixture.request());
        });
        const DaemonEndpoint endpoint{wire::helperSocketPath(serviceID).value_or(QString()), false,
                                      peersRunning(self())};
        status = runDaemon(engine, endpoint, helperIdentity, timeouts, [&] { listening.set_value(); });
        application.join();
        release.set_value();
        // The abandoned work goes on to its end before the stop point goes away.
        auto helper = fixture.engine();
        EXPECT_TRUE(qv::test::pumpUntil(
            [&] { return helper->journal().events(fixture.transactionID).contains("helper scheduled"); }, 30s));
    }
    EXPECT_EQ(status, daemonAbandonedWork);
    EXPECT_FALSE(reply.has_value());
    EXPECT_FALSE(QFileInfo::exists(*wire::helperSocketPath(serviceID)));
}

} // namespace
} // namespace qv::installhelper::test

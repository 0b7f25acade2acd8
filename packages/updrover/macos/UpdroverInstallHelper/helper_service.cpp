/*
 * Carries install, recovery and daemon requests between the application and an
 * InstallHelperEngine, over a pair of descriptors or a socket. The engine decides and journals;
 * the code here moves the messages, sets the waits and has reservations that nobody commits rolled
 * back. The one-shot paths read a frame, pass its bytes to the engine, write the reply and report
 * through the exit status. The daemon checks who connected, gives a request to an engine copy on
 * its own thread, and runs accepted commits on further threads that it joins at its end. The reply
 * goes out before an install starts, because the install first waits for the caller to exit.
 */
#include "helper_service.h"

#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_frame_codec.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_messages.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"
#include "packages/updrover/macos/UpdroverInstallHelper/caller_exit.h"
#include "packages/updrover/shared/json_document.h"
#include "runtime/core/json.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qv::installhelper {

namespace wire = updroverkit::wire;

namespace {

// A text member of a command document ("operation", "transactionId"); empty when it has
// none. Commands are one frame and a few levels deep; a deeper document is no command.
QString textMember(const QByteArray &payload, const char *name)
{
    try {
        const Json json = updrover::shared::readJsonDocument(payload, {1048576, 8});
        const auto found = json.is_object() ? json.find(name) : json.end();
        if (found != json.end() && found->is_string()) {
            return QString::fromStdString(found->get<std::string>());
        }
    } catch (const std::exception &) {
    }
    // Malformed, too deep or non-object input ends here as well; the empty text matches no
    // operation, so the callers turn it into a refusal.
    return {};
}

// Tells a reservation from a refusal or a status reply by the one key that only a reservation
// carries. It relies on the engine's canonical JSON, which puts no space between key and colon.
bool isReservation(const QByteArray &reply) { return reply.contains("\"readyToken\":"); }

// Standard output goes to nothing once the application has its last reply, so a late
// write can never reach (or block on) a pipe the application no longer reads.
void detachOutput(int output)
{
    // Replacing the descriptor, rather than just closing it, keeps its number taken, so a file
    // opened later during the install cannot receive it and collect stray output.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, output);
        ::close(null);
    } else {
        ::close(output);
    }
}

} // namespace

// Exit status 3 means no request arrived, 4 that the reservation reply could not be written, and 0
// everything else, including refusals and failed installs, whose outcome is in the journal.
int runOneShotService(InstallHelperEngine &engine, int input, int output, const ServiceTimeouts &timeouts)
{
    const wire::WireRead request = wire::readFrame(input, QDeadlineTimer(timeouts.requestMilliseconds));
    if (request.status != wire::WireStatus::ok) {
        return 3;
    }
    // The operation is fixed here because an install request has no "operation" member; the engine
    // accepts only its exact set of keys.
    const QByteArray reservation = engine.handle(QStringLiteral("prepareInstall"), request.bytes);
    if (wire::writeFrame(output, reservation, QDeadlineTimer(timeouts.replyMilliseconds)) != wire::WireStatus::ok) {
        // Without the reply the application has no ready token and can never commit, so the
        // reservation is rolled back now.
        engine.abandonPreparedTransaction();
        return 4;
    }
    if (!isReservation(reservation)) {
        return 0;
    }
    // The commit follows once the application has scheduled its relaunch; it may take as
    // long as the reservation lives, and no longer.
    const std::int64_t lifetime = InstallHelperSettings().reservationLifetimeMilliseconds;
    const wire::WireRead command = wire::readFrame(input, QDeadlineTimer(lifetime));
    if (command.status != wire::WireStatus::ok) {
        engine.abandonPreparedTransaction();
        return 0;
    }
    const QString operation = textMember(command.bytes, "operation");
    // "unsupportedCommand" matches no branch in handle, so the engine itself writes the
    // "unknownOperation" refusal in its usual form.
    const QByteArray reply =
        operation == u"commitAfterExit" || operation == u"cancelReservation"
            ? engine.handle(operation, command.bytes)
            : engine.handle(QStringLiteral("unsupportedCommand"), command.bytes);
    const bool delivered =
        wire::writeFrame(output, reply, QDeadlineTimer(timeouts.replyMilliseconds)) == wire::WireStatus::ok;
    detachOutput(output);
    // A refused command, such as one with a wrong token, leaves the record "prepared", and it is
    // rolled back here. After a cancellation the record is already "rolledBack" and the call
    // changes nothing.
    if (engine.committedTransactionID().isEmpty()) {
        engine.abandonPreparedTransaction();
        return 0;
    }
    // An accepted commit is carried out even when the reply was lost: the application
    // that sent it is quitting, and its relaunched copy waits for the new bundle.
    Q_UNUSED(delivered);
    engine.carryOutCommittedInstall();
    return 0;
}

int runOneShotRecovery(InstallHelperEngine &engine, int input, int output, const ServiceTimeouts &timeouts,
                       const std::function<RootTransaction(const QString &transactionID)> &rootTransaction)
{
    const wire::WireRead command = wire::readFrame(input, QDeadlineTimer(timeouts.requestMilliseconds));
    if (command.status != wire::WireStatus::ok) {
        return 3;
    }
    const QString operation = textMember(command.bytes, "operation");
    // Without a lookup function the default value says root holds nothing, and the command goes to
    // this helper's own engine.
    const RootTransaction root = rootTransaction ? rootTransaction(textMember(command.bytes, "transactionId"))
                                                 : RootTransaction{};
    // Tested before `journaled`, since a transaction may have both set: a final record can be
    // answered, while the next test would end without a reply.
    if (root.finished) {
        const QByteArray reply = engine.answerSettled(operation, command.bytes, *root.finished);
        return wire::writeFrame(output, reply, QDeadlineTimer(timeouts.replyMilliseconds)) == wire::WireStatus::ok ? 0
                                                                                                                   : 4;
    }
    // The engine must not be asked here: with no record in its own journal it would answer
    // "complete" for a transaction root has yet to finish.
    if (root.journaled) {
        return 5;
    }
    // The application that started this helper asks.
    const pid_t parent = ::getppid();
    // The engine compares this origin with the recorded caller. When they match, the caller is
    // taken to have given up, and an unstarted install is rolled back although that process still
    // runs.
    const RequestOrigin origin{std::int32_t(parent), processStartIdentity(parent)};
    const QByteArray reply = operation == u"queryTransaction" || operation == u"recoverPendingInstall"
                                 ? engine.handle(operation, command.bytes, origin)
                                 : engine.handle(QStringLiteral("unsupportedCommand"), command.bytes);
    return wire::writeFrame(output, reply, QDeadlineTimer(timeouts.replyMilliseconds)) == wire::WireStatus::ok ? 0 : 4;
}

namespace {

// Whether the process at the other end of `connection` is one the daemon serves: the
// user by the kernel's record, running the application bundle's own executable. Gives
// that process's identifier.
std::optional<pid_t> servedPeer(int connection, const DaemonPeers &peers)
{
    const std::optional<wire::PeerCredentials> peer = wire::socketPeerCredentials(connection);
    if (!peer || peer->userIdentifier != peers.user || peer->processIdentifier < 1) {
        return std::nullopt;
    }
    const QString executable = QFileInfo(QStringLiteral("/proc/%1/exe").arg(peer->processIdentifier)).canonicalFilePath();
    // The empty test comes first because two paths that both fail to resolve would otherwise
    // compare equal and admit the peer.
    if (executable.isEmpty() || executable != QFileInfo(peers.applicationExecutable).canonicalFilePath()) {
        return std::nullopt;
    }
    return peer->processIdentifier;
}

// Without a requester every served peer passes. Otherwise the start identity must match too, so a
// new process that got the old identifier is turned away. An empty expected identity is refused,
// as it would equal that of a process that no longer exists.
bool isRequester(pid_t process, const DaemonPeers &peers)
{
    return !peers.requester
        || (process == *peers.requester && !peers.requesterStartIdentity.isEmpty()
            && processStartIdentity(process) == peers.requesterStartIdentity);
}

// Device and inode together name one file, so a socket that another daemon later binds at the same
// path can be told from this one.
struct SocketFile {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const SocketFile &, const SocketFile &) = default;
};

std::optional<SocketFile> socketFileAt(const QString &path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return std::nullopt;
    }
    return SocketFile{status.st_dev, status.st_ino};
}

} // namespace

int runDaemon(const InstallHelperEngine &engine, const QString &serviceID, const QString &allowedPeerExecutable,
              const QString &endpointIdentitySHA256, const ServiceTimeouts &timeouts,
              const std::function<void()> &listening)
{
    const std::optional<QString> path = wire::helperSocketPath(serviceID);
    if (!path) {
        return 2;
    }
    return runDaemon(engine, DaemonEndpoint{*path, false, DaemonPeers{::geteuid(), allowedPeerExecutable, std::nullopt, {}}},
                     endpointIdentitySHA256, timeouts, listening);
}

namespace {

// One request's work on a thread of its own, which the serving loop waits for at most its
// bound. The thread owns everything it touches, so a daemon that gives up on it can end.
struct RequestWork {
    // The engine is copied, so the current and committed transaction identifiers read after the
    // answer belong to this request alone.
    explicit RequestWork(const InstallHelperEngine &engine) : worker(engine) {}
    InstallHelperEngine worker;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    QByteArray answer;
};

// The engine's answer to `operation`; none when the work outlived `bound` (left running).
std::optional<QByteArray> answerWithin(const InstallHelperEngine &engine, const QString &operation,
                                       const QByteArray &payload, const RequestOrigin &origin, QDeadlineTimer bound,
                                       std::shared_ptr<RequestWork> &work)
{
    // Shared by the caller and the detached thread: if the caller gives up, the thread still
    // writes into live memory. The lambda copies its arguments for the same reason.
    work = std::make_shared<RequestWork>(engine);
    std::thread([work, operation, payload, origin] {
        // Runs before the lock is taken. A timed-out wait must take the lock again before it
        // returns, so holding it during slow work would defeat the bound.
        QByteArray answer = work->worker.handle(operation, payload, origin);
        const std::lock_guard guard(work->lock);
        work->answer = std::move(answer);
        work->done = true;
        work->finished.notify_all();
    }).detach();
    std::unique_lock guard(work->lock);
    if (!work->finished.wait_until(guard, bound.deadline<std::chrono::steady_clock>(), [&] { return work->done; })) {
        return std::nullopt;
    }
    return work->answer;
}

} // namespace

int runDaemon(const InstallHelperEngine &engine, const DaemonEndpoint &endpoint, const QString &endpointIdentitySHA256,
              const ServiceTimeouts &timeouts, const std::function<void()> &listening)
{
    const int listener = endpoint.privileged ? wire::listenPrivilegedHelperSocket(endpoint.socketPath, endpoint.peers.user)
                                             : wire::listenHelperSocket(endpoint.socketPath);
    if (listener < 0) {
        return 2;
    }
    {
        // Runs with the socket already created but before any connection is accepted, so requests
        // never meet a half-settled leftover from this sweep.
        InstallHelperEngine sweeper(engine);
        sweeper.settleAbandonedTransactions();
    }
    const std::optional<SocketFile> own = socketFileAt(endpoint.socketPath);
    if (listening) {
        listening();
    }
    const auto idleBound = [&] {
        return timeouts.daemonIdleMilliseconds > 0 ? QDeadlineTimer(timeouts.daemonIdleMilliseconds)
                                                   : QDeadlineTimer(QDeadlineTimer::Forever);
    };
    // Only a request served restarts it: strangers at the socket never keep the daemon.
    QDeadlineTimer idle = idleBound();
    std::list<std::thread> installs;
    // The transactions this daemon reserved, until they are committed or end.
    QStringList reserved;
    // Counts from the journal each time, since commits, cancellations and expiries change the
    // records. With three reserved, one committed and one cancelled, the count is 1 and another
    // prepare is allowed. An unreadable record counts as not open.
    const auto openReservations = [&] {
        qsizetype open = 0;
        for (const QString &transaction : reserved) {
            try {
                const std::optional<TransactionRecord> record = engine.journal().read(transaction);
                open += record && (record->state == u"prepared" || record->state == u"preparing");
            } catch (const std::exception &) {
            }
        }
        return open;
    };
    int served = 0;
    bool terminate = false;
    int status = 0;
    while (!terminate && served < maximumDaemonRequests) {
        pollfd entry{listener, POLLIN, 0};
        // The remaining time is recomputed on every pass, so interruptions and rejected
        // connections do not stretch the idle period. -1 makes poll wait without end.
        const int ready = ::poll(&entry, 1, idle.isForever() ? -1 : int(std::min<qint64>(idle.remainingTime(), INT_MAX)));
        if (ready == 0 || (ready < 0 && errno != EINTR)) {
            break;
        }
        if (ready < 0) {
            continue;
        }
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // The client left before it was accepted, or a signal came; the listener still works.
            // Other errors end the daemon through the normal shutdown below.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            break;
        }
        const std::optional<pid_t> peer = servedPeer(connection, endpoint.peers);
        if (!peer || !isRequester(*peer, endpoint.peers)) {
            ::close(connection);
            continue;
        }
        // The loop serves one connection at a time, so a silent peer holds up all others until
        // this deadline.
        const wire::SocketMessageRead request =
            wire::receiveSocketMessage(connection, QDeadlineTimer(timeouts.requestMilliseconds));
        if (request.status != wire::WireStatus::ok) {
            ::close(connection);
            continue;
        }
        const QString operation = request.dictionary.value(wire::socket_keys::operation).toString();
        QCborMap reply;
        reply.insert(wire::socket_keys::helperEndpointIdentity, endpointIdentitySHA256);
        reply.insert(wire::socket_keys::protocolVersion, 1);
        // Stays null for "health" and for a prepare refused by the limit, hence the null tests
        // after the reply.
        std::shared_ptr<RequestWork> work;
        if (operation == u"health") {
            reply.insert(wire::socket_keys::ok, true);
        } else if (operation == u"prepareInstall" && openReservations() >= maximumOpenReservations) {
            ++served;
            reply.insert(wire::socket_keys::ok, false);
            reply.insert(wire::socket_keys::payload, QByteArray(R"({"error":"tooManyReservations","protocolVersion":1})"));
        } else {
            ++served;
            const QByteArray payload = request.dictionary.value(wire::socket_keys::payload).toByteArray();
            const RequestOrigin origin{std::int32_t(*peer), processStartIdentity(*peer)};
            const std::optional<QByteArray> answer =
                answerWithin(engine, operation, payload, origin,
                             timeouts.daemonRequestWorkMilliseconds > 0
                                 ? QDeadlineTimer(timeouts.daemonRequestWorkMilliseconds)
                                 : QDeadlineTimer(QDeadlineTimer::Forever),
                             work);
            if (!answer) {
                ::close(connection);
                // The status makes the shutdown skip the roll-back of reservations, and the client
                // sees its connection close without a reply.
                status = daemonAbandonedWork;
                break;
            }
            // Refusals begin with "error", the first key in canonical order. A request that was
            // rolled back gets a status document instead, so it has `ok` true and its result in
            // the payload.
            reply.insert(wire::socket_keys::ok, !answer->startsWith("{\"error\":"));
            reply.insert(wire::socket_keys::payload, *answer);
            terminate = operation == u"terminateForRecoverySmoke";
        }
        wire::sendSocketMessage(connection, reply, QDeadlineTimer(timeouts.replyMilliseconds));
        ::close(connection);
        // Any answered request restarts the idle time, "health" included, although that one does
        // not count towards maximumDaemonRequests.
        idle = idleBound();
        // The worker is read without its lock because its thread finished with it before setting
        // `done`. A refused prepare may be listed too; abandonUncommitted skips it by its state.
        if (work && operation == u"prepareInstall" && !work->worker.currentTransactionID().isEmpty()) {
            reserved.append(work->worker.currentTransactionID());
        }
        if (work && !work->worker.committedTransactionID().isEmpty()) {
            const QString transaction = work->worker.committedTransactionID();
            // Takes its own engine copy, as `work` ends with this pass. carryOutCommittedInstall
            // locks and rereads the record, and does nothing unless it is still "commitAccepted".
            installs.emplace_back([worker = work->worker, transaction]() mutable {
                worker.carryOutCommittedInstall(transaction);
            });
        }
    }
    ::close(listener);
    // If the socket's identity could not be read at the start, the path is left alone; two missing
    // identities would otherwise compare equal.
    if (own && socketFileAt(endpoint.socketPath) == own) {
        ::unlink(QFile::encodeName(endpoint.socketPath).constData());
    }
    if (status != daemonAbandonedWork) {
        // Nothing it reserved outlives it unless committed; a request still at work (the
        // bound passed) holds its transaction, which the next daemon settles.
        InstallHelperEngine abandoning(engine);
        // The list still holds committed and cancelled transactions; abandonUncommitted rereads
        // each record and touches only "preparing" and "prepared" ones.
        for (const QString &transaction : reserved) {
            abandoning.abandonUncommitted(transaction);
        }
    }
    // Each install waits a bounded time for its caller, so these joins end.
    for (std::thread &install : installs) {
        // Needed even after abandoned work: destroying a joinable std::thread terminates the
        // process, possibly in the middle of an install.
        install.join();
    }
    return status;
}

} // namespace qv::installhelper

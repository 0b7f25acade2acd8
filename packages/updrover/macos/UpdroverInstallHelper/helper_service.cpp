#include "helper_service.h"

#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_frame_codec.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_messages.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"
#include "runtime/core/json.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <list>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qv::installhelper {

namespace wire = updroverkit::wire;

namespace {

// The "operation" of a command document; empty when it names none.
QString operationOf(const QByteArray &payload)
{
    try {
        const Json json = Json::parse(payload.toStdString());
        const auto found = json.is_object() ? json.find("operation") : json.end();
        if (found != json.end() && found->is_string()) {
            return QString::fromStdString(found->get<std::string>());
        }
    } catch (const std::exception &) {
    }
    return {};
}

bool isReservation(const QByteArray &reply) { return reply.contains("\"readyToken\":"); }

// Standard output goes to nothing once the application has its last reply, so a late
// write can never reach (or block on) a pipe the application no longer reads.
void detachOutput(int output)
{
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, output);
        ::close(null);
    } else {
        ::close(output);
    }
}

} // namespace

int runOneShotService(InstallHelperEngine &engine, int input, int output, const ServiceTimeouts &timeouts)
{
    const wire::WireRead request = wire::readFrame(input, QDeadlineTimer(timeouts.requestMilliseconds));
    if (request.status != wire::WireStatus::ok) {
        return 3;
    }
    const QByteArray reservation = engine.handle(QStringLiteral("prepareInstall"), request.bytes);
    if (wire::writeFrame(output, reservation, QDeadlineTimer(timeouts.replyMilliseconds)) != wire::WireStatus::ok) {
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
    const QString operation = operationOf(command.bytes);
    const QByteArray reply =
        operation == u"commitAfterExit" || operation == u"cancelReservation"
            ? engine.handle(operation, command.bytes)
            : engine.handle(QStringLiteral("unsupportedCommand"), command.bytes);
    const bool delivered =
        wire::writeFrame(output, reply, QDeadlineTimer(timeouts.replyMilliseconds)) == wire::WireStatus::ok;
    detachOutput(output);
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

int runOneShotRecovery(InstallHelperEngine &engine, int input, int output, const ServiceTimeouts &timeouts)
{
    const wire::WireRead command = wire::readFrame(input, QDeadlineTimer(timeouts.requestMilliseconds));
    if (command.status != wire::WireStatus::ok) {
        return 3;
    }
    const QString operation = operationOf(command.bytes);
    const QByteArray reply = operation == u"queryTransaction" || operation == u"recoverPendingInstall"
                                 ? engine.handle(operation, command.bytes)
                                 : engine.handle(QStringLiteral("unsupportedCommand"), command.bytes);
    return wire::writeFrame(output, reply, QDeadlineTimer(timeouts.replyMilliseconds)) == wire::WireStatus::ok ? 0 : 4;
}

namespace {

// Whether the process at the other end of `connection` is this user's application: the
// same user by the kernel's record, running the application bundle's own executable.
bool peerIsApplication(int connection, const QString &allowedPeerExecutable)
{
    const std::optional<wire::PeerCredentials> peer = wire::socketPeerCredentials(connection);
    if (!peer || peer->userIdentifier != ::geteuid() || peer->processIdentifier < 1) {
        return false;
    }
    const QString executable = QFileInfo(QStringLiteral("/proc/%1/exe").arg(peer->processIdentifier)).canonicalFilePath();
    return !executable.isEmpty() && executable == QFileInfo(allowedPeerExecutable).canonicalFilePath();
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
    const int listener = wire::listenHelperSocket(*path);
    if (listener < 0) {
        return 2;
    }
    if (listening) {
        listening();
    }
    std::list<std::thread> installs;
    bool terminate = false;
    while (!terminate) {
        if (timeouts.daemonIdleMilliseconds > 0) {
            pollfd entry{listener, POLLIN, 0};
            const int ready = ::poll(&entry, 1, timeouts.daemonIdleMilliseconds);
            if (ready == 0) {
                break;
            }
            if (ready < 0 && errno != EINTR) {
                break;
            }
            if (ready < 0) {
                continue;
            }
        }
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            break;
        }
        if (!peerIsApplication(connection, allowedPeerExecutable)) {
            ::close(connection);
            continue;
        }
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
        InstallHelperEngine worker = engine;
        if (operation == u"health") {
            reply.insert(wire::socket_keys::ok, true);
        } else {
            const QByteArray payload = request.dictionary.value(wire::socket_keys::payload).toByteArray();
            const QByteArray answer = worker.handle(operation, payload);
            reply.insert(wire::socket_keys::ok, !answer.startsWith("{\"error\":"));
            reply.insert(wire::socket_keys::payload, answer);
            terminate = operation == u"terminateForRecoverySmoke";
        }
        wire::sendSocketMessage(connection, reply, QDeadlineTimer(timeouts.replyMilliseconds));
        ::close(connection);
        if (!worker.committedTransactionID().isEmpty()) {
            const QString transaction = worker.committedTransactionID();
            installs.emplace_back([worker, transaction]() mutable { worker.carryOutCommittedInstall(transaction); });
        }
    }
    ::close(listener);
    ::unlink(QFile::encodeName(*path).constData());
    // Each install waits a bounded time for its caller, so these joins end.
    for (std::thread &install : installs) {
        install.join();
    }
    return 0;
}

} // namespace qv::installhelper

#pragma once

#include "packages/updrover/macos/UpdroverInstallHelper/install_helper_engine.h"

#include <QString>

#include <functional>
#include <optional>

#include <sys/types.h>

namespace qv::installhelper {

// How long the helper waits for the application on its input, output or socket. The
// commit of a prepared reservation may come as late as the reservation's expiry.
struct ServiceTimeouts {
    int requestMilliseconds = 30'000;
    int replyMilliseconds = 30'000;
    // A daemon that has served no request for this long ends, whatever others try on its
    // socket; 0 serves without end.
    int daemonIdleMilliseconds = 0;
    // How long a daemon waits for its answer to one request; 0 waits without end. A
    // request still at work then (a read that never returns) is given up with the
    // daemon: it stops serving and runDaemon returns daemonAbandonedWork.
    int daemonRequestWorkMilliseconds = 0;
};

// What one daemon serves at most: requests other than "health" (an update needs a
// handful; past this it stops serving and ends, as when idle), and reservations prepared
// and not yet committed or cancelled (a further prepare is refused until one ends).
inline constexpr int maximumDaemonRequests = 64;
inline constexpr int maximumOpenReservations = 2;

// runDaemon's status when a request outlived its bound; the program ends at once then,
// taking the request's work with it (its journal leaves it for recovery).
inline constexpr int daemonAbandonedWork = 6;

// "--one-shot-service": one install request in, its reservation out; then one commit or
// cancellation in and its reply out. After an accepted commit the output is closed and the
// install carried out once the caller has ended. Input that ends (or never comes) before
// the commit cancels the reservation. Gives the process's exit status.
int runOneShotService(InstallHelperEngine &engine, int input, int output, const ServiceTimeouts &timeouts = {});

// What root's daemon holds of a transaction: nothing (the transaction is not root's), an
// unfinished transaction only root can tell or settle, or the final record root left
// readable.
struct RootTransaction {
    bool journaled = false;
    std::optional<TransactionRecord> finished;
};

// "--one-shot-recovery": one status command in ("queryTransaction" or
// "recoverPendingInstall"), one reply out. A transaction that root's daemon journaled
// (`rootTransaction`) is answered from the outcome root left once it finished it; one
// root has not finished gets no reply and exit status 5: only root's daemon can tell or
// settle it.
int runOneShotRecovery(InstallHelperEngine &engine, int input, int output, const ServiceTimeouts &timeouts = {},
                       const std::function<RootTransaction(const QString &transactionID)> &rootTransaction = {});

// Whom a daemon serves: processes of `user` that run `applicationExecutable`; a daemon
// started for one process (root's, started for the application that asked for it)
// serves that process alone, named by its identifier and start identity. Its relaunched
// copy starts a daemon of its own.
struct DaemonPeers {
    uid_t user = 0;
    QString applicationExecutable;
    std::optional<pid_t> requester;
    QString requesterStartIdentity;
};

// Where a daemon listens and whom it serves.
struct DaemonEndpoint {
    QString socketPath;
    // The root daemon's socket lies in root's own folder and is handed to the peers' user
    // alone.
    bool privileged = false;
    DaemonPeers peers;
};

// Serves the endpoint, one request per connection: "health" answers "ok",
// "protocolVersion" and the identity; the other operations carry their JSON as "payload"
// both ways. A connection from anyone but the peers served is closed before anything is
// read from it and counts for nothing. An accepted commit is carried out beside the
// serving loop.
// "terminateForRecoverySmoke" ends the daemon after its reply. `listening` runs once the
// socket accepts connections. Before it listens, the daemon settles the uncommitted
// transactions a killed helper left in its journal. At its end it abandons every
// transaction it reserved that was never committed (removing its work folder), waits
// for its accepted installs, and removes its socket unless another daemon has put its
// own at the path meanwhile.
int runDaemon(const InstallHelperEngine &engine, const DaemonEndpoint &endpoint, const QString &endpointIdentitySHA256,
              const ServiceTimeouts &timeouts = {}, const std::function<void()> &listening = {});

// "--daemon-service <service id>": listens on the service's socket, one request per
// connection. Only processes of this user that run `allowedPeerExecutable` are served.
// "health" answers "ok", "protocolVersion" and the identity; the other operations carry
// their JSON as "payload" both ways. An accepted commit is carried out beside the
// serving loop. "terminateForRecoverySmoke" ends the daemon after its reply. `listening`
// runs once the socket accepts connections.
int runDaemon(const InstallHelperEngine &engine, const QString &serviceID, const QString &allowedPeerExecutable,
              const QString &endpointIdentitySHA256, const ServiceTimeouts &timeouts = {},
              const std::function<void()> &listening = {});

} // namespace qv::installhelper

#pragma once

#include "packages/updrover/macos/UpdroverKit/mac_install_transaction.h"
#include "packages/updrover/macos/UpdroverKit/mac_one_shot_process.h"

#include <QByteArray>
#include <QCborMap>
#include <QDeadlineTimer>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <sys/types.h>

namespace qv::platform {
class DaemonServiceManagement;
} // namespace qv::platform

namespace qv::updroverkit {

// The system's registration state of the helper daemon.
enum class MacPrivilegedServiceRegistrationStatus {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,
    notFound = 3,
};

// Status, registration and unregistration of the helper daemon by the name of its
// launchd definition. All three throw MacInstallClientError.
class MacPrivilegedServiceRegistering {
public:
    virtual ~MacPrivilegedServiceRegistering() = default;
    virtual MacPrivilegedServiceRegistrationStatus status(const QString &plistName) = 0;
    virtual void registerService(const QString &plistName) = 0;
    virtual void unregisterService(const QString &plistName) = 0;
};

// Waits for an asynchronous completion until a deadline.
class MacAppServiceUnregistrationWaiter {
public:
    using Completion = std::function<void(std::optional<QString> error)>;
    // True when `start`'s completion ran before the deadline without an error.
    static bool wait(QDeadlineTimer timeout, const std::function<void(Completion)> &start);
};

// Over the system's service management. Without one (a system that has none) every
// operation is endpointUnavailable. A refused registration is
// privilegedHelperApprovalRequired when the daemon then waits for approval or the user
// denied it, else endpointUnavailable; an unregistration that fails or takes longer than
// 10 s is endpointUnavailable.
class SystemMacAppServiceRegistrar final : public MacPrivilegedServiceRegistering {
public:
    static constexpr std::chrono::milliseconds unregistrationTimeout{10'000};

    explicit SystemMacAppServiceRegistrar(std::shared_ptr<platform::DaemonServiceManagement> services);

    MacPrivilegedServiceRegistrationStatus status(const QString &plistName) override;
    void registerService(const QString &plistName) override;
    void unregisterService(const QString &plistName) override;

private:
    std::shared_ptr<platform::DaemonServiceManagement> _services;
};

// Registers the helper daemon from the application bundle.
class MacPrivilegedHelperInstalling {
public:
    virtual ~MacPrivilegedHelperInstalling() = default;
    // Leaves a freshly registered, enabled daemon. MacInstallClientError
    // (endpointUnavailable, privilegedHelperApprovalRequired) or the authenticator's error.
    virtual void install() = 0;
};

// Checks the daemon's launchd definition inside the bundle and the helper executable,
// then registers the daemon anew.
class SystemMacPrivilegedHelperInstaller final : public MacPrivilegedHelperInstalling {
public:
    // The pause between an unregistration and the next registration: keeps the main
    // thread's events flowing when run there.
    static std::function<void()> defaultSettleDelay();

    SystemMacPrivilegedHelperInstaller(const QUrl &applicationBundleURL, const QUrl &oneShotHelperURL,
                                       QVariantMap infoDictionary,
                                       std::shared_ptr<const MacOneShotEndpointAuthenticating> authenticator,
                                       std::shared_ptr<MacPrivilegedServiceRegistering> registrar,
                                       std::function<void()> registrationSettleDelay = defaultSettleDelay());

    void install() override;

private:
    QUrl _applicationBundleURL;
    QUrl _oneShotHelperURL;
    QVariantMap _infoDictionary;
    std::shared_ptr<const MacOneShotEndpointAuthenticating> _authenticator;
    std::shared_ptr<MacPrivilegedServiceRegistering> _registrar;
    std::function<void()> _registrationSettleDelay;
};

// Who the daemon at the other end of a connection must be.
struct MacXPCPeerAuthenticationRequirement {
    enum class Kind { designatedRequirement, teamIdentity };
    Kind kind = Kind::designatedRequirement;
    // The requirement text, or the signing identifier for a team identity.
    QString text;

    friend bool operator==(const MacXPCPeerAuthenticationRequirement &, const MacXPCPeerAuthenticationRequirement &) = default;
};

// A daemon reply that passed the exchange's checks.
struct MacPrivilegedXPCResponse {
    QByteArray payload;
    QString helperEndpointIdentitySHA256;

    friend bool operator==(const MacPrivilegedXPCResponse &, const MacPrivilegedXPCResponse &) = default;
};

// Talks to the helper daemon, one connection per message.
class MacPrivilegedXPCExchanging {
public:
    virtual ~MacPrivilegedXPCExchanging() = default;
    // "health": the daemon's endpoint identity.
    virtual MacInstallOperationOutcome<QString> validateEndpoint() = 0;
    // An operation with its JSON payload; the reply's payload and stated identity.
    virtual MacInstallOperationOutcome<MacPrivilegedXPCResponse> exchange(const QString &operation,
                                                                          const QByteArray &payload) = 0;
    // One raw request and its reply dictionary.
    virtual MacInstallOperationOutcome<QCborMap> send(const QString &operation, const std::optional<QByteArray> &payload) = 0;
};

// Where root's daemon keeps its journal. Its folder lets every user look a transaction up
// by its identifier (never list them, never read them).
inline constexpr QStringView privilegedJournalDirectory = u"/var/lib/quorvane/install-helper";

// Whether root's daemon journaled the transaction: only that daemon can tell or settle it.
bool rootJournalNamesTransaction(const QString &transactionID);

// What root's daemon left readable of a transaction it finished: the helper's words for its
// state ("complete", "rolledBack", "manualActionRequired") and verified outcome, and the
// journal digest its replies stated.
struct RootTransactionOutcome {
    QString state;
    QString verifiedOutcome;
    QString journalSHA256;
};

// The outcome of a finished transaction in root's journal (`directory`), trusted only as
// its owner (root) left it: a regular file of the owner's that no one else may write, in
// the owner's own folder, naming the transaction, in the form the journal writes. None
// otherwise (not finished, not the owner's, or not found).
std::optional<RootTransactionOutcome> rootTransactionOutcome(
    const QString &transactionID, const QString &directory = privilegedJournalDirectory.toString(), uid_t owner = 0);

// The outcome of a transaction root finished and cleaned up after: none while root's work
// folder of it still stands beside the bundle at `bundlePath` (a daemon that ended while
// it cleaned up), whose rest only root can remove when asked.
std::optional<RootTransactionOutcome> rootSettledTransaction(
    const QString &bundlePath, const QString &transactionID,
    const QString &directory = privilegedJournalDirectory.toString(), uid_t owner = 0);

// Whether root (`owner`) is at work on the transaction now: a process holds the lock of
// the transaction in root's journal (`directory`), which root's helper holds from the
// start of an install (waiting for the application to end) to its clean-up, and which
// goes with the process that held it. The lock file is only looked at (this user cannot
// open it); the system's table of locks, which every user may read, names its holder.
// Where the system shows no such table, root is not found at work.
bool rootHoldsTransaction(const QString &transactionID, const QString &directory = privilegedJournalDirectory.toString(),
                          uid_t owner = 0);

// How long the wait for root's outcome lasts at most: root's daemon waits a minute for
// the application to end and two for another install of the same bundle before it reads,
// exchanges and checks the trees.
inline constexpr std::chrono::minutes rootWorkLimit{5};

// The outcome of the transaction once root settled it (as rootSettledTransaction), waited
// for while root still holds the transaction (rootHoldsTransaction, looked at anew before
// every look at the outcome), at most until `bound`. None once root let go of it without
// having settled it (its daemon ended): only root's daemon, started anew, can tell or
// settle it then.
std::optional<RootTransactionOutcome> awaitRootSettledTransaction(
    const QString &bundlePath, const QString &transactionID, QDeadlineTimer bound = QDeadlineTimer(rootWorkLimit),
    const QString &directory = privilegedJournalDirectory.toString(), uid_t owner = 0);

// Which daemon an exchange talks to: one of this user's (on the runtime folder's socket),
// or root's (on the socket in root's own folder).
enum class MacPrivilegedDaemonSocket { userRuntime, systemRoot };

// The daemon's "XPC" is a Unix-domain socket named after the service identifier: each
// message opens its own connection, learns the peer's process from the kernel
// (SO_PEERCRED), and sends nothing until that process is authenticated. This user's
// daemon must be the helper in the bundle, checked like a one-shot child. Root's daemon
// must be root, on a socket that only root can have made (owned by root, in folders only
// root writes), running the bundle's helper program by its command line: this user may
// not look at a root process's executable file, and the daemon then states the helper's
// identity in every reply, which the transport compares with the bundle's helper file.
// Connecting, sending and receiving are each bounded by `messageTimeout`; a daemon that
// does not answer in time is endpointUnavailable, as is one that is not the genuine
// helper.
class SystemMacPrivilegedXPCExchange final : public MacPrivilegedXPCExchanging {
public:
    static constexpr std::chrono::milliseconds defaultMessageTimeout{120'000};
    static constexpr qsizetype maxPayload = 1'048'576;

    // Applies a requirement to a connected peer process: 0 when the peer satisfies it.
    using PeerCheck = std::function<std::int32_t(std::int32_t peerProcess, const MacXPCPeerAuthenticationRequirement &)>;

    // Reads the service identifier and requirement from the information dictionary; the
    // peer is checked with the authenticator against the helper executable.
    SystemMacPrivilegedXPCExchange(const QVariantMap &infoDictionary, const QUrl &helperURL,
                                   std::shared_ptr<const MacOneShotEndpointAuthenticating> authenticator,
                                   std::chrono::milliseconds messageTimeout = defaultMessageTimeout,
                                   MacPrivilegedDaemonSocket socket = MacPrivilegedDaemonSocket::userRuntime);
    SystemMacPrivilegedXPCExchange(QString serviceID, QString helperRequirement, std::function<bool()> supportsTeamIdentity,
                                   PeerCheck applyPeerAuthenticationRequirement,
                                   std::chrono::milliseconds messageTimeout = defaultMessageTimeout,
                                   MacPrivilegedDaemonSocket socket = MacPrivilegedDaemonSocket::userRuntime);

    MacInstallOperationOutcome<QString> validateEndpoint() override;
    MacInstallOperationOutcome<MacPrivilegedXPCResponse> exchange(const QString &operation, const QByteArray &payload) override;
    MacInstallOperationOutcome<QCborMap> send(const QString &operation, const std::optional<QByteArray> &payload) override;

    // None when the identifier is not dotted, the text is empty or holds a NUL or a line
    // feed; a team identity when supported, else the designated requirement.
    static std::optional<MacXPCPeerAuthenticationRequirement>
    peerAuthenticationRequirement(const QString &serviceID, const QString &requirementText, bool supportsTeamIdentity);
    // "helperEndpointIdentitySha256" of a reply when it is a valid digest.
    static MacInstallOperationOutcome<QString> endpointIdentity(const QCborMap &reply);

    const QString &serviceID() const { return _serviceID; }

private:
    QString _serviceID;
    QString _helperRequirement;
    std::function<bool()> _supportsTeamIdentity;
    PeerCheck _applyPeerAuthenticationRequirement;
    std::chrono::milliseconds _messageTimeout;
    MacPrivilegedDaemonSocket _socket;
};

} // namespace qv::updroverkit

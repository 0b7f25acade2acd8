/*
 * Registers the install helper as a launch daemon, sends it requests over a local socket, and
 * reads what root's side left on disk about a transaction. Installation checks the bundle's daemon
 * definition and the helper's signature before it touches the registration. Health checks and
 * payload operations share one send path: a new connection for each message, the peer verified
 * before anything is sent, then one reply, all under one deadline. The journal functions build on
 * each other, from reading one outcome file up to polling until root has finished or let go.
 */
#include "packages/updrover/macos/UpdroverKit/mac_privileged_helper.h"

#include "packages/updrover/macos/UpdroverKit/handoff_text_rules.h"
#include "packages/updrover/macos/UpdroverKit/helper_protocol_records.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_messages.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"
#include "packages/updrover/macos/UpdroverKit/mac_bundle_info.h"
#include "packages/updrover/macos/UpdroverKit/property_list.h"
#include "packages/updrover/shared/canonical_json.h"
#include "packages/updrover/shared/json_document.h"
#include "platform/service_management/daemon_service_management.h"
#include "runtime/core/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace qv::updroverkit {

namespace {

using ClientCode = MacInstallClientError::Code;

// Carries a failure over to an outcome of another value type. Call it only after isSuccess() was
// false, as there is no value to convert.
template <typename T, typename U>
MacInstallOperationOutcome<T> sameFailure(const MacInstallOperationOutcome<U> &outcome)
{
    return MacInstallOperationOutcome<T>::failureOf(outcome);
}

// Brings paths to one spelling so that URLs can be compared: "/a/./b/" and "/a/b" both become
// "/a/b".
QUrl standardized(const QUrl &url) { return url.adjusted(QUrl::NormalizePathSegments | QUrl::StripTrailingSlash); }

// Parent segments in the relative part are folded as well, so "x/../y" ends up as "y" under the
// base. The folder check in install builds on this.
QUrl appending(const QUrl &base, const QString &relative)
{
    return standardized(QUrl::fromLocalFile(base.toLocalFile() + u'/' + relative));
}

// The operations the daemon carries a payload for.
bool isPayloadOperation(const QString &operation)
{
    // The "health" operation is not listed: it has no payload and is sent by validateEndpoint, not
    // through exchange.
    static const QStringList operations{QStringLiteral("prepareInstall"),        QStringLiteral("commitAfterExit"),
                                        QStringLiteral("cancelReservation"),     QStringLiteral("queryTransaction"),
                                        QStringLiteral("recoverPendingInstall"), QStringLiteral("terminateForRecoverySmoke")};
    return operations.contains(operation);
}

// The status the built-in peer check reports for a peer that is not the genuine helper.
constexpr std::int32_t peerNotAuthenticated = -67050;

// Whether the process runs `program` by its command line, which every user may read
// (unlike the executable link of another user's process). Only as good as the process's
// own word, so it serves for root's daemon alone.
bool runsProgram(std::int32_t process, const QString &program)
{
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(process));
    if (!commandLine.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray arguments = commandLine.read(64 * 1024);
    // The kernel separates the arguments with zero bytes, so "/a/helper\0--x\0" is compared as
    // "/a/helper". The match is exact; a relative or linked spelling of the same program fails.
    return QFile::decodeName(arguments.left(arguments.indexOf('\0'))) == program;
}

// Owns one descriptor and closes it on every way out of a scope. A negative number stands for none
// and is left alone.
class Descriptor {
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor()
    {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    // A copy would close the same number twice, and by then that number could belong to another
    // open file.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

} // namespace

// Tells only that an entry with the record's name exists; its content, owner and type are not
// looked at. Any lstat failure, not just a missing file, gives false.
bool rootJournalNamesTransaction(const QString &transactionID)
{
    // The identifier becomes part of a file name, so its form is checked before the path is built.
    if (!HelperProtocolValidation::isTransactionID(transactionID)) {
        return false;
    }
    // The journal keeps a transaction's record as "<identifier>.json".
    const QString record = privilegedJournalDirectory.toString() + u'/' + transactionID + QStringLiteral(".json");
    struct stat status {};
    return ::lstat(QFile::encodeName(record).constData(), &status) == 0;
}

// Gives an outcome only when the folder, the file and the content all pass. Every other case is
// the same empty result, so a caller cannot tell a missing file from a rejected one.
std::optional<RootTransactionOutcome> rootTransactionOutcome(const QString &transactionID, const QString &directory,
                                                             uid_t owner)
{
    if (!HelperProtocolValidation::isTransactionID(transactionID)) {
        return std::nullopt;
    }
    // Mode 0755 passes and 0775 does not, because the group could then write. It is applied to the
    // folder too, since whoever can write there could replace the file whatever the file's own
    // mode is.
    const auto rootsOnly = [owner](const struct stat &status) {
        return status.st_uid == owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test.
    struct stat folder {};
    if (::lstat(QFile::encodeName(directory).constData(), &folder) != 0 || !S_ISDIR(folder.st_mode)
        || !rootsOnly(folder)) {
        return std::nullopt;
    }
    // Opened without following a link or waiting on a pipe, then checked by descriptor.
    const QString path = directory + u'/' + transactionID + QStringLiteral(".outcome");
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    QFile file;
    struct stat status {};
    constexpr qint64 limit = 4096;
    // QFile takes the descriptor last. Until that open succeeds this branch must close it; from
    // then on AutoCloseHandle does, which keeps it from being closed twice.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || !rootsOnly(status) || status.st_size > limit
        || !file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return std::nullopt;
    }
    // One byte over the limit is asked for, so a file that grew after fstat shows up as 4097 bytes
    // instead of passing as a cut 4096.
    const QByteArray bytes = file.read(limit + 1);
    Json json;
    try {
        json = updrover::shared::readJsonDocument(bytes, {limit, 2});
    } catch (const updrover::shared::JsonDocumentError &) {
        return std::nullopt;
    }
    // A missing key or a value that is not text becomes an empty string, which none of the checks
    // below accepts.
    const auto text = [&json](const char *key) -> QString {
        const auto found = json.find(key);
        return found != json.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
    };
    RootTransactionOutcome outcome{text("state"), text("verifiedOutcome"), text("journalSha256")};
    // The anchors bind to the very start and end. A "$" would also match before a trailing newline
    // and let 65 characters through.
    static const QRegularExpression digest(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    // The four keys are the three in the outcome and transactionId, so an extra key is refused.
    // Comparing with the canonical form allows one spelling only: the same object with added
    // spaces fails. The identifier inside must match the file's name, so a record copied under
    // another name does not count.
    const bool wellFormed = json.is_object() && json.size() == 4 && updrover::shared::canonicalJsonBytes(json) == bytes
                            && text("transactionId") == transactionID && digest.match(outcome.journalSHA256).hasMatch();
    // State and verified outcome must fit together. For example, "complete" with "oldTarget" is
    // refused, and so is a state for work still going on.
    const bool settled = (outcome.state == u"complete" && outcome.verifiedOutcome == u"newTarget")
                         || (outcome.state == u"rolledBack" && outcome.verifiedOutcome == u"oldTarget")
                         || (outcome.state == u"manualActionRequired" && outcome.verifiedOutcome == u"none");
    if (!wellFormed || !settled) {
        return std::nullopt;
    }
    return outcome;
}

// An outcome counts as settled only once the transaction's work folder beside the bundle is gone;
// until then the result is empty even though the outcome can be read.
std::optional<RootTransactionOutcome> rootSettledTransaction(const QString &bundlePath, const QString &transactionID,
                                                             const QString &directory, uid_t owner)
{
    std::optional<RootTransactionOutcome> outcome = rootTransactionOutcome(transactionID, directory, owner);
    // The helper's work folder: "<target's folder>/.updrover-install-<id>".
    const QString work = QFileInfo(QDir::cleanPath(bundlePath)).path() + QStringLiteral("/.updrover-install-") + transactionID;
    struct stat status {};
    if (outcome && ::lstat(QFile::encodeName(work).constData(), &status) == 0) {
        outcome.reset();
    }
    return outcome;
}

// Looks the lock up in the kernel's table instead of trying to take it, so asking never competes
// with root for the lock.
bool rootHoldsTransaction(const QString &transactionID, const QString &directory, uid_t owner)
{
    if (!HelperProtocolValidation::isTransactionID(transactionID)) {
        return false;
    }
    // The journal keeps a transaction's lock as "<identifier>.lock".
    struct stat lock {};
    const QString path = directory + u'/' + transactionID + QStringLiteral(".lock");
    // Only a regular file of the expected owner counts. The device and inode found here identify
    // the lock in the table, which holds no paths.
    if (::lstat(QFile::encodeName(path).constData(), &lock) != 0 || !S_ISREG(lock.st_mode) || lock.st_uid != owner) {
        return false;
    }
    // "<n>: FLOCK  ADVISORY  WRITE <process> <major>:<minor>:<inode> 0 EOF" for a lock
    // held, "<n>: -> FLOCK ..." for one waited for; the device's numbers in hexadecimal.
    const QByteArray file = QStringLiteral("%1:%2:%3")
                                .arg(major(lock.st_dev), 2, 16, QChar(u'0'))
                                .arg(minor(lock.st_dev), 2, 16, QChar(u'0'))
                                .arg(lock.st_ino)
                                .toLatin1();
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly)) {
        return false;
    }
    for (const QByteArray &line : locks.readAll().split('\n')) {
        // Repeated spaces are collapsed first, so the columns can be counted. For "1: FLOCK
        // ADVISORY WRITE 812 08:01:131 0 EOF" field 5 is "08:01:131", which matches device 8:1 and
        // inode 131. A waiting entry has "->" as field 1 and is passed over, since waiting is not
        // holding.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && fields[1] != "->" && fields[5] == file) {
            return true;
        }
    }
    return false;
}

// Polls until there is a settled outcome, root no longer holds the lock, or the bound has passed.
// In the last two cases the result is empty.
std::optional<RootTransactionOutcome> awaitRootSettledTransaction(const QString &bundlePath, const QString &transactionID,
                                                                  QDeadlineTimer bound, const QString &directory,
                                                                  uid_t owner)
{
    while (true) {
        // Root at work first, then its outcome: an outcome missing after root let go of the
        // transaction is never coming.
        const bool working = rootHoldsTransaction(transactionID, directory, owner);
        std::optional<RootTransactionOutcome> outcome = rootSettledTransaction(bundlePath, transactionID, directory, owner);
        // The bound is tested after the look, so a deadline that has already expired still gets
        // one full check.
        if (outcome || !working || bound.hasExpired()) {
            return outcome;
        }
        // The sleep is not shortened to the time left, so the wait can run past the bound by about
        // one interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Turns a call that reports through a completion into a blocking one. True means the completion
// came in time and without an error; a timeout and a reported error both give false.
bool MacAppServiceUnregistrationWaiter::wait(QDeadlineTimer timeout, const std::function<void(Completion)> &start)
{
    struct Box {
        std::mutex lock;
        std::condition_variable signal;
        bool done = false;
        std::optional<QString> error;
    };
    // The completion may run after the wait gave up; the box outlives this call for it.
    auto box = std::make_shared<Box>();
    // The lock is not held while start runs, so a completion called directly from within start
    // does not deadlock.
    start([box](std::optional<QString> error) {
        const std::lock_guard guard(box->lock);
        box->error = std::move(error);
        box->done = true;
        box->signal.notify_all();
    });
    std::unique_lock guard(box->lock);
    // The predicate covers a completion that came before the wait began as well as spurious
    // wakeups. The lock is held again on return, so reading the error below is guarded too.
    const bool done = box->signal.wait_until(guard, timeout.deadline<std::chrono::steady_clock>(), [&] { return box->done; });
    return done && !box->error;
}

SystemMacAppServiceRegistrar::SystemMacAppServiceRegistrar(std::shared_ptr<platform::DaemonServiceManagement> services)
    : _services(std::move(services))
{
}

MacPrivilegedServiceRegistrationStatus SystemMacAppServiceRegistrar::status(const QString &plistName)
{
    if (!_services) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    switch (_services->status(plistName)) {
    case platform::DaemonServiceStatus::notRegistered:
        return MacPrivilegedServiceRegistrationStatus::notRegistered;
    case platform::DaemonServiceStatus::enabled:
        return MacPrivilegedServiceRegistrationStatus::enabled;
    case platform::DaemonServiceStatus::requiresApproval:
        return MacPrivilegedServiceRegistrationStatus::requiresApproval;
    // Any status without a case of its own is reported as notFound, which install treats like a
    // service that is not registered.
    default:
        return MacPrivilegedServiceRegistrationStatus::notFound;
    }
}

// Separates a registration the user still has to approve from other failures, so that callers can
// tell the two apart by the error code.
void SystemMacAppServiceRegistrar::registerService(const QString &plistName)
{
    if (!_services) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    try {
        _services->registerDaemon(plistName);
    } catch (const platform::DaemonServiceError &error) {
        const QString reason = QString::fromUtf8(error.what());
        // The refusal can show in the error itself or only in the service's status afterwards, so
        // both are consulted.
        if (error.code() == platform::DaemonServiceError::launchDeniedByUser
            || _services->status(plistName) == platform::DaemonServiceStatus::requiresApproval) {
            failInstallClient(ClientCode::privilegedHelperApprovalRequired, reason);
        }
        failInstallClient(ClientCode::endpointUnavailable, reason);
    }
}

// Blocks until the service layer has reported back or unregistrationTimeout has passed. A timeout
// does not cancel the unregistration, which may still finish later.
void SystemMacAppServiceRegistrar::unregisterService(const QString &plistName)
{
    if (!_services) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    const auto services = _services;
    // The outer lambda runs inside wait, so capturing by reference is fine there. The inner one
    // may be called after this method has ended and therefore holds its own copy of the
    // completion.
    const bool done = MacAppServiceUnregistrationWaiter::wait(
        QDeadlineTimer(unregistrationTimeout), [&](MacAppServiceUnregistrationWaiter::Completion completion) {
            services->unregisterDaemon(plistName, [completion](std::optional<platform::DaemonServiceError> error) {
                completion(error ? std::optional<QString>(QString::fromUtf8(error->what())) : std::nullopt);
            });
        });
    if (!done) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
}

// Provides the pause that install makes between taking down an enabled service and registering it
// again. An empty function there skips the pause.
std::function<void()> SystemMacPrivilegedHelperInstaller::defaultSettleDelay()
{
    // A plain sleep, also on the main thread: running the event loop here would let a
    // second update call start while this one is half done.
    return [] { std::this_thread::sleep_for(std::chrono::seconds(2)); };
}

// Both URLs are standardized once here, so install can compare paths built from them directly.
SystemMacPrivilegedHelperInstaller::SystemMacPrivilegedHelperInstaller(
    const QUrl &applicationBundleURL, const QUrl &oneShotHelperURL, QVariantMap infoDictionary,
    std::shared_ptr<const MacOneShotEndpointAuthenticating> authenticator,
    std::shared_ptr<MacPrivilegedServiceRegistering> registrar, std::function<void()> registrationSettleDelay)
    : _applicationBundleURL(standardized(applicationBundleURL)), _oneShotHelperURL(standardized(oneShotHelperURL)),
      _infoDictionary(std::move(infoDictionary)), _authenticator(std::move(authenticator)),
      _registrar(std::move(registrar)), _registrationSettleDelay(std::move(registrationSettleDelay))
{
}

// Checks everything that can be checked without side effects first: the configuration, the daemon
// definition in the bundle, then the helper's signature. Only after that is the registration
// changed, so a bundle that fails a check leaves an existing registration as it was.
void SystemMacPrivilegedHelperInstaller::install()
{
    const std::optional<QString> serviceID = macInfoString(_infoDictionary, QStringLiteral("UpdroverInstallHelperServiceID"));
    if (!serviceID || !HelperProtocolValidation::isDottedIdentifier(*serviceID)) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    const std::optional<QString> requirement =
        macInfoString(_infoDictionary, QStringLiteral("UpdroverInstallHelperRequirement"));
    if (!requirement || requirement->isEmpty()) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    const std::optional<QString> plistName =
        macInfoString(_infoDictionary, QStringLiteral("UpdroverInstallHelperLaunchDaemonPlistName"));
    // The name must follow from the service identifier: "com.example.helper" allows only
    // "com.example.helper.plist".
    if (!plistName || *plistName != *serviceID + QStringLiteral(".plist")) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    const QUrl definitionURL = appending(_applicationBundleURL, QStringLiteral("Contents/Library/LaunchDaemons/") + *plistName);
    // The file must lie directly in the LaunchDaemons folder. A name such as "../x.plist" would
    // have been folded to "Contents/Library/x.plist", whose folder differs.
    if (definitionURL.adjusted(QUrl::RemoveFilename | QUrl::StripTrailingSlash)
        != appending(_applicationBundleURL, QStringLiteral("Contents/Library/LaunchDaemons"))) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    QVariantMap definition;
    try {
        QFile file(definitionURL.toLocalFile());
        if (!file.open(QIODevice::ReadOnly)) {
            failInstallClient(ClientCode::endpointUnavailable);
        }
        const QVariant parsed = readXmlPropertyList(file.readAll());
        if (parsed.typeId() != QMetaType::QVariantMap) {
            failInstallClient(ClientCode::endpointUnavailable);
        }
        definition = parsed.toMap();
    } catch (const MacInstallClientError &) {
        // The failures raised inside the block already carry their code and pass unchanged; an
        // exception from parsing is turned into the same kind of error below.
        throw;
    } catch (const std::exception &) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    // The type is compared first because QVariant converts freely: the number 5 would otherwise
    // equal the text "5".
    const auto isText = [](const QVariant &value, const QString &expected) {
        return value.typeId() == QMetaType::QString && value.toString() == expected;
    };
    const QVariant machServices = definition.value(QStringLiteral("MachServices"));
    const QVariantMap services = machServices.toMap();
    // Exactly one entry is accepted, named after the service and set to a real boolean true. A
    // second service or an integer 1 is refused. The map's type is tested as well, because toMap
    // gives an empty map for other values.
    const bool machServicesHold = machServices.typeId() == QMetaType::QVariantMap && services.size() == 1
        && services.contains(*serviceID) && services.value(*serviceID).typeId() == QMetaType::Bool
        && services.value(*serviceID).toBool();
    // BundleProgram must be the only statement of what to run, so a definition that also has
    // Program or ProgramArguments is refused whatever they contain.
    if (!isText(definition.value(QStringLiteral("Label")), *serviceID)
        || !isText(definition.value(QStringLiteral("BundleProgram")), QStringLiteral("Contents/Helpers/UpdroverInstallHelper"))
        || definition.contains(QStringLiteral("Program")) || definition.contains(QStringLiteral("ProgramArguments"))
        || !machServicesHold) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    // No process is passed, since the daemon need not be running yet; this checks the helper's
    // file. The digest is tested for its form only and not kept.
    if (!_authenticator || !isValidDigest(_authenticator->authenticate(_oneShotHelperURL, std::nullopt))) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    switch (_registrar->status(*plistName)) {
    case MacPrivilegedServiceRegistrationStatus::requiresApproval:
        // The call throws, so this case does not run on into the next one.
        failInstallClient(ClientCode::privilegedHelperApprovalRequired);
    case MacPrivilegedServiceRegistrationStatus::enabled:
        // An enabled service is taken down and registered anew, so a successful install does not
        // just keep the earlier registration. Should registering fail after this point, the
        // service stays unregistered.
        _registrar->unregisterService(*plistName);
        if (_registrationSettleDelay) {
            _registrationSettleDelay();
        }
        break;
    default:
        break;
    }
    _registrar->registerService(*plistName);
    // registerService returning is not enough. The status is read again, because a registration
    // may go through and still wait for the user's approval.
    switch (_registrar->status(*plistName)) {
    case MacPrivilegedServiceRegistrationStatus::enabled:
        return;
    case MacPrivilegedServiceRegistrationStatus::requiresApproval:
        failInstallClient(ClientCode::privilegedHelperApprovalRequired);
    default:
        failInstallClient(ClientCode::endpointUnavailable);
    }
}

// Settings missing from the dictionary become empty texts here and raise no error. They surface at
// the first send, where an empty requirement is refused as an invalid response.
SystemMacPrivilegedXPCExchange::SystemMacPrivilegedXPCExchange(const QVariantMap &infoDictionary, const QUrl &helperURL,
                                                               std::shared_ptr<const MacOneShotEndpointAuthenticating> authenticator,
                                                               std::chrono::milliseconds messageTimeout,
                                                               MacPrivilegedDaemonSocket socket)
    : SystemMacPrivilegedXPCExchange(
          macInfoString(infoDictionary, QStringLiteral("UpdroverInstallHelperServiceID")).value_or(QString()),
          macInfoString(infoDictionary, QStringLiteral("UpdroverInstallHelperRequirement")).value_or(QString()),
          // The socket layer has no team-identity check of its own: the designated
          // requirement applies.
          [] { return false; },
          [authenticator, helper = standardized(helperURL), socket](std::int32_t peer,
                                                                    const MacXPCPeerAuthenticationRequirement &) {
              // For root's daemon the command line is compared instead of the code signature. This
              // runs after send has established that the peer's user is 0.
              if (socket == MacPrivilegedDaemonSocket::systemRoot) {
                  return runsProgram(peer, helper.toLocalFile()) ? std::int32_t(0) : peerNotAuthenticated;
              }
              try {
                  // The returned digest is not needed; only whether the call throws decides.
                  authenticator->authenticate(helper, peer);
                  return std::int32_t(0);
              } catch (const std::exception &) {
                  return peerNotAuthenticated;
              }
          },
          messageTimeout, socket)
{
}

// Takes both checks as functions, so the peer check can be supplied from outside while send keeps
// the order in which they are applied.
SystemMacPrivilegedXPCExchange::SystemMacPrivilegedXPCExchange(QString serviceID, QString helperRequirement,
                                                               std::function<bool()> supportsTeamIdentity,
                                                               PeerCheck applyPeerAuthenticationRequirement,
                                                               std::chrono::milliseconds messageTimeout,
                                                               MacPrivilegedDaemonSocket socket)
    : _serviceID(std::move(serviceID)), _helperRequirement(std::move(helperRequirement)),
      _supportsTeamIdentity(std::move(supportsTeamIdentity)),
      _applyPeerAuthenticationRequirement(std::move(applyPeerAuthenticationRequirement)), _messageTimeout(messageTimeout),
      _socket(socket)
{
}

// Decides what the peer is checked against, or gives nothing when the configuration cannot be
// used. Send then stops before it opens a connection.
std::optional<MacXPCPeerAuthenticationRequirement>
SystemMacPrivilegedXPCExchange::peerAuthenticationRequirement(const QString &serviceID, const QString &requirementText,
                                                              bool supportsTeamIdentity)
{
    if (!HelperProtocolValidation::isDottedIdentifier(serviceID) || requirementText.isEmpty()
        || requirementText.contains(QChar(0)) || requirementText.contains(u'\n')) {
        return std::nullopt;
    }
    // With team identity the service identifier is the value to match, otherwise the requirement
    // text is. Both are validated above in either case.
    if (supportsTeamIdentity) {
        return MacXPCPeerAuthenticationRequirement{MacXPCPeerAuthenticationRequirement::Kind::teamIdentity, serviceID};
    }
    return MacXPCPeerAuthenticationRequirement{MacXPCPeerAuthenticationRequirement::Kind::designatedRequirement,
                                               requirementText};
}

// Accepts the identity only as text in digest form, so callers never pass on a missing or
// misshapen one as a success.
MacInstallOperationOutcome<QString> SystemMacPrivilegedXPCExchange::endpointIdentity(const QCborMap &reply)
{
    const QCborValue identity = reply.value(wire::socket_keys::helperEndpointIdentity);
    if (!identity.isString() || !isValidDigest(identity.toString())) {
        return MacInstallOperationOutcome<QString>::invalidResponse();
    }
    return MacInstallOperationOutcome<QString>::success(identity.toString());
}

// Carries one request and one reply over a connection of its own. The steps run from cheap to
// binding: configuration, socket path, connection, the peer's user, the peer's code, and only then
// the request. Failures are returned as outcomes with a readable reason.
MacInstallOperationOutcome<QCborMap> SystemMacPrivilegedXPCExchange::send(const QString &operation,
                                                                        const std::optional<QByteArray> &payload)
{
    using Outcome = MacInstallOperationOutcome<QCborMap>;
    const std::optional<MacXPCPeerAuthenticationRequirement> requirement = peerAuthenticationRequirement(
        _serviceID, _helperRequirement, _supportsTeamIdentity && _supportsTeamIdentity());
    if (!requirement) {
        return Outcome::invalidResponse(QStringLiteral("the helper's service identifier or requirement is not valid"));
    }
    const bool root = _socket == MacPrivilegedDaemonSocket::systemRoot;
    const QString daemon = root ? QStringLiteral("root's daemon") : QStringLiteral("the helper daemon");
    const std::optional<QString> path =
        root ? wire::privilegedHelperSocketPath(_serviceID, ::geteuid()) : wire::helperSocketPath(_serviceID);
    if (!path) {
        return Outcome::endpointUnavailable(QStringLiteral("no socket path for %1").arg(daemon));
    }
    // Tested before connecting, so a socket that does not belong to root is not even contacted.
    if (root && !wire::isRootOnlySocket(*path)) {
        return Outcome::endpointUnavailable(QStringLiteral("no socket of root's at %1").arg(*path));
    }
    // One deadline covers connecting, sending and receiving. If connecting uses 3 of 10 seconds, 7
    // remain for the rest.
    const QDeadlineTimer deadline(_messageTimeout);
    // Closed on every return below, so no connection is reused for a second message.
    const Descriptor connection(wire::connectHelperSocket(*path, deadline));
    if (connection.get() < 0) {
        return Outcome::endpointUnavailable(QStringLiteral("nobody listens at %1").arg(*path));
    }
    // Nothing is sent before the process at the other end is known to be the helper.
    const std::optional<wire::PeerCredentials> peer = wire::socketPeerCredentials(connection.get());
    // Root's daemon must run as user 0, the other daemon as the same effective user as this
    // process. Credentials that cannot be read count as a mismatch.
    if (!peer || (root && peer->userIdentifier != 0) || (!root && peer->userIdentifier != ::geteuid())) {
        return Outcome::endpointUnavailable(
            QStringLiteral("the process at %1 is not %2 (user %3)").arg(*path, daemon, peer ? QString::number(peer->userIdentifier) : QStringLiteral("unknown")));
    }
    // Without a check function the result is a nonzero number, so a missing check ends in a
    // failure and never counts as passed.
    const std::int32_t applied =
        _applyPeerAuthenticationRequirement ? _applyPeerAuthenticationRequirement(std::int32_t(peer->processIdentifier), *requirement) : 45;
    // This value means the check ran and the peer did not pass, hence unavailable. Any other
    // nonzero value means the check could not be made and becomes an invalid response.
    if (applied == peerNotAuthenticated) {
        return Outcome::endpointUnavailable(
            QStringLiteral("process %1 at %2 failed the helper's code check").arg(peer->processIdentifier).arg(*path));
    }
    if (applied != 0) {
        return Outcome::invalidResponse(QStringLiteral("the helper's code check could not be made (%1)").arg(applied));
    }
    QCborMap request;
    request.insert(wire::socket_keys::operation, operation);
    // The key is left out entirely when there is no payload, as for "health", rather than sent
    // empty.
    if (payload) {
        request.insert(wire::socket_keys::payload, *payload);
    }
    const auto said = [](wire::WireStatus status) {
        switch (status) {
        case wire::WireStatus::closed:
            return QStringLiteral("closed the connection");
        case wire::WireStatus::timedOut:
            return QStringLiteral("did not answer in time");
        case wire::WireStatus::malformed:
            return QStringLiteral("answered with a malformed message");
        default:
            return QStringLiteral("failed");
        }
    };
    const wire::WireStatus sent = wire::sendSocketMessage(connection.get(), request, deadline);
    if (sent != wire::WireStatus::ok) {
        return Outcome::endpointUnavailable(
            QStringLiteral("%1 (process %2) %3 before taking \"%4\"").arg(daemon).arg(peer->processIdentifier).arg(said(sent), operation));
    }
    wire::SocketMessageRead reply = wire::receiveSocketMessage(connection.get(), deadline);
    // Worded before the switch because both failure branches use it; on success it is dropped.
    const QString unanswered = QStringLiteral("%1 (process %2) %3 instead of answering \"%4\"")
                                   .arg(daemon)
                                   .arg(peer->processIdentifier)
                                   .arg(said(reply.status), operation);
    switch (reply.status) {
    case wire::WireStatus::ok:
        return Outcome::success(std::move(reply.dictionary));
    // A malformed reply means something did answer, but not in the expected form. A closed
    // connection or a timeout counts as nobody being available.
    case wire::WireStatus::malformed:
        return Outcome::invalidResponse(unanswered);
    default:
        return Outcome::endpointUnavailable(unanswered);
    }
}

// Asks the daemon for its health and returns the identity it reports. A transport failure keeps
// its own kind, while an answer that does not fit is an invalid response.
MacInstallOperationOutcome<QString> SystemMacPrivilegedXPCExchange::validateEndpoint()
{
    const MacInstallOperationOutcome<QCborMap> reply = send(QStringLiteral("health"), std::nullopt);
    if (!reply.isSuccess()) {
        return sameFailure<QString>(reply);
    }
    const QCborValue ok = reply.value().value(wire::socket_keys::ok);
    const QCborValue version = reply.value().value(wire::socket_keys::protocolVersion);
    // The types are tested before the values, so a number in place of the boolean, or the text "1"
    // as the version, is refused. Protocol version 1 is the only one accepted.
    if (!ok.isBool() || !ok.toBool() || !version.isInteger() || version.toInteger() != 1) {
        return MacInstallOperationOutcome<QString>::invalidResponse();
    }
    return endpointIdentity(reply.value());
}

// Sends one of the listed operations and returns the reply's payload together with the identity
// the daemon gave in that same reply.
MacInstallOperationOutcome<MacPrivilegedXPCResponse> SystemMacPrivilegedXPCExchange::exchange(const QString &operation,
                                                                                             const QByteArray &payload)
{
    using Outcome = MacInstallOperationOutcome<MacPrivilegedXPCResponse>;
    // An unknown operation or a payload of unfit size is refused here, before a connection is
    // opened.
    if (!isPayloadOperation(operation) || payload.isEmpty() || payload.size() > maxPayload) {
        return Outcome::invalidResponse();
    }
    const MacInstallOperationOutcome<QCborMap> reply = send(operation, payload);
    if (!reply.isSuccess()) {
        return sameFailure<MacPrivilegedXPCResponse>(reply);
    }
    const QCborValue replyPayload = reply.value().value(wire::socket_keys::payload);
    const MacInstallOperationOutcome<QString> identity = endpointIdentity(reply.value());
    // The reply obeys the same bounds as the request: 1 to maxPayload bytes. A good payload
    // without a valid identity is refused as a whole.
    if (!replyPayload.isByteArray() || replyPayload.toByteArray().isEmpty() || replyPayload.toByteArray().size() > maxPayload
        || !identity.isSuccess()) {
        return Outcome::invalidResponse();
    }
    return Outcome::success({replyPayload.toByteArray(), identity.value()});
}

} // namespace qv::updroverkit

/*
 * Carries install requests to the helper along two routes and remembers which route holds a
 * reservation. Preparing picks a one-shot child process or root's daemon, checks the identity of
 * whoever answers against the helper on disk, and stores the reservation under its transaction ID.
 * Commit or cancel then takes that entry out and sends the command back along the same route, so
 * one of them can follow a prepare, once. Status queries and recoveries need no stored
 * reservation: they may ask a fresh child first and fall back to the daemon. Prepare, commit and
 * cancel report failure by exception, while status calls return outcomes. The lock guards the
 * session table and the set of daemon transactions, and is not held during an exchange.
 */
#include "packages/updrover/macos/UpdroverKit/packaged_mac_install_helper_transport.h"

#include "packages/updrover/macos/UpdroverKit/handoff_text_rules.h"
#include "packages/updrover/macos/UpdroverKit/helper_protocol_messages.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_messages.h"
#include "packages/updrover/macos/UpdroverKit/mac_bundle_info.h"
#include "runtime/core/json.h"

#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace qv::updroverkit {

namespace {

using ClientCode = MacInstallClientError::Code;

// The two operations that persistentRecoveryExchange accepts from a one-shot child and that
// persistentPrivilegedExchange may send again after silence.
const QString queryOperation = QStringLiteral("queryTransaction");
const QString recoverOperation = QStringLiteral("recoverPendingInstall");

// Closes a one-shot child's input when the step that holds it fails.
template <typename Body>
auto closingInputOnFailure(MacOneShotClientSession &session, Body &&body)
{
    // On success the input stays open, which prepareInstall relies on: the stored session must
    // still be able to carry the commit or cancel. Callers that are done with the child close it
    // themselves.
    try {
        return body();
    } catch (...) {
        session.closeInput();
        throw;
    }
}

// Bridges the outcome style of the daemon calls to the exception style of prepare, commit and
// cancel. Call it with a failed outcome, after isSuccess has been ruled out.
template <typename T>
[[noreturn]] void throwFailure(const MacInstallOperationOutcome<T> &outcome)
{
    failInstallClient(outcome);
}

// Moves a failure to an outcome of another value type, keeping what went wrong. It is meant for
// failures, since a success has no value of type T to give.
template <typename T, typename U>
MacInstallOperationOutcome<T> transportFailure(const MacInstallOperationOutcome<U> &outcome)
{
    return MacInstallOperationOutcome<T>::failureOf(outcome);
}

// Silence is the one result the health loops try again. A refusal or a malformed answer counts as
// an answer and ends them.
bool isUnanswered(const MacInstallOperationOutcome<QCborMap> &outcome)
{
    return outcome.kind() == MacInstallOperationOutcome<QCborMap>::Case::endpointUnavailable;
}

// An unset delay means the next attempt follows at once.
void run(const PackagedMacInstallHelperTransport::Delay &delay)
{
    if (delay) {
        delay();
    }
}

} // namespace

// The URL is normalized once here, so launching, authenticating and the executable check all use
// the same path. The two attempt counts behave differently at zero: registration is still tried
// once, because its limit is tested after a failure, while zero activation attempts means the
// daemon is not asked and counts as unavailable.
PackagedMacInstallHelperTransport::PackagedMacInstallHelperTransport(
    const QUrl &helperURL, std::optional<QString> policyID, std::shared_ptr<const MacOneShotProcessLaunching> launcher,
    std::shared_ptr<const MacOneShotEndpointAuthenticating> authenticator,
    std::shared_ptr<MacPrivilegedHelperInstalling> privilegedInstaller,
    std::shared_ptr<MacPrivilegedXPCExchanging> privilegedExchange, PrivilegeRule privilegeRequired,
    bool forcePrivilegedPersistentOperations, int privilegedRegistrationAttempts, Delay privilegedRegistrationDelay,
    int privilegedEndpointActivationAttempts, Delay privilegedEndpointActivationDelay)
    : _helperURL(helperURL.adjusted(QUrl::NormalizePathSegments | QUrl::StripTrailingSlash)),
      _policyID(std::move(policyID)), _launcher(std::move(launcher)), _authenticator(std::move(authenticator)),
      _privilegedInstaller(std::move(privilegedInstaller)), _privilegedExchange(std::move(privilegedExchange)),
      _privilegeRequired(std::move(privilegeRequired)),
      _forcePrivilegedPersistentOperations(forcePrivilegedPersistentOperations),
      _privilegedRegistrationAttempts(privilegedRegistrationAttempts),
      _privilegedRegistrationDelay(std::move(privilegedRegistrationDelay)),
      _privilegedEndpointActivationAttempts(privilegedEndpointActivationAttempts),
      _privilegedEndpointActivationDelay(std::move(privilegedEndpointActivationDelay))
{
}

// Without a policy ID preparing an install still works, but status queries and recoveries are
// refused on both routes.
std::optional<QString> PackagedMacInstallHelperTransport::defaultPolicyID(const QVariantMap &infoDictionary)
{
    return macInfoString(infoDictionary, QStringLiteral("UpdroverInstallPolicyID"));
}

// Decides from the request alone whether root's daemon must do the install. A request that cannot
// be read as expected yields false and so goes to the one-shot child. An installer handoff or a
// protected target class yields true; for other targets the answer depends on whether this user
// can write to the folder that holds the target.
bool PackagedMacInstallHelperTransport::defaultPrivilegeRequired(const QByteArray &request)
{
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // test catches.
    const Json document = Json::parse(request.constBegin(), request.constEnd(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return false;
    }
    const auto target = document.find("target");
    if (target == document.end() || !target->is_object() || target->empty()) {
        return false;
    }
    // The path must be absolute, because a relative one would make the write check below depend on
    // the current directory.
    const auto targetClass = target->find("class");
    const auto pathHint = target->find("pathHint");
    if (targetClass == target->end() || !targetClass->is_string() || pathHint == target->end() || !pathHint->is_string()
        || !pathHint->get<std::string>().starts_with('/')) {
        return false;
    }
    // A missing or non-string member reads as empty text, which equals none of the names compared
    // below.
    const auto text = [&](const char *key) {
        const auto member = document.find(key);
        return member != document.end() && member->is_string() ? member->get<std::string>() : std::string();
    };
    // Both fields must match; either one alone leaves the decision to the target's class and
    // folder.
    if (text("strategy") == "verifiedInstallerHandoff" && text("provider") == "macosInstaller") {
        return true;
    }
    // These classes go to the daemon even when the folder happens to be writable.
    const std::string classText = targetClass->get<std::string>();
    if (classText == "protectedApplication" || classText == "systemPackage") {
        return true;
    }
    // The trailing slash has to go before the file name is removed. For "/Applications/Foo.app/"
    // this gives "/Applications/Foo.app" and then the parent "/Applications"; with the slash kept,
    // removing the file name would leave the bundle itself.
    const QUrl targetURL = QUrl::fromLocalFile(QString::fromStdString(pathHint->get<std::string>()))
                               .adjusted(QUrl::NormalizePathSegments | QUrl::StripTrailingSlash);
    const QString parent = targetURL.adjusted(QUrl::RemoveFilename | QUrl::StripTrailingSlash).toLocalFile();
    // Replacing a bundle changes entries in its parent, so the parent's permission is what counts.
    // The check also fails for a parent that does not exist, which then counts as needing
    // privilege.
    return ::access(QFile::encodeName(parent.isEmpty() ? QStringLiteral("/") : parent).constData(), W_OK) != 0;
}

// With no process ID this identifies the helper on disk. The result is the value that a launched
// child or an answering daemon has to match.
QString PackagedMacInstallHelperTransport::expectedIdentity() const
{
    return _authenticator->authenticate(_helperURL, std::nullopt);
}

// Checks the helper on disk without launching it or contacting the daemon.
void PackagedMacInstallHelperTransport::validateEndpoint()
{
    const QFileInfo helper(_helperURL.toLocalFile());
    if (!helper.isFile() || ::access(QFile::encodeName(helper.filePath()).constData(), X_OK) != 0) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    // The identity itself is not needed here; the call is made so that a failure to authenticate
    // reaches the caller as an exception.
    expectedIdentity();
}

// On the one-shot route the child stays alive after this returns, with its session stored, and
// waits for commitAfterExit or cancelReservation on the same channel.
InstallReservationResponseV1 PackagedMacInstallHelperTransport::prepareInstall(const QByteArray &request,
                                                                               const QString &transactionID)
{
    if (_privilegeRequired(request)) {
        return preparePrivilegedInstall(request, transactionID);
    }
    // Taken before the launch, so a helper exchanged on disk in between shows up as a mismatch
    // with the running child.
    const QString expected = expectedIdentity();
    const std::shared_ptr<MacOneShotClientSession> session =
        _launcher->launch(_helperURL, {oneShotServiceArgument.toString()});
    return closingInputOnFailure(*session, [&] {
        const QString running = _authenticator->authenticate(_helperURL, session->processIdentifier());
        // This comes before the first write, so a process with another identity does not receive
        // the request.
        if (running != expected) {
            failInstallClient(ClientCode::invalidReservationResponse);
        }
        session->writeFrame(request);
        InstallReservationResponseV1 reservation = HelperProtocolMessages::parseReservation(session->readFrame(), transactionID);
        // The reservation names its own endpoint too, and that must be the process just
        // authenticated, because commit and cancel later report this identity.
        if (reservation.helperEndpointIdentitySHA256 != running) {
            failInstallClient(ClientCode::invalidReservationResponse);
        }
        // Stored inside the guarded step: if the transaction ID is already taken, storeSession
        // throws, this new child's input is closed and the earlier reservation stays as it was.
        storeSession(transactionID, {session, false, reservation});
        return reservation;
    });
}

// The daemon's side of prepareInstall. The refresh policy lets it register the daemon when none
// answers or when one with another identity does.
InstallReservationResponseV1 PackagedMacInstallHelperTransport::preparePrivilegedInstall(const QByteArray &request,
                                                                                         const QString &transactionID)
{
    const MacInstallOperationOutcome<QString> endpoint = authenticatedPrivilegedEndpoint(MacPrivilegedEndpointPolicy::refresh);
    if (!endpoint.isSuccess()) {
        throwFailure(endpoint);
    }
    // Sent once, without the retry loop used for status calls; silence goes to the caller as a
    // failure.
    const MacInstallOperationOutcome<MacPrivilegedXPCResponse> reply =
        _privilegedExchange->exchange(QStringLiteral("prepareInstall"), request);
    if (!reply.isSuccess()) {
        throwFailure(reply);
    }
    // The identity is compared twice: here for whoever sent the reply, and below for the endpoint
    // written in the reservation. Both must equal the one found by the health check.
    if (reply.value().helperEndpointIdentitySHA256 != endpoint.value()) {
        failInstallClient(ClientCode::invalidReservationResponse);
    }
    InstallReservationResponseV1 reservation = HelperProtocolMessages::parseReservation(reply.value().payload, transactionID);
    if (reservation.helperEndpointIdentitySHA256 != endpoint.value()) {
        failInstallClient(ClientCode::invalidReservationResponse);
    }
    // There is no channel to keep. Commit and cancel open a new exchange with the daemon and use
    // the stored identity to recognize it.
    storeSession(transactionID, {nullptr, true, reservation});
    return reservation;
}

// Refuses a duplicate transaction ID instead of replacing the entry, which would lose the channel
// of a reservation still in use.
void PackagedMacInstallHelperTransport::storeSession(const QString &transactionID, ActiveSession session)
{
    const std::lock_guard guard(_lock);
    if (_sessions.contains(transactionID)) {
        failInstallClient(ClientCode::invalidReservationResponse);
    }
    // This mark outlives the session: takeSession removes the entry from the table but not from
    // this set, so a status query after the commit still goes straight to the daemon.
    if (session.isPrivileged) {
        _privilegedTransactions.insert(transactionID);
    }
    _sessions.insert(transactionID, std::move(session));
}

PackagedMacInstallHelperTransport::ActiveSession PackagedMacInstallHelperTransport::takeSession(const QString &transactionID,
                                                                                                const QString &readyToken)
{
    // Lookup and removal share one lock, so when commit and cancel race for a transaction, one
    // gets the session and the other fails with inactiveReservation.
    const std::lock_guard guard(_lock);
    // Taken out whatever follows: a wrong token ends the reservation on this side too.
    const std::optional<ActiveSession> session = _sessions.contains(transactionID)
        ? std::optional<ActiveSession>(_sessions.take(transactionID))
        : std::nullopt;
    // An unknown transaction and a wrong token give the same error. After a wrong token, a second
    // call with the right one fails as well, because the entry is gone.
    if (!session || session->reservation.readyToken != readyToken) {
        failInstallClient(ClientCode::inactiveReservation);
    }
    return *session;
}

// The helper accepts by repeating the whole reservation. The status returned is put together here
// from the stored reservation and says that the commit was accepted, not that the install has
// finished; queryTransaction tells how it went.
InstallTransactionStatus PackagedMacInstallHelperTransport::commitAfterExit(const QString &transactionID,
                                                                            const QString &readyToken)
{
    const ActiveSession session = takeSession(transactionID, readyToken);
    if (session.isPrivileged) {
        commitPrivileged(session);
    } else {
        if (!session.channel) {
            failInstallClient(ClientCode::invalidReservationResponse);
        }
        closingInputOnFailure(*session.channel, [&] {
            session.channel->writeFrame(HelperProtocolMessages::commandData(QStringLiteral("commitAfterExit"), session.reservation));
            const InstallReservationResponseV1 repeated =
                HelperProtocolMessages::parseReservation(session.channel->readFrame(), transactionID);
            // Any differing field refuses the commit, not just the transaction ID or token.
            if (!(repeated == session.reservation)) {
                failInstallClient(ClientCode::invalidReservationResponse);
            }
        });
        // Reached after a matching answer; on failure closingInputOnFailure has already closed the
        // input.
        session.channel->closeInput();
    }
    return {transactionID,
            InstallTransactionState::commitAccepted,
            InstallTransactionResultCode::accepted,
            QString(),
            session.reservation.journalSHA256,
            session.reservation.helperEndpointIdentitySHA256};
}

// Sent once. If the answer is lost, the session has already been taken, so a second commit is
// refused on this side, while queryTransaction can still ask the daemon about the transaction.
void PackagedMacInstallHelperTransport::commitPrivileged(const ActiveSession &session)
{
    const MacInstallOperationOutcome<MacPrivilegedXPCResponse> reply = _privilegedExchange->exchange(
        QStringLiteral("commitAfterExit"), HelperProtocolMessages::commandData(QStringLiteral("commitAfterExit"), session.reservation));
    if (!reply.isSuccess()) {
        throwFailure(reply);
    }
    const InstallReservationResponseV1 repeated =
        HelperProtocolMessages::parseReservation(reply.value().payload, session.reservation.transactionID);
    // The reservation must come back unchanged and from the daemon that made it; a daemon replaced
    // since the prepare is refused.
    if (!(repeated == session.reservation)
        || reply.value().helperEndpointIdentitySHA256 != session.reservation.helperEndpointIdentitySHA256) {
        failInstallClient(ClientCode::invalidReservationResponse);
    }
}

// Takes the same path as commitAfterExit, but the answer is judged by validateCancellation rather
// than as a repeated reservation. The cancelled status is built here once that check has passed.
InstallTransactionStatus PackagedMacInstallHelperTransport::cancelReservation(const QString &transactionID,
                                                                              const QString &readyToken)
{
    const ActiveSession session = takeSession(transactionID, readyToken);
    if (session.isPrivileged) {
        cancelPrivileged(session);
    } else {
        if (!session.channel) {
            failInstallClient(ClientCode::invalidReservationResponse);
        }
        closingInputOnFailure(*session.channel, [&] {
            session.channel->writeFrame(
                HelperProtocolMessages::commandData(QStringLiteral("cancelReservation"), session.reservation));
            HelperProtocolMessages::validateCancellation(session.channel->readFrame(), session.reservation);
        });
        session.channel->closeInput();
    }
    return {transactionID,
            InstallTransactionState::cancelled,
            InstallTransactionResultCode::succeeded,
            QString(),
            session.reservation.journalSHA256,
            session.reservation.helperEndpointIdentitySHA256};
}

void PackagedMacInstallHelperTransport::cancelPrivileged(const ActiveSession &session)
{
    const MacInstallOperationOutcome<MacPrivilegedXPCResponse> reply = _privilegedExchange->exchange(
        QStringLiteral("cancelReservation"),
        HelperProtocolMessages::commandData(QStringLiteral("cancelReservation"), session.reservation));
    if (!reply.isSuccess()) {
        throwFailure(reply);
    }
    // Checked before the payload is looked at, so a cancellation reported by another daemon does
    // not count.
    if (reply.value().helperEndpointIdentitySHA256 != session.reservation.helperEndpointIdentitySHA256) {
        failInstallClient(ClientCode::invalidReservationResponse);
    }
    HelperProtocolMessages::validateCancellation(reply.value().payload, session.reservation);
}

// Turns a health reply into the daemon's identity. A failed reply keeps its kind, so callers can
// still tell silence from a needed approval.
MacInstallOperationOutcome<QString> PackagedMacInstallHelperTransport::checkedHealth(
    const QString &expectedEndpoint, const MacInstallOperationOutcome<QCborMap> &reply) const
{
    using Outcome = MacInstallOperationOutcome<QString>;
    if (!reply.isSuccess()) {
        return transportFailure<QString>(reply);
    }
    // A missing key gives an undefined value, which fails the type tests below. A reply with ok
    // true, version 2 and a valid identity is refused as another protocol.
    const QCborValue ok = reply.value().value(wire::socket_keys::ok);
    const QCborValue version = reply.value().value(wire::socket_keys::protocolVersion);
    const QCborValue identity = reply.value().value(wire::socket_keys::helperEndpointIdentity);
    if (!ok.isBool() || !ok.toBool() || !version.isInteger() || version.toInteger() != 1 || !identity.isString()
        || !isValidDigest(identity.toString())) {
        return Outcome::invalidResponse(QStringLiteral("the daemon's health answer is not one of this protocol"));
    }
    if (identity.toString() != expectedEndpoint) {
        return Outcome::invalidResponse(QStringLiteral("the daemon that answered is not the bundle's helper"));
    }
    return Outcome::success(identity.toString());
}

// The policy sets how far this may go. With existingOnly it just asks for health;
// refreshMismatched registers the helper when a daemon of another identity answers; refresh also
// does so when none answers. Success carries the identity that the following exchange must match.
MacInstallOperationOutcome<QString>
PackagedMacInstallHelperTransport::authenticatedPrivilegedEndpoint(MacPrivilegedEndpointPolicy policy)
{
    using Outcome = MacInstallOperationOutcome<QString>;
    QString expected;
    try {
        // Status callers expect an outcome, so an authentication exception is turned into one
        // here.
        expected = expectedIdentity();
    } catch (const std::exception &error) {
        return Outcome::invalidResponse(QStringLiteral("the bundle's helper has no identity: %1").arg(QString::fromUtf8(error.what())));
    }
    if (policy == MacPrivilegedEndpointPolicy::existingOnly) {
        return authenticatedExistingPrivilegedEndpoint(expected);
    }
    const Outcome answering = _privilegedExchange->validateEndpoint();
    // A needed approval or an invalid answer ends the matter without registering. A matching
    // identity also returns at once, so a daemon that is already right is left alone.
    switch (answering.kind()) {
    case Outcome::Case::privilegedHelperApprovalRequired:
    case Outcome::Case::invalidResponse:
        return answering;
    case Outcome::Case::success:
        if (answering.value() == expected) {
            return answering;
        }
        break;
    case Outcome::Case::endpointUnavailable:
        if (policy == MacPrivilegedEndpointPolicy::refreshMismatched) {
            return answering;
        }
        break;
    }
    // No daemon answers, or one with another identity: register ours.
    const QString before = answering.isSuccess() ? QStringLiteral("a daemon of another identity answered")
                                                 : answering.reason();
    // An unavailable endpoint is the one failure worth another try. With 3 attempts, failures 1
    // and 2 are each followed by the delay and failure 3 returns with "(attempt 3)" in its reason.
    for (int attempt = 1;; ++attempt) {
        try {
            _privilegedInstaller->install();
            break;
        } catch (const MacInstallClientError &error) {
            const QString reason = QStringLiteral("%1; registering the daemon failed: %2").arg(before, QString::fromUtf8(error.what()));
            // Kept as its own kind so the caller can tell that the user has to approve the helper,
            // which repeating the registration would not bring about.
            if (error.code() == ClientCode::privilegedHelperApprovalRequired) {
                return Outcome::privilegedHelperApprovalRequired(reason);
            }
            if (error.code() != ClientCode::endpointUnavailable) {
                return Outcome::invalidResponse(reason);
            }
            if (attempt >= _privilegedRegistrationAttempts) {
                return Outcome::endpointUnavailable(QStringLiteral("%1 (attempt %2)").arg(reason).arg(attempt));
            }
            run(_privilegedRegistrationDelay);
        } catch (const std::exception &error) {
            return Outcome::invalidResponse(
                QStringLiteral("%1; registering the daemon failed: %2").arg(before, QString::fromUtf8(error.what())));
        }
    }
    // A finished registration does not show that the daemon runs, so it must still answer a health
    // call with the expected identity.
    return authenticatedExistingPrivilegedEndpoint(expected);
}

// Gives a daemon that is still starting time to answer. The first answer is final, good or bad;
// with 3 tries there are at most two delays, since none comes before the first.
MacInstallOperationOutcome<QString>
PackagedMacInstallHelperTransport::authenticatedExistingPrivilegedEndpoint(const QString &expectedEndpoint)
{
    QString last;
    for (int attempt = 0; attempt < _privilegedEndpointActivationAttempts; ++attempt) {
        if (attempt > 0) {
            run(_privilegedEndpointActivationDelay);
        }
        const MacInstallOperationOutcome<QCborMap> reply = _privilegedExchange->send(QStringLiteral("health"), std::nullopt);
        if (isUnanswered(reply)) {
            last = reply.reason();
            continue;
        }
        return checkedHealth(expectedEndpoint, reply);
    }
    return MacInstallOperationOutcome<QString>::endpointUnavailable(
        QStringLiteral("no daemon answered in %1 tries; the last: %2").arg(_privilegedEndpointActivationAttempts).arg(last));
}

MacInstallOperationOutcome<InstallTransactionStatus>
PackagedMacInstallHelperTransport::queryTransaction(const QString &transactionID, MacPrivilegedEndpointPolicy endpointPolicy)
{
    return statusOperation(transactionID, endpointPolicy, false);
}

MacInstallOperationOutcome<InstallTransactionStatus>
PackagedMacInstallHelperTransport::recoverPendingInstall(const QString &transactionID,
                                                         MacPrivilegedEndpointPolicy endpointPolicy)
{
    return statusOperation(transactionID, endpointPolicy, true);
}

// Chooses who is asked. A caller's existingOnly is tested first and wins even over the forced
// daemon route; a transaction this object prepared through the daemon skips the child; otherwise
// the child is asked first and the daemon second.
MacInstallOperationOutcome<InstallTransactionStatus>
PackagedMacInstallHelperTransport::statusOperation(const QString &transactionID, MacPrivilegedEndpointPolicy endpointPolicy,
                                                   bool isRecovery)
{
    using Policy = MacPrivilegedEndpointPolicy;
    const QString &operation = isRecovery ? recoverOperation : queryOperation;
    // A query never registers the daemon unless forced; a recovery may.
    const Policy fallbackPolicy = isRecovery ? Policy::refresh : Policy::existingOnly;
    if (endpointPolicy == Policy::existingOnly) {
        return persistentPrivilegedStatus(operation, transactionID, isRecovery, Policy::existingOnly);
    }
    if (_forcePrivilegedPersistentOperations) {
        return persistentPrivilegedStatus(operation, transactionID, isRecovery, Policy::refresh);
    }
    bool preparedByDaemon = false;
    {
        // The lock covers just the lookup, so slow exchanges do not block other calls. The set is
        // filled by storeSession, so a transaction prepared through another transport object takes
        // the child-first route.
        const std::lock_guard guard(_lock);
        preparedByDaemon = _privilegedTransactions.contains(transactionID);
    }
    if (preparedByDaemon) {
        return persistentPrivilegedStatus(operation, transactionID, isRecovery, fallbackPolicy);
    }
    QString oneShot;
    try {
        // The parsers get the identity of the child that ran, and an answer they reject lands in
        // the catch below just like a failed launch.
        const auto [reply, identity] = persistentRecoveryExchange(operation, transactionID);
        return MacInstallOperationOutcome<InstallTransactionStatus>::success(
            isRecovery ? HelperProtocolMessages::parseRecoveryResult(reply, transactionID, identity)
                       : HelperProtocolMessages::parseTransactionStatus(reply, transactionID, identity));
    } catch (const std::exception &error) {
        // The one-shot child could not tell; the daemon may know the transaction.
        oneShot = QString::fromUtf8(error.what());
    }
    const MacInstallOperationOutcome<InstallTransactionStatus> daemon =
        persistentPrivilegedStatus(operation, transactionID, isRecovery, fallbackPolicy);
    if (daemon.isSuccess()) {
        return daemon;
    }
    // Both said why: the helper's own answer first, then the daemon's.
    const MacInstallOperationOutcome<InstallTransactionStatus> both =
        MacInstallOperationOutcome<InstallTransactionStatus>::endpointUnavailable(
            QStringLiteral("the helper could not tell (%1); root's daemon: %2").arg(oneShot, daemon.reason()));
    // The joined text is used when the daemon was unavailable too. Another kind of failure, such
    // as a needed approval, is passed on alone so that the caller can act on it.
    return daemon.kind() == MacInstallOperationOutcome<InstallTransactionStatus>::Case::endpointUnavailable
        ? both
        : MacInstallOperationOutcome<InstallTransactionStatus>::failureOf(daemon);
}

// One question and one answer with a fresh child, independent of stored sessions. Returns the raw
// reply with the identity of the child that gave it, for the parser to check against.
std::pair<QByteArray, QString> PackagedMacInstallHelperTransport::persistentRecoveryExchange(const QString &operation,
                                                                                            const QString &transactionID)
{
    // Refused before anything is launched: the command names the policy, so it cannot be built
    // without a valid one.
    if (!_policyID || !HelperProtocolValidation::isDottedIdentifier(*_policyID)
        || (operation != queryOperation && operation != recoverOperation)) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    const QString expected = expectedIdentity();
    const std::shared_ptr<MacOneShotClientSession> session =
        _launcher->launch(_helperURL, {oneShotRecoveryArgument.toString()});
    return closingInputOnFailure(*session, [&] {
        const QString running = _authenticator->authenticate(_helperURL, session->processIdentifier());
        // The running child must match the helper on disk, and its identity must also have the
        // form of a digest, since the reply is checked against it.
        if (running != expected || !isValidDigest(running)) {
            failInstallClient(ClientCode::invalidReservationResponse);
        }
        session->writeFrame(HelperProtocolMessages::statusCommandData(operation, *_policyID, transactionID));
        QByteArray reply = session->readFrame();
        // Nothing follows this answer, so the input is closed here, unlike in prepareInstall.
        session->closeInput();
        return std::pair<QByteArray, QString>(std::move(reply), running);
    });
}

// Asks the daemon in three steps: find the endpoint, exchange, parse. The identity found in the
// first step is required in the other two, so a daemon swapped midway is not believed.
MacInstallOperationOutcome<InstallTransactionStatus>
PackagedMacInstallHelperTransport::persistentPrivilegedStatus(const QString &operation, const QString &transactionID,
                                                              bool isRecovery, MacPrivilegedEndpointPolicy endpointPolicy)
{
    using Outcome = MacInstallOperationOutcome<InstallTransactionStatus>;
    if (!_policyID || !HelperProtocolValidation::isDottedIdentifier(*_policyID)) {
        return Outcome::invalidResponse();
    }
    QByteArray command;
    // Built before the daemon is contacted, so a command that cannot be made fails without
    // registering anything.
    try {
        command = HelperProtocolMessages::statusCommandData(operation, *_policyID, transactionID);
    } catch (const std::exception &error) {
        return Outcome::invalidResponse(QString::fromUtf8(error.what()));
    }
    const MacInstallOperationOutcome<QString> endpoint = authenticatedPrivilegedEndpoint(endpointPolicy);
    if (!endpoint.isSuccess()) {
        return transportFailure<InstallTransactionStatus>(endpoint);
    }
    const MacInstallOperationOutcome<MacPrivilegedXPCResponse> reply =
        persistentPrivilegedExchange(operation, command, endpoint.value());
    if (!reply.isSuccess()) {
        return transportFailure<InstallTransactionStatus>(reply);
    }
    try {
        return Outcome::success(
            isRecovery ? HelperProtocolMessages::parseRecoveryResult(reply.value().payload, transactionID, endpoint.value())
                       : HelperProtocolMessages::parseTransactionStatus(reply.value().payload, transactionID, endpoint.value()));
    } catch (const std::exception &error) {
        return Outcome::invalidResponse(QStringLiteral("the daemon's answer to \"%1\": %2").arg(operation, QString::fromUtf8(error.what())));
    }
}

// Sends a command to a daemon already checked, and repeats it after silence if it is a query or a
// recovery. Other operations are sent once, because silence does not show whether the daemon acted
// on them.
MacInstallOperationOutcome<MacPrivilegedXPCResponse>
PackagedMacInstallHelperTransport::persistentPrivilegedExchange(const QString &operation, const QByteArray &payload,
                                                                const QString &expectedEndpoint)
{
    using Outcome = MacInstallOperationOutcome<MacPrivilegedXPCResponse>;
    const bool mayRetry = operation == queryOperation || operation == recoverOperation;
    QString last;
    for (int attempt = 0; attempt < _privilegedEndpointActivationAttempts; ++attempt) {
        if (attempt > 0) {
            run(_privilegedEndpointActivationDelay);
            // The daemon may have been restarted or replaced since the last try, so its identity
            // is checked again before the command is repeated. A silent health call uses up an
            // attempt: with 3 attempts, a lost exchange, a silent health call and a good one lead
            // to two sends in all.
            const MacInstallOperationOutcome<QCborMap> health =
                _privilegedExchange->send(QStringLiteral("health"), std::nullopt);
            if (isUnanswered(health)) {
                last = health.reason();
                continue;
            }
            const MacInstallOperationOutcome<QString> checked = checkedHealth(expectedEndpoint, health);
            if (!checked.isSuccess()) {
                return transportFailure<MacPrivilegedXPCResponse>(checked);
            }
        }
        const Outcome reply = _privilegedExchange->exchange(operation, payload);
        if (reply.kind() == Outcome::Case::endpointUnavailable) {
            if (mayRetry) {
                last = reply.reason();
                continue;
            }
            return reply;
        }
        if (!reply.isSuccess()) {
            return reply;
        }
        // Checked on the reply itself as well, since the daemon could change between the health
        // call and this exchange.
        if (reply.value().helperEndpointIdentitySHA256 != expectedEndpoint) {
            return Outcome::invalidResponse(QStringLiteral("the daemon that answered \"%1\" is not the one checked").arg(operation));
        }
        return reply;
    }
    return Outcome::endpointUnavailable(QStringLiteral("\"%1\" went unanswered in %2 tries; the last: %3")
                                            .arg(operation)
                                            .arg(_privilegedEndpointActivationAttempts)
                                            .arg(last));
}

// Sent once, as persistentPrivilegedExchange repeats just queries and recoveries, and to a daemon
// already registered. The reply is read as an ordinary transaction status, and failure is thrown.
InstallTransactionStatus PackagedMacInstallHelperTransport::terminateForRecoverySmoke(const QString &transactionID)
{
    const MacInstallOperationOutcome<InstallTransactionStatus> outcome = persistentPrivilegedStatus(
        QStringLiteral("terminateForRecoverySmoke"), transactionID, false, MacPrivilegedEndpointPolicy::existingOnly);
    if (!outcome.isSuccess()) {
        throwFailure(outcome);
    }
    return outcome.value();
}

// Depending on the policy, this can register the daemon and not merely look for it.
MacInstallOperationOutcome<QString> PackagedMacInstallHelperTransport::privilegedEndpointForSmoke(MacPrivilegedEndpointPolicy policy)
{
    return authenticatedPrivilegedEndpoint(policy);
}

// Gives the same result as queryTransaction or recoverPendingInstall with existingOnly: no child
// is launched and no daemon is registered.
MacInstallOperationOutcome<InstallTransactionStatus>
PackagedMacInstallHelperTransport::privilegedStatusForSmoke(const QString &transactionID, bool isRecovery)
{
    return persistentPrivilegedStatus(isRecovery ? recoverOperation : queryOperation, transactionID, isRecovery,
                                      MacPrivilegedEndpointPolicy::existingOnly);
}

} // namespace qv::updroverkit

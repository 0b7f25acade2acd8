#include "packages/updrover/macos/UpdroverKit/mac_install_helper.h"

#include "packages/updrover/macos/UpdroverKit/handoff_text_rules.h"
#include "packages/updrover/macos/UpdroverKit/helper_protocol_records.h"
#include "packages/updrover/macos/UpdroverKit/packaged_mac_install_helper_transport.h"
#include "packages/updrover/macos/UpdroverKit/stage_provenance.h"
#include "platform/process_info/process_info.h"

#include <QFile>
#include <QRegularExpression>

#include <thread>

#include <sys/stat.h>

namespace qv::updroverkit {

namespace {

using ClientCode = MacInstallClientError::Code;

QUrl standardizedURL(const QUrl &url) { return url.adjusted(QUrl::NormalizePathSegments | QUrl::StripTrailingSlash); }

bool isLowerHexDigest(const QString &text)
{
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
    return digest.match(text).hasMatch();
}

// A status belongs to the transaction (and to the reservation, when there is one).
void checkStatus(const InstallTransactionStatus &status, const QString &transactionID,
                 const MacInstallReservation *reservation)
{
    if (status.transactionID != transactionID || !isValidDigest(status.responseDigestSHA256)
        || !isValidDigest(status.helperEndpointIdentitySHA256)) {
        failInstallClient(ClientCode::invalidReservationResponse);
    }
    if (reservation
        && (status.responseDigestSHA256 != reservation->responseDigestSHA256()
            || status.helperEndpointIdentitySHA256 != reservation->helperEndpointIdentitySHA256())) {
        failInstallClient(ClientCode::invalidReservationResponse);
    }
}

std::shared_ptr<MacInstallHelperTransport> systemTransport(const MacInstallHelperSystem &system, bool forcePrivileged)
{
    const QUrl bundleURL = standardizedURL(system.mainBundleURL);
    const QUrl helperURL =
        standardizedURL(QUrl::fromLocalFile(bundleURL.toLocalFile() + QStringLiteral("/Contents/Helpers/UpdroverInstallHelper")));
    const auto authenticator =
        std::make_shared<SystemMacOneShotEndpointAuthenticator>(system.infoDictionary, system.codeSigning, system.processes);
    const auto installer = std::make_shared<SystemMacPrivilegedHelperInstaller>(
        bundleURL, helperURL, system.infoDictionary, authenticator,
        std::make_shared<SystemMacAppServiceRegistrar>(system.daemonServices),
        SystemMacPrivilegedHelperInstaller::defaultSettleDelay());
    // Plain sleeps: the event loop never runs inside an update call.
    return std::make_shared<PackagedMacInstallHelperTransport>(
        helperURL, PackagedMacInstallHelperTransport::defaultPolicyID(system.infoDictionary),
        std::make_shared<ProcessMacOneShotProcessLauncher>(), authenticator, installer,
        std::make_shared<SystemMacPrivilegedXPCExchange>(system.infoDictionary, helperURL, authenticator,
                                                         SystemMacPrivilegedXPCExchange::defaultMessageTimeout,
                                                         system.daemonSocket),
        PackagedMacInstallHelperTransport::defaultPrivilegeRequired, forcePrivileged, 3,
        [] { std::this_thread::sleep_for(std::chrono::seconds(2)); }, 150,
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
}

} // namespace

MacInstallHelper::MacInstallHelper(TargetResolver targetResolver,
                                   std::shared_ptr<const MacInstallRequestEvidenceBuilding> evidenceBuilder,
                                   std::shared_ptr<MacInstallHelperTransport> transport)
    : _targetResolver(std::move(targetResolver)), _evidenceBuilder(std::move(evidenceBuilder)), _transport(std::move(transport))
{
}

MacInstallHelper MacInstallHelper::system(const MacInstallHelperSystem &system)
{
    const QUrl bundleURL = standardizedURL(system.mainBundleURL);
    const std::int32_t processIdentifier = system.processes ? system.processes->currentProcessIdentifier() : 0;
    return MacInstallHelper([processIdentifier, bundleURL] { return MacInstallTarget{processIdentifier, bundleURL}; },
                            std::make_shared<SystemMacInstallRequestEvidenceBuilder>(system.processes, system.codeSigning),
                            systemTransport(system, system.forcePrivilegedPersistentOperations));
}

bool MacInstallHelper::isNewTransactionID(QStringView transactionID)
{
    static const QRegularExpression uuidV4(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return uuidV4.match(transactionID.toString()).hasMatch();
}

std::shared_ptr<MacInstallReservation> MacInstallHelper::prepareInstall(const MacInstallRequest &request,
                                                                        const QString &transactionID) const
{
    if (!isNewTransactionID(transactionID)) {
        failInstallClient(ClientCode::invalidTransactionID);
    }
    validateCompleteHandoff(request);
    _transport->validateEndpoint();
    const MacInstallTarget target = _targetResolver();
    const MacInstallRequestEvidence evidence = _evidenceBuilder->build(target);
    const QByteArray helperRequest =
        request.helperRequestData(transactionID, target.processIdentifier, target.bundleURL, evidence);

    // From here on the helper may already hold a reservation for this identifier: any
    // failure leaves the caller to recover by identifier.
    InstallReservationResponseV1 response;
    try {
        response = _transport->prepareInstall(helperRequest, transactionID);
    } catch (const MacInstallClientError &error) {
        if (error.code() == ClientCode::privilegedHelperApprovalRequired) {
            failInstallClient(ClientCode::privilegedHelperApprovalRequired);
        }
        failInstallClient(ClientCode::installRecoveryRequired);
    } catch (const std::exception &) {
        failInstallClient(ClientCode::installRecoveryRequired);
    }
    if (response.protocolVersion != 1 || response.transactionID != transactionID
        || !isValidReadyToken(response.readyToken) || !isValidDigest(response.journalSHA256)
        || !isValidDigest(response.helperEndpointIdentitySHA256) || response.expiresAtUnixMilliseconds < 1) {
        failInstallClient(ClientCode::installRecoveryRequired);
    }
    return MacInstallReservation::fromResponse(response, [transport = _transport, response] {
        try {
            transport->cancelReservation(response.transactionID, response.readyToken);
        } catch (const std::exception &) {
            // Dropping a reservation never fails; the helper's expiry ends it otherwise.
        }
    });
}

InstallTransactionStatus MacInstallHelper::commitAfterExit(MacInstallReservation &reservation) const
{
    if (!reservation.isActive()) {
        failInstallClient(ClientCode::inactiveReservation);
    }
    InstallTransactionStatus status;
    try {
        status = _transport->commitAfterExit(reservation.transactionID(), reservation.readyToken());
        checkStatus(status, reservation.transactionID(), &reservation);
        if (status.state != InstallTransactionState::commitAccepted && status.state != InstallTransactionState::completed) {
            failInstallClient(ClientCode::installRecoveryRequired);
        }
    } catch (const std::exception &) {
        // The reservation stays active, so dropping it still cancels it.
        failInstallClient(ClientCode::installRecoveryRequired);
    }
    reservation.deactivate();
    return status;
}

InstallTransactionStatus MacInstallHelper::cancelReservation(MacInstallReservation &reservation) const
{
    if (!reservation.isActive()) {
        failInstallClient(ClientCode::inactiveReservation);
    }
    const InstallTransactionStatus status = _transport->cancelReservation(reservation.transactionID(), reservation.readyToken());
    checkStatus(status, reservation.transactionID(), &reservation);
    if (status.state != InstallTransactionState::cancelled) {
        failInstallClient(ClientCode::invalidReservationResponse);
    }
    reservation.deactivate();
    return status;
}

InstallTransactionStatus MacInstallHelper::queryTransaction(const QString &transactionID) const
{
    return statusBody(transactionID, false);
}

InstallTransactionStatus MacInstallHelper::recoverPendingInstall(const QString &transactionID) const
{
    return statusBody(transactionID, true);
}

InstallTransactionStatus MacInstallHelper::statusBody(const QString &transactionID, bool isRecovery) const
{
    if (!HelperProtocolValidation::isTransactionID(transactionID)) {
        failInstallClient(ClientCode::invalidTransactionID);
    }
    const MacInstallOperationOutcome<InstallTransactionStatus> outcome =
        isRecovery ? _transport->recoverPendingInstall(transactionID, MacPrivilegedEndpointPolicy::refresh)
                   : _transport->queryTransaction(transactionID, MacPrivilegedEndpointPolicy::refresh);
    if (!outcome.isSuccess()) {
        failInstallClient(outcome);
    }
    checkStatus(outcome.value(), transactionID, nullptr);
    return outcome.value();
}

void MacInstallHelper::validateCompleteHandoff(const MacInstallRequest &request)
{
    const auto refuse = [&](QStringView message) { throw MacInstallHelperError(message.toString(), request.stagingPath); };
    if (request.stageRoot.isEmpty() || !isLowerHexDigest(request.expectedProvenanceSHA256) || request.artifactKind.isEmpty()
        || !isLowerHexDigest(request.expectedArtifactSHA256)) {
        refuse(MacInstallHelperError::provenanceRequired);
    }
    validateStagingPath(request.stagingPath);
    const QUrl root = standardizedURL(QUrl::fromLocalFile(request.stageRoot));
    const QUrl staged = standardizedURL(QUrl::fromLocalFile(request.stagingPath));
    if (staged != root && staged.adjusted(QUrl::RemoveFilename | QUrl::StripTrailingSlash) != root) {
        refuse(MacInstallHelperError::notOwnedByStageRoot);
    }
    const StageProvenanceMarker marker = StageProvenance::verify(root, request.expectedProvenanceSHA256);
    if (marker.artifactSha256 != request.expectedArtifactSHA256 || marker.entries != request.provenanceEntries) {
        refuse(MacInstallHelperError::provenanceMismatch);
    }
}

void MacInstallHelper::validateStagingPath(const std::optional<QString> &stagingPath)
{
    if (!stagingPath) {
        return;
    }
    struct stat status {};
    if (::lstat(QFile::encodeName(*stagingPath).constData(), &status) != 0) {
        throw MacInstallHelperError(MacInstallHelperError::directoryMissing.toString(), *stagingPath);
    }
    if (S_ISLNK(status.st_mode)) {
        throw MacInstallHelperError(MacInstallHelperError::notRealAppDirectory.toString(), *stagingPath);
    }
    if (!S_ISDIR(status.st_mode)) {
        throw MacInstallHelperError(MacInstallHelperError::directoryMissing.toString(), *stagingPath);
    }
}

#ifdef QUORVANE_TEST_HOOKS

namespace {

[[noreturn]] void throwEndpointFailure(const MacInstallOperationOutcome<QString> &outcome)
{
    failInstallClient(outcome);
}

MacInstallSmokeTransactionOutcome smokeOutcome(const MacInstallOperationOutcome<InstallTransactionStatus> &outcome,
                                               const QString &transactionID)
{
    using Case = MacInstallOperationOutcome<InstallTransactionStatus>::Case;
    using Smoke = MacInstallSmokeTransactionOutcome;
    switch (outcome.kind()) {
    case Case::endpointUnavailable:
        return Smoke::of(Smoke::Case::endpointUnavailable);
    case Case::privilegedHelperApprovalRequired:
        return Smoke::of(Smoke::Case::privilegedHelperApprovalRequired);
    case Case::invalidResponse:
        return Smoke::of(Smoke::Case::invalidResponse);
    case Case::success:
        break;
    }
    try {
        checkStatus(outcome.value(), transactionID, nullptr);
    } catch (const MacInstallClientError &) {
        return Smoke::of(Smoke::Case::invalidResponse);
    }
    return Smoke::ofStatus(outcome.value());
}

} // namespace

void MacInstallHelper::refreshPrivilegedEndpointForSmoke() const
{
    const auto outcome = _transport->privilegedEndpointForSmoke(MacPrivilegedEndpointPolicy::refresh);
    if (!outcome.isSuccess()) {
        throwEndpointFailure(outcome);
    }
}

void MacInstallHelper::refreshMismatchedPrivilegedEndpointForSmoke() const
{
    const auto outcome = _transport->privilegedEndpointForSmoke(MacPrivilegedEndpointPolicy::refreshMismatched);
    if (!outcome.isSuccess()) {
        throwEndpointFailure(outcome);
    }
}

MacInstallSmokeTransactionOutcome MacInstallHelper::queryTransactionForSmoke(const QString &transactionID) const
{
    if (!HelperProtocolValidation::isTransactionID(transactionID)) {
        return MacInstallSmokeTransactionOutcome::of(MacInstallSmokeTransactionOutcome::Case::invalidResponse);
    }
    return smokeOutcome(_transport->privilegedStatusForSmoke(transactionID, false), transactionID);
}

MacInstallSmokeTransactionOutcome MacInstallHelper::recoverPendingInstallForSmoke(const QString &transactionID) const
{
    if (!HelperProtocolValidation::isTransactionID(transactionID)) {
        return MacInstallSmokeTransactionOutcome::of(MacInstallSmokeTransactionOutcome::Case::invalidResponse);
    }
    return smokeOutcome(_transport->privilegedStatusForSmoke(transactionID, true), transactionID);
}

InstallTransactionStatus MacInstallHelper::terminatePrivilegedHelperForRecoverySmoke(const QString &transactionID) const
{
    const InstallTransactionStatus status = _transport->terminateForRecoverySmoke(transactionID);
    checkStatus(status, transactionID, nullptr);
    if (status.state != InstallTransactionState::commitAccepted
        || status.resultCode != InstallTransactionResultCode::recoveryRequired) {
        failInstallClient(ClientCode::invalidReservationResponse);
    }
    return status;
}

MacInstallHelper MacInstallHelper::smAppServiceSmokeHost(const MacInstallHelperSystem &system)
{
    if (qgetenv("UPDROVER_CONTROLLER_SMOKE") != "1" || qgetenv("UPDROVER_CONTROLLER_SMOKE_TARGET") != smokeHostTarget) {
        failInstallClient(ClientCode::invalidReservationResponse);
    }
    const QUrl bundleURL = standardizedURL(system.mainBundleURL);
    const std::int32_t processIdentifier = system.processes ? system.processes->currentProcessIdentifier() : 0;
    return MacInstallHelper([processIdentifier, bundleURL] { return MacInstallTarget{processIdentifier, bundleURL}; },
                            std::make_shared<SystemMacInstallRequestEvidenceBuilder>(system.processes, system.codeSigning),
                            systemTransport(system, true));
}

#endif

} // namespace qv::updroverkit

#include "mac_install_preparation.h"

#include "packages/updrover/macos/UpdroverKit/mac_install_transaction.h"

namespace qv::updroverkit {

namespace shared = updrover::shared;

MacInstallPreparationError::MacInstallPreparationError(Code code)
    : Error(QStringLiteral("MacInstallPreparationError.%1").arg(shared::enumName(code)).toStdString()), _code(code)
{
}

MacInstallRequestError::MacInstallRequestError(const QString &message) : Error(message.toStdString()) {}

MacInstallRequestError macInstallRequestFailure(const QString &message) { return MacInstallRequestError(message); }

QMap<QString, QString> MacInstallPreparationDiagnostic::details(const std::exception &error,
                                                                MacInstallPreparationPhase phase)
{
    using Phase = MacInstallPreparationPhase;
    QString reason;
    QString action;
    if (const auto *preparation = dynamic_cast<const MacInstallPreparationError *>(&error)) {
        reason = shared::enumName(preparation->code());
        switch (preparation->code()) {
        case MacInstallPreparationError::Code::stageBindingMismatch: action = QStringLiteral("downloadUpdateAgain"); break;
        case MacInstallPreparationError::Code::installVolumeFull: action = QStringLiteral("freeDiskSpace"); break;
        default: action = QStringLiteral("rebuildAndReinstallHost");
        }
    } else if (const auto *client = dynamic_cast<const MacInstallClientError *>(&error);
               client && client->code() == MacInstallClientError::Code::endpointUnavailable) {
        reason = QStringLiteral("helperEndpointUnavailable");
        action = QStringLiteral("verifyHostHelperSetup");
    } else {
        reason = shared::enumName(phase) + QStringLiteral("Failed");
        switch (phase) {
        case Phase::helperConfiguration: action = QStringLiteral("rebuildAndReinstallHost"); break;
        case Phase::stageVerification: action = QStringLiteral("verifyReleaseKeysAndRedownload"); break;
        case Phase::installPreparation: action = QStringLiteral("verifyHostHelperSetup"); break;
        case Phase::restartPreparation: action = QStringLiteral("verifyRestartBootstrap"); break;
        case Phase::commitHandoff: action = QStringLiteral("inspectInstallRecovery"); break;
        }
    }
    return {{QStringLiteral("phase"), shared::enumName(phase)},
            {QStringLiteral("reason"), reason},
            {QStringLiteral("action"), action}};
}

} // namespace qv::updroverkit

#include "packages/updrover/macos/updrover_system.h"

#include "packages/updrover/macos/UpdroverKit/mac_bundle_info.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_helper.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_preparation.h"
#include "packages/updrover/macos/UpdroverKit/mac_sealed_update_policy.h"
#include "packages/updrover/macos/updrover_plugin.h"
#include "deployments/deployment.h"
#include "packages/updrover/shared/install_location.h"
#include "platform/app_bundle/application_bundle.h"
#include "platform/code_signing/sim/signature_record_code_signing.h"
#include "platform/process_info/real/proc_process_info.h"
#include "platform/restart/mac_application_restarter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUuid>

namespace qv::updrover_macos {

namespace {

std::optional<QString> runningBundlePath()
{
    const std::optional<platform::ApplicationBundle> bundle = platform::ApplicationBundle::main();
    return bundle ? std::optional<QString>(bundle->path()) : std::nullopt;
}

QMap<QString, QString> processEnvironment()
{
    QMap<QString, QString> variables;
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : environment.keys()) {
        variables.insert(name, environment.value(name));
    }
    return variables;
}

// Starts the bundle's main executable on its own, as opening the application would.
QCoro::Task<std::optional<QString>> launchBundle(QString bundlePath)
{
    const std::optional<QVariantMap> info = updroverkit::macBundleInfoDictionary(bundlePath);
    const std::optional<QString> executable =
        info ? updroverkit::macInfoString(*info, QStringLiteral("CFBundleExecutable")) : std::nullopt;
    if (!executable || executable->isEmpty() || executable->contains(u'/')) {
        co_return QStringLiteral("The application at \"%1\" names no executable.").arg(bundlePath);
    }
    const QString program = platform::ApplicationBundle(bundlePath).executablePath(*executable);
    if (!QProcess::startDetached(program, {}, QDir::rootPath())) {
        co_return QStringLiteral("The application at \"%1\" could not be started.").arg(bundlePath);
    }
    co_return std::nullopt;
}

} // namespace

std::shared_ptr<const platform::CodeSigning> productCodeSigning()
{
    return std::make_shared<platform::SignatureRecordCodeSigning>(
        platform::CodeSigningTrustRoot::fromDocument(deployment::codeSigningTrustRootDocument()),
        std::make_shared<platform::ProcProcessInfo>());
}

namespace {

// The kit's helper client, one per call: the running bundle and this process.
class SystemInstallHelper final : public MacInstallHelperClient {
public:
    SystemInstallHelper(updroverkit::MacInstallHelper helper, std::optional<QString> executable)
        : _helper(std::move(helper)), _executable(std::move(executable))
    {
    }

    std::shared_ptr<updroverkit::MacInstallReservation> prepareInstall(const updroverkit::MacInstallRequest &request,
                                                                       const QString &transactionID) override
    {
        // A bundle that no install route reaches is refused before any helper is asked,
        // so nothing of the transaction exists anywhere. The app asks the same route
        // before it downloads and before it writes its recovery marker; this is the
        // native end's own guard.
        if (_executable
            && updrover::shared::installRouteOfFolder(updrover::shared::installFolderOfExecutable(*_executable))
                   == updrover::shared::InstallRoute::none) {
            throw updroverkit::MacInstallClientError(updroverkit::MacInstallClientError::Code::endpointUnavailable);
        }
        return _helper.prepareInstall(request, transactionID);
    }
    updroverkit::InstallTransactionStatus
    commitAfterExit(const std::shared_ptr<updroverkit::MacInstallReservation> &reservation) override
    {
        return _helper.commitAfterExit(*reservation);
    }
    updroverkit::InstallTransactionStatus queryTransaction(const QString &transactionID) override
    {
        return _helper.queryTransaction(transactionID);
    }
    updroverkit::InstallTransactionStatus recoverPendingInstall(const QString &transactionID) override
    {
        return _helper.recoverPendingInstall(transactionID);
    }

private:
    updroverkit::MacInstallHelper _helper;
    // This process's executable, as "getExecutablePath" names it to the app.
    std::optional<QString> _executable;
};

std::unique_ptr<MacInstallHelperClient> makeSystemInstallHelper()
{
    updroverkit::MacInstallHelperSystem system;
    const std::optional<QString> bundle = runningBundlePath();
    system.mainBundleURL = bundle ? QUrl::fromLocalFile(*bundle) : QUrl();
    system.infoDictionary = bundle ? updroverkit::macBundleInfoDictionary(*bundle).value_or(QVariantMap()) : QVariantMap();
    system.codeSigning = productCodeSigning();
    system.processes = std::make_shared<platform::ProcProcessInfo>();
    const std::optional<QUrl> executable = platform::MacApplicationRestarter::mainExecutableURL();
    // No daemon registrar: the helper runs as a one-shot child of this process.
    return std::make_unique<SystemInstallHelper>(updroverkit::MacInstallHelper::system(system),
                                                 executable ? std::optional<QString>(executable->toLocalFile())
                                                            : std::nullopt);
}

} // namespace

UpdroverSystem UpdroverSystem::standard()
{
    UpdroverSystem system;
    system.mainBundlePath = &runningBundlePath;
    system.mainBundleInfo = []() -> std::optional<QVariantMap> {
        const std::optional<QString> path = runningBundlePath();
        return path ? updroverkit::macBundleInfoDictionary(*path) : std::nullopt;
    };
    system.mainExecutablePath = []() -> std::optional<QString> {
        const std::optional<QUrl> url = platform::MacApplicationRestarter::mainExecutableURL();
        return url ? std::optional<QString>(url->toLocalFile()) : std::nullopt;
    };
    system.operatingSystemVersion = [] { return QSysInfo::prettyProductName(); };
    // Linux has no system page for background items.
    system.openBackgroundItemsSettings = std::nullopt;
    system.trustedReleasePublicKeys = []() -> updroverkit::TrustedReleasePublicKeys {
        const std::optional<QString> bundle = runningBundlePath();
        if (!bundle) {
            throw updroverkit::MacInstallPreparationError(updroverkit::MacInstallPreparationError::Code::helperMissing);
        }
        return updroverkit::macTrustedReleasePublicKeys(*bundle, *productCodeSigning());
    };
    system.loadVerifiedStage = &updroverkit::MacVerifiedStage::loadAndVerify;
    system.makeInstallHelper = &makeSystemInstallHelper;
    system.environment = &processEnvironment;
    system.relaunchSuppressed = &UpdroverPlugin::smokeRelaunchSuppressionAllowed;
    system.prepareRestart = [] { return platform::MacApplicationRestarter().prepareCurrentApplicationRestart(); };
    system.scheduleRestart = [] { platform::MacApplicationRestarter().scheduleCurrentApplicationRestart(); };
    system.locationRoots = [] {
        InstallLocationRoots roots;
        roots.homeDirectory = QDir::homePath();
        const QStringList downloads = QStandardPaths::standardLocations(QStandardPaths::DownloadLocation);
        if (!downloads.isEmpty()) {
            roots.downloads = downloads.first();
        }
        return roots;
    };
    system.moveItem = [](const std::filesystem::path &from, const std::filesystem::path &to) {
        std::error_code error;
        std::filesystem::rename(from, to, error);
        return error;
    };
    system.openApplication = &launchBundle;
    system.newUppercaseUuid = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); };
    // Ends the event loop even where a window (the install's own progress dialog) refuses
    // to close, as a quit would let it.
    system.terminate = [] { QCoreApplication::exit(0); };
    return system;
}

} // namespace qv::updrover_macos

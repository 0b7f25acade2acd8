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
#include "platform/service_management/real/polkit_daemon_services.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUuid>

#include <sys/statvfs.h>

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

// Root's daemon for the bundle, through polkit; "enabled" while it answers this process.
std::shared_ptr<platform::PolkitDaemonServices> polkitDaemonServices(const QString &bundle, const QVariantMap &info)
{
    const QUrl helper = QUrl::fromLocalFile(bundle + QStringLiteral("/Contents/Helpers/UpdroverInstallHelper"));
    return std::make_shared<platform::PolkitDaemonServices>(bundle, [info, helper](const QString &) {
        // Root's daemon is checked by its credentials and socket, not by a code check of
        // its process; a short bound, as this is asked every tenth of a second.
        updroverkit::SystemMacPrivilegedXPCExchange exchange(info, helper, nullptr, std::chrono::seconds(5),
                                                             updroverkit::MacPrivilegedDaemonSocket::systemRoot);
        return exchange.validateEndpoint().isSuccess();
    });
}

// The kit's helper client, one per call: the running bundle and this process.
class SystemInstallHelper final : public MacInstallHelperClient {
public:
    SystemInstallHelper(updroverkit::MacInstallHelperSystem system, std::optional<MacInstallRoute> route)
        : _system(std::move(system)), _route(route), _helper(updroverkit::MacInstallHelper::system(_system))
    {
    }

    std::shared_ptr<updroverkit::MacInstallReservation> prepareInstall(const updroverkit::MacInstallRequest &request,
                                                                       const QString &transactionID) override
    {
        // A bundle in a folder this user cannot write needs root's daemon; without a route
        // to it the install is refused before any helper is asked, so nothing of the
        // transaction exists anywhere.
        if (_route == MacInstallRoute::none) {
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
        return helperFor(transactionID).queryTransaction(transactionID);
    }
    updroverkit::InstallTransactionStatus recoverPendingInstall(const QString &transactionID) override
    {
        return helperFor(transactionID).recoverPendingInstall(transactionID);
    }

private:
    // A transaction root's daemon journaled and has not finished (or not cleaned up after)
    // is told and settled by that daemon alone, started anew when none answers (after a
    // relaunch, or after it ended): this user's helper would find it in no journal of its
    // own. One root finished this user's helper tells from the outcome root left, with no
    // administrator asked; while root still holds the transaction (reading, exchanging and
    // checking the bundle after the application before its relaunch ended), its outcome is
    // waited for, as starting root's daemon anew would ask the administrator again.
    updroverkit::MacInstallHelper helperFor(const QString &transactionID) const
    {
        if (_route != MacInstallRoute::administrator || !updroverkit::rootJournalNamesTransaction(transactionID)
            || updroverkit::awaitRootSettledTransaction(_system.mainBundleURL.toLocalFile(), transactionID)) {
            return _helper;
        }
        updroverkit::MacInstallHelperSystem forced = _system;
        forced.forcePrivilegedPersistentOperations = true;
        return updroverkit::MacInstallHelper::system(forced);
    }

    updroverkit::MacInstallHelperSystem _system;
    // None for a process that runs from no bundle.
    std::optional<MacInstallRoute> _route;
    updroverkit::MacInstallHelper _helper;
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
    const std::optional<MacInstallRoute> route =
        executable ? std::optional(currentInstallRoute(executable->toLocalFile())) : std::nullopt;
    // The helper runs as a one-shot child of this process, or as root's daemon for a bundle
    // in a folder this user cannot write.
    if (bundle && route == MacInstallRoute::administrator) {
        system.daemonServices = polkitDaemonServices(*bundle, system.infoDictionary);
        system.daemonSocket = updroverkit::MacPrivilegedDaemonSocket::systemRoot;
    }
    return std::make_unique<SystemInstallHelper>(std::move(system), route);
}

} // namespace

MacInstallRoute currentInstallRoute(const QString &executable)
{
    if (updrover::shared::installRouteOfFolder(updrover::shared::installFolderOfExecutable(executable))
        == updrover::shared::InstallRoute::user) {
        return MacInstallRoute::user;
    }
    const std::optional<QString> bundle = runningBundlePath();
    const std::optional<QVariantMap> info = bundle ? updroverkit::macBundleInfoDictionary(*bundle) : std::nullopt;
    const std::optional<QString> plistName =
        info ? updroverkit::macInfoString(*info, QStringLiteral("UpdroverInstallHelperLaunchDaemonPlistName"))
             : std::nullopt;
    return plistName && polkitDaemonServices(*bundle, *info)->canAuthorise(*plistName) ? MacInstallRoute::administrator
                                                                                       : MacInstallRoute::none;
}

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
    system.installRoute = []() -> std::optional<QString> {
        const std::optional<QUrl> url = platform::MacApplicationRestarter::mainExecutableURL();
        if (!url) {
            return std::nullopt;
        }
        switch (currentInstallRoute(url->toLocalFile())) {
        case MacInstallRoute::user:
            return QStringLiteral("user");
        case MacInstallRoute::administrator:
            return QStringLiteral("administrator");
        case MacInstallRoute::none:
            break;
        }
        return QStringLiteral("none");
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
    system.availableBytes = [](const QString &folder) -> std::optional<std::int64_t> {
        struct statvfs volume {};
        if (::statvfs(QFile::encodeName(folder).constData(), &volume) != 0) {
            return std::nullopt;
        }
        return std::int64_t(volume.f_bavail) * std::int64_t(volume.f_frsize);
    };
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

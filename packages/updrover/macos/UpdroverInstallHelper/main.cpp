// UpdroverInstallHelper: the program that installs an update over the application
// bundle it lies in. The bundle carries it at "Contents/Helpers/UpdroverInstallHelper";
// it replaces only that bundle ("<Name>.app", two folders up).
//
// Started with exactly one of:
//   --one-shot-service            by the application, frames on standard input/output:
//                                 one install request, later its commit or cancellation
//   --one-shot-recovery           by the application, one status command
//   --daemon-service <service id> as the daemon, on the socket the service id names
//
// Environment (inherited from the application in the one-shot modes):
//   UPDROVER_INSTALL_HELPER_STATE_DIR  the folder of its journal and event logs
//       (absolute; default "$XDG_STATE_HOME/quorvane/install-helper", or
//       "~/.local/state/quorvane/install-helper")
//
// The release keys come from the helper's own signed information (its sealed policy),
// trusted only when its signature holds under the deployment's code-signing trust root
// ("code_signing_trust.json", embedded like the application's; none embedded means no
// anchors, so only ad-hoc signatures whose requirement names no anchor hold). A helper
// whose signature does not hold refuses every install request.
//
// Exit status: 0 after a served exchange, 2 for a start it cannot serve (arguments, state
// folder, socket), 3 when no command came in time, 4 when the reply could not be written.

#include "deployments/deployment.h"
#include "packages/updrover/macos/UpdroverInstallHelper/helper_service.h"
#include "packages/updrover/macos/UpdroverInstallHelper/install_helper_engine.h"
#include "packages/updrover/macos/UpdroverKit/helper_protocol_records.h"
#include "packages/updrover/macos/UpdroverKit/mac_bundle_info.h"
#include "packages/updrover/macos/UpdroverKit/mac_sealed_update_policy.h"
#include "platform/code_signing/sim/signature_record_code_signing.h"
#include "platform/process_info/real/proc_process_info.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <memory>
#include <unistd.h>

namespace {

using namespace qv;
using namespace qv::installhelper;

// The bundle around "<bundle>/Contents/Helpers/<this program>"; none elsewhere.
std::optional<QString> enclosingBundle(const QString &executable)
{
    const QFileInfo helpers(QFileInfo(executable).path());
    const QFileInfo contents(helpers.path());
    const QFileInfo bundle(contents.path());
    if (helpers.fileName() != u"Helpers" || contents.fileName() != u"Contents"
        || !bundle.fileName().endsWith(QStringLiteral(".app"), Qt::CaseInsensitive)) {
        return std::nullopt;
    }
    return bundle.filePath();
}

// The deployment's code-signing trust root; no anchors when it embeds none.
platform::CodeSigningTrustRoot deploymentTrustRoot()
{
    try {
        return platform::CodeSigningTrustRoot::fromDocument(
            deployment::readDeploymentFile(QStringLiteral("code_signing_trust.json")));
    } catch (const deployment::DeploymentError &) {
        return {};
    }
}

// The release keys sealed into this helper, once its signature holds under the
// deployment's trust root; none otherwise.
updroverkit::TrustedReleasePublicKeys sealedReleaseKeys(const QString &bundle)
{
    try {
        const platform::SignatureRecordCodeSigning codeSigning(deploymentTrustRoot(),
                                                               std::make_shared<platform::ProcProcessInfo>());
        return updroverkit::macTrustedReleasePublicKeys(bundle, codeSigning);
    } catch (const std::exception &) {
        return {};
    }
}

} // namespace

int main(int argc, char **argv)
{
    // A reader that went away must end an exchange, never the helper; and the helper
    // outlives the application that started it.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    const bool service = arguments == QStringList{QStringLiteral("--one-shot-service")};
    const bool recovery = arguments == QStringList{QStringLiteral("--one-shot-recovery")};
    const bool daemon = arguments.size() == 2 && arguments[0] == u"--daemon-service";
    if (!service && !recovery && !daemon) {
        return 2;
    }
    if (service) {
        ::setsid();
    }

    const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    QFile self(executable);
    if (executable.isEmpty() || !self.open(QIODevice::ReadOnly)) {
        return 2;
    }
    InstallHelperSettings settings;
    settings.endpointIdentitySHA256 = updroverkit::HelperSHA256::hex(self.readAll());
    self.close();

    const std::optional<QString> bundle = enclosingBundle(executable);
    const std::optional<QVariantMap> info = bundle ? updroverkit::macBundleInfoDictionary(*bundle) : std::nullopt;
    if (bundle && info) {
        settings.allowedTargetPath = *bundle;
        settings.applicationPackageID =
            updroverkit::macInfoString(*info, QStringLiteral("CFBundleIdentifier")).value_or(QString());
        settings.policyID = updroverkit::macInfoString(*info, QStringLiteral("UpdroverInstallPolicyID")).value_or(QString());
        settings.trustedReleasePublicKeys = sealedReleaseKeys(*bundle);
    } else {
        // Outside a bundle there is nothing this helper may replace.
        settings.allowedTargetPath = QFileInfo(executable).path();
    }

    QString stateDirectory = qEnvironmentVariable("UPDROVER_INSTALL_HELPER_STATE_DIR");
    if (stateDirectory.isEmpty()) {
        stateDirectory = defaultJournalDirectory();
    }
    try {
        InstallHelperEngine engine(settings, InstallJournal(stateDirectory));
        if (service) {
            return runOneShotService(engine, STDIN_FILENO, STDOUT_FILENO);
        }
        if (recovery) {
            return runOneShotRecovery(engine, STDIN_FILENO, STDOUT_FILENO);
        }
        const std::optional<QString> applicationName =
            info ? updroverkit::macInfoString(*info, QStringLiteral("CFBundleExecutable")) : std::nullopt;
        if (!bundle || !applicationName) {
            return 2;
        }
        return runDaemon(engine, arguments[1], *bundle + QStringLiteral("/Contents/MacOS/") + *applicationName,
                         settings.endpointIdentitySHA256);
    } catch (const JournalError &) {
        return 2;
    }
}

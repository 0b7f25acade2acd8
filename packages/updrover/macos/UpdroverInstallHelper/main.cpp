// UpdroverInstallHelper: the program that installs an update over the application
// bundle it lies in. The bundle carries it at "Contents/Helpers/UpdroverInstallHelper";
// it replaces only that bundle ("<Name>.app", two folders up).
//
// Started with exactly one of:
//   --one-shot-service            by the application, frames on standard input/output:
//                                 one install request, later its commit or cancellation
//   --one-shot-recovery           by the application, one status command
//   --daemon-service <service id> as the daemon, on the socket the service id names
//   --install-polkit-action       as root, by the administrator who installs the bundle
//                                 for every user (never through pkexec): gives polkit the
//                                 action that lets an administrator authorise this helper
//                                 as root's daemon, for this mode alone
//   --privileged-daemon-service <service id> <process id>
//                                 as root, started through pkexec once an administrator
//                                 authorised it for the application process named: on
//                                 root's socket for the bundle's own service (handed to
//                                 the user pkexec names), with root's journal in
//                                 "/var/lib/quorvane/install-helper", serving only that
//                                 process of that user and taking only that user's own
//                                 stages; ends after a minute without its requests once
//                                 its installs are done
//
// Run as root by pkexec (PKEXEC_UID set), the helper starts in no other mode: whoever may
// start it so chooses only the application process it serves.
//
// Environment (inherited from the application in the one-shot modes; pkexec passes none
// but its own PKEXEC_UID, the user who asked):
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
// folder, socket), 3 when no command came in time, 4 when the reply could not be written,
// 5 for a status question that only root's daemon can answer, 6 when a daemon gave up a
// request that outlived its bound.
//
// Settled transactions (complete, rolled back, or left to the user) are removed from the
// journal a month after they settled, at the next start of a helper on that journal.

#include "deployments/deployment.h"
#include "packages/updrover/macos/UpdroverInstallHelper/caller_exit.h"
#include "packages/updrover/macos/UpdroverInstallHelper/helper_service.h"
#include "packages/updrover/macos/UpdroverInstallHelper/install_helper_engine.h"
#include "packages/updrover/macos/UpdroverKit/helper_protocol_records.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_socket_path.h"
#include "packages/updrover/macos/UpdroverKit/mac_bundle_info.h"
#include "packages/updrover/macos/UpdroverKit/mac_privileged_helper.h"
#include "packages/updrover/macos/UpdroverKit/mac_sealed_update_policy.h"
#include "platform/code_signing/sim/signature_record_code_signing.h"
#include "platform/process_info/real/proc_process_info.h"
#include "platform/service_management/real/polkit_daemon_services.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <limits>
#include <sys/stat.h>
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

constexpr QStringView privilegedDaemonArgument = platform::PolkitDaemonServices::daemonModeArgument;

// How long a settled transaction stays answerable after it settled: the relaunched
// application asks at once, a recovery marker at the application's next start.
constexpr int settledTransactionKeepDays = 30;

// A process or user number written in plain decimal, above 0.
std::optional<qint64> positiveNumber(const QString &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok && value > 0 && text == QString::number(value) ? std::optional(value) : std::nullopt;
}

std::optional<pid_t> processNumber(const QString &text)
{
    const std::optional<qint64> value = positiveNumber(text);
    return value && *value <= std::numeric_limits<pid_t>::max() ? std::optional(pid_t(*value)) : std::nullopt;
}

// The user who asked pkexec to start this program, as pkexec itself records it; root
// never asks for itself through this route.
std::optional<uid_t> pkexecUser()
{
    const std::optional<qint64> value = positiveNumber(qEnvironmentVariable("PKEXEC_UID"));
    return value && *value < std::numeric_limits<uid_t>::max() ? std::optional(uid_t(*value)) : std::nullopt;
}

// The daemon definition of the bundle around this helper, when it names this helper.
std::optional<platform::DaemonDefinition> ownDaemonDefinition(const QString &executable)
{
    const std::optional<QString> bundle = enclosingBundle(executable);
    const std::optional<QVariantMap> info = bundle ? updroverkit::macBundleInfoDictionary(*bundle) : std::nullopt;
    const std::optional<QString> plistName =
        info ? updroverkit::macInfoString(*info, QStringLiteral("UpdroverInstallHelperLaunchDaemonPlistName"))
             : std::nullopt;
    const std::optional<platform::DaemonDefinition> definition =
        plistName ? platform::readDaemonDefinition(*bundle, *plistName) : std::nullopt;
    return definition && definition->program == executable ? definition : std::nullopt;
}

// Writes the bundle's polkit action (named by its daemon definition) into polkit's
// actions folder, whole or not at all. 0 when done, 2 otherwise.
int installPolkitAction()
{
    const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const std::optional<platform::DaemonDefinition> definition = ownDaemonDefinition(executable);
    if (::geteuid() != 0 || !definition) {
        std::fprintf(stderr, "Run as root, as the install helper of an application bundle.\n");
        return 2;
    }
    const platform::PolkitDaemonServices::Paths paths;
    QSaveFile action(paths.actions + u'/' + definition->label + QStringLiteral(".policy"));
    if (!action.open(QIODevice::WriteOnly)
        || action.write(platform::PolkitDaemonServices::actionDocument(definition->label, definition->program)) < 0
        || !action.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                  | QFileDevice::ReadOther)
        || !action.commit()) {
        std::fprintf(stderr, "Cannot write the polkit action.\n");
        return 2;
    }
    return 0;
}


// The program's arguments after its name, decoded as file names are.
QStringList rawArguments(int argc, char **argv)
{
    QStringList arguments;
    for (int index = 1; index < argc; ++index) {
        arguments.append(QFile::decodeName(argv[index]));
    }
    return arguments;
}

// Root's resource limits: those of the first process of this process namespace (init),
// which every root service starts under. Where they cannot be read: no bound on file
// size, processor time, data, address space and locked memory, an 8 MiB stack, no core
// file (root's memory holds the requester's secrets), and 1024/524288 open files.
rlimit rootLimit(int resource)
{
    rlimit limit{};
    if (::prlimit(1, static_cast<__rlimit_resource>(resource), nullptr, &limit) == 0) {
        return limit;
    }
    switch (resource) {
    case RLIMIT_STACK:
        return {8 << 20, RLIM_INFINITY};
    case RLIMIT_CORE:
        return {0, 0};
    case RLIMIT_NOFILE:
        return {1024, 524288};
    case RLIMIT_NPROC:
    case RLIMIT_SIGPENDING:
    case RLIMIT_MSGQUEUE:
    case RLIMIT_NICE:
    case RLIMIT_RTPRIO:
    case RLIMIT_RTTIME:
        // Per user or scheduling bounds: root's own stay as they are.
        ::getrlimit(static_cast<__rlimit_resource>(resource), &limit);
        return limit;
    default:
        return {RLIM_INFINITY, RLIM_INFINITY};
    }
}

// Root's daemon as pkexec started it runs in the requester's session, process group and
// terminal, under the requester's resource limits and with the requester's descriptors
// as its standard streams. It leaves all of that before any work: a session of its own
// (forking first when it leads the requester's process group, so that setsid may
// succeed), job-control signals ignored, root's resource limits (at least root's soft
// limits), and standard streams on /dev/null. Ends the process when it cannot.
void leaveRequesterSession()
{
    if (::getsid(0) != ::getpid() && ::setsid() < 0) {
        // A process group leader (pkexec run from a shell with job control): the copy
        // that leaves is a child; the leader ends at once, as pkexec would once the
        // daemon it ran went into the background.
        const pid_t child = ::fork();
        if (child < 0) {
            ::_exit(2);
        }
        if (child > 0) {
            ::_exit(0);
        }
        if (::setsid() < 0) {
            ::_exit(2);
        }
    }
    for (const int signal : {SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP}) {
        std::signal(signal, SIG_IGN);
    }
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        const auto which = static_cast<__rlimit_resource>(resource);
        const rlimit root = rootLimit(resource);
        if (::setrlimit(which, &root) == 0) {
            continue;
        }
        // Without the capability to raise a hard limit (a container's root may lack it),
        // the soft limit still goes up to the hard one; a hard limit the requester set
        // below root's own soft limit cannot be undone, and root does not work under it.
        rlimit current{};
        const auto below = [](rlim_t value, rlim_t bound) {
            return bound != RLIM_INFINITY && (value == RLIM_INFINITY || value > bound);
        };
        if (::getrlimit(which, &current) != 0 || below(root.rlim_cur, current.rlim_max)) {
            ::_exit(2);
        }
        const rlimit raised{root.rlim_cur, current.rlim_max};
        if (::setrlimit(which, &raised) != 0) {
            ::_exit(2);
        }
    }
    // Threads take their stack size from the limit the process started with: set anew.
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) == 0) {
        ::pthread_attr_setstacksize(&attributes, 8 << 20);
        ::pthread_setattr_default_np(&attributes);
        ::pthread_attr_destroy(&attributes);
    }
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        ::_exit(2);
    }
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        ::dup2(null, stream);
    }
    if (null > STDERR_FILENO) {
        ::close(null);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // The arguments as the kernel passed them, counted before Qt sees them: Qt takes
    // options of its own (a debugger, a platform) out of the list it gives back, and
    // none of them may reach a helper that root runs.
    const QStringList arguments = rawArguments(argc, argv);
    const bool service = arguments == QStringList{QStringLiteral("--one-shot-service")};
    const bool recovery = arguments == QStringList{QStringLiteral("--one-shot-recovery")};
    const bool daemon = arguments.size() == 2 && arguments[0] == u"--daemon-service";
    const bool privileged = arguments.size() == 3 && arguments[0] == privilegedDaemonArgument;
    const bool polkitAction = arguments == QStringList{QStringLiteral("--install-polkit-action")};
    // Root through pkexec, for a user who may have passed any arguments: the one mode that
    // serves that user's application process, or nothing at all.
    const bool startedByPkexec = ::geteuid() == 0 && std::getenv("PKEXEC_UID") != nullptr;
    if (startedByPkexec && !privileged) {
        std::fprintf(stderr, "Started through pkexec, the install helper serves as root's daemon only.\n");
        return 2;
    }
    if (!service && !recovery && !daemon && !privileged && !polkitAction) {
        return 2;
    }
    if (startedByPkexec) {
        // Before anything else: nothing of the requester's terminal, process group or
        // resource limits reaches root's work.
        leaveRequesterSession();
    }
    // A reader that went away must end an exchange, never the helper; and the helper
    // outlives the application that started it.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    QCoreApplication application(argc, argv);
    if (polkitAction) {
        return installPolkitAction();
    }
    std::optional<uid_t> requesterUser;
    std::optional<pid_t> requester;
    if (privileged) {
        requesterUser = pkexecUser();
        requester = processNumber(arguments[2]);
        // The bundle's own service only, for a running process of the user who asked.
        const std::optional<platform::DaemonDefinition> definition =
            ownDaemonDefinition(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
        struct stat process {};
        if (::geteuid() != 0 || !requesterUser || !requester || !definition || definition->label != arguments[1]
            || ::stat(QFile::encodeName(QStringLiteral("/proc/%1").arg(*requester)).constData(), &process) != 0
            || process.st_uid != *requesterUser) {
            return 2;
        }
        // What it installs is for every user of the machine to run, whatever mask the
        // requester had.
        ::umask(022);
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
        settings.stageOwner = requesterUser;
    } else {
        // Outside a bundle there is nothing this helper may replace.
        settings.allowedTargetPath = QFileInfo(executable).path();
    }

    QString stateDirectory = privileged ? updroverkit::privilegedJournalDirectory.toString()
                                        : qEnvironmentVariable("UPDROVER_INSTALL_HELPER_STATE_DIR");
    if (stateDirectory.isEmpty()) {
        stateDirectory = defaultJournalDirectory();
    }
    try {
        const InstallJournal journal(stateDirectory, privileged);
        journal.pruneSettled(QDateTime::currentDateTimeUtc().addDays(-settledTransactionKeepDays));
        InstallHelperEngine engine(settings, journal);
        if (service) {
            return runOneShotService(engine, STDIN_FILENO, STDOUT_FILENO);
        }
        if (recovery) {
            // A bundle in a folder this user cannot write is installed by root's daemon,
            // whose journal this user's helper cannot read: only the outcome root leaves
            // readable once it finished a transaction.
            const bool rootInstalls = bundle && ::access(QFile::encodeName(QFileInfo(*bundle).path()).constData(), W_OK) != 0;
            const QString target = bundle.value_or(QString());
            return runOneShotRecovery(engine, STDIN_FILENO, STDOUT_FILENO, {}, [rootInstalls, target](const QString &transaction) {
                RootTransaction root;
                root.journaled = rootInstalls && updroverkit::rootJournalNamesTransaction(transaction);
                if (!root.journaled) {
                    return root;
                }
                // Root may still be reading, exchanging and checking the bundle when the
                // relaunched application asks: its outcome is waited for while root still
                // holds the transaction.
                const std::optional<updroverkit::RootTransactionOutcome> outcome =
                    updroverkit::awaitRootSettledTransaction(target, transaction);
                if (outcome) {
                    TransactionRecord record;
                    record.transactionID = transaction;
                    record.state = outcome->state;
                    record.verifiedOutcome = outcome->verifiedOutcome;
                    record.journalSHA256 = outcome->journalSHA256;
                    root.finished = record;
                }
                return root;
            });
        }
        const std::optional<QString> applicationName =
            info ? updroverkit::macInfoString(*info, QStringLiteral("CFBundleExecutable")) : std::nullopt;
        if (!bundle || !applicationName) {
            return 2;
        }
        const QString application = *bundle + QStringLiteral("/Contents/MacOS/") + *applicationName;
        if (privileged) {
            const std::optional<QString> socket = updroverkit::wire::privilegedHelperSocketPath(arguments[1], *requesterUser);
            const QString requesterStart = processStartIdentity(*requester);
            if (!socket || requesterStart.isEmpty()) {
                return 2;
            }
            ServiceTimeouts timeouts;
            timeouts.daemonIdleMilliseconds = 60'000;
            // Past the stage's own read bound, so that a slow stage is refused and cleaned
            // up by its request; a read that never returns ends the daemon.
            timeouts.daemonRequestWorkMilliseconds = settings.stageReadMilliseconds + 60'000;
            const int status =
                runDaemon(engine,
                          DaemonEndpoint{*socket, true, DaemonPeers{*requesterUser, application, requester, requesterStart}},
                          settings.endpointIdentitySHA256, timeouts);
            if (status == daemonAbandonedWork) {
                // The request's thread may be stuck in the kernel; ending the process ends it,
                // frees its transaction and leaves its journal to recovery.
                std::fflush(nullptr);
                ::_exit(status);
            }
            return status;
        }
        return runDaemon(engine, arguments[1], application, settings.endpointIdentitySHA256);
    } catch (const JournalError &) {
        return 2;
    }
}

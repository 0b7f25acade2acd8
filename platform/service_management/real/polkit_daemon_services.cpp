#include "platform/service_management/real/polkit_daemon_services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::platform {

namespace {

// pkexec's exit status when the administrator dismissed the dialog, and when the
// authorisation was refused or nobody could be asked.
constexpr int dismissedStatus = 126;
constexpr int notAuthorisedStatus = 127;

QByteArray escapedXml(const QString &text) { return text.toHtmlEscaped().toUtf8(); }

// What a pkexec child ended with, learnt by a thread of its own that reaps it: the child
// (root's daemon once authorised) may end long after the registration returned.
struct ChildEnd {
    std::mutex lock;
    std::condition_variable ended;
    std::optional<int> status;
};

// Starts pkexec for the daemon as this process's child, in a session of its own and
// with nothing to read: pkexec then asks through the desktop's polkit agent only, never
// on a terminal. Gives its process identifier, or -1.
pid_t startPkexec(const QString &pkexec, const QStringList &arguments)
{
    std::vector<std::string> texts{QFile::encodeName(pkexec).toStdString()};
    for (const QString &argument : arguments) {
        texts.push_back(QFile::encodeName(argument).toStdString());
    }
    std::vector<char *> argv;
    for (std::string &text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    const int nullDevice = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullDevice < 0) {
        return -1;
    }
    // Nothing of this process's environment goes to root's daemon.
    char *const environment[] = {nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(nullDevice, STDIN_FILENO);
        ::dup2(nullDevice, STDOUT_FILENO);
        ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(argv[0], argv.data(), environment);
        ::_exit(notAuthorisedStatus);
    }
    ::close(nullDevice);
    return child;
}

} // namespace

PolkitDaemonServices::PolkitDaemonServices(QString bundlePath, std::function<bool(const QString &label)> answers,
                                           std::chrono::milliseconds authorisationTimeout, Paths paths)
    : _bundlePath(QDir::cleanPath(std::move(bundlePath))), _answers(std::move(answers)),
      _authorisationTimeout(authorisationTimeout), _paths(std::move(paths))
{
}

QByteArray PolkitDaemonServices::actionDocument(const QString &label, const QString &program)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
           "<policyconfig>\n"
           "  <action id=\""
        + escapedXml(label)
        + "\">\n"
          "    <description>Install an update of quorvane</description>\n"
          "    <message>Authentication is required to install an update of quorvane for every user of this "
          "computer</message>\n"
          "    <defaults>\n"
          "      <allow_any>auth_admin_keep</allow_any>\n"
          "      <allow_inactive>auth_admin_keep</allow_inactive>\n"
          "      <allow_active>auth_admin_keep</allow_active>\n"
          "    </defaults>\n"
          "    <annotate key=\"org.freedesktop.policykit.exec.path\">"
        + escapedXml(program)
        + "</annotate>\n"
          "    <annotate key=\"org.freedesktop.policykit.exec.argv1\">"
        + escapedXml(daemonModeArgument.toString())
        + "</annotate>\n"
          "  </action>\n"
          "</policyconfig>\n";
}

std::optional<PolkitDaemonServices::Daemon> PolkitDaemonServices::installedDaemon(const QString &plistName) const
{
    const std::optional<DaemonDefinition> definition = readDaemonDefinition(_bundlePath, plistName);
    if (!definition || !isPlainFileName(definition->label + QStringLiteral(".policy"))
        || !QFileInfo(_paths.pkexec).isExecutable()) {
        return std::nullopt;
    }
    // The action must be exactly ours for this bundle's program: another program, or
    // defaults an administrator loosened or tightened, are not the route this bundle
    // was installed with.
    QFile action(_paths.actions + u'/' + definition->label + QStringLiteral(".policy"));
    if (!action.open(QIODevice::ReadOnly) || action.size() > 64 * 1024
        || action.readAll() != actionDocument(definition->label, definition->program)) {
        return std::nullopt;
    }
    return Daemon{definition->label, definition->program};
}

DaemonServiceStatus PolkitDaemonServices::status(const QString &plistName) const
{
    const std::optional<Daemon> daemon = installedDaemon(plistName);
    if (!daemon) {
        return DaemonServiceStatus::notFound;
    }
    if (_answers && _answers(daemon->label)) {
        return DaemonServiceStatus::enabled;
    }
    return _refused ? DaemonServiceStatus::requiresApproval : DaemonServiceStatus::notRegistered;
}

void PolkitDaemonServices::registerDaemon(const QString &plistName)
{
    const std::optional<Daemon> daemon = installedDaemon(plistName);
    if (!daemon) {
        throw DaemonServiceError(DaemonServiceError::notFound,
                                 QStringLiteral("no polkit action of this bundle's for %1").arg(plistName));
    }
    _refused = false;
    const pid_t child = startPkexec(_paths.pkexec, {QStringLiteral("--disable-internal-agent"), daemon->program,
                                                    daemonModeArgument.toString(), daemon->label,
                                                    QString::number(::getpid())});
    if (child < 1) {
        throw DaemonServiceError(DaemonServiceError::operationFailed, QStringLiteral("pkexec could not be started"));
    }
    auto end = std::make_shared<ChildEnd>();
    std::thread([child, end] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        const std::lock_guard guard(end->lock);
        end->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        end->ended.notify_all();
    }).detach();

    // The daemon answers once authorised; pkexec ends at once when refused.
    const auto deadline = std::chrono::steady_clock::now() + _authorisationTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::optional<int> ended;
        {
            std::unique_lock guard(end->lock);
            end->ended.wait_for(guard, std::chrono::milliseconds(100), [&] { return end->status.has_value(); });
            ended = end->status;
        }
        if (ended) {
            if (*ended == dismissedStatus || *ended == notAuthorisedStatus) {
                _refused = true;
                throw DaemonServiceError(DaemonServiceError::launchDeniedByUser,
                                         QStringLiteral("pkexec ended with %1: not authorised").arg(*ended));
            }
            throw DaemonServiceError(DaemonServiceError::operationFailed,
                                     QStringLiteral("pkexec ended with %1 before the daemon answered").arg(*ended));
        }
        if (_answers && _answers(daemon->label)) {
            return;
        }
    }
    // Still waiting for an administrator: pkexec runs as this user until authorised, so
    // it can be stopped; a daemon that started meanwhile ends by itself when idle.
    ::kill(child, SIGTERM);
    throw DaemonServiceError(DaemonServiceError::operationFailed,
                             QStringLiteral("no answer from the daemon within %1 s of pkexec's start")
                                 .arg(double(_authorisationTimeout.count()) / 1000.0));
}

void PolkitDaemonServices::unregisterDaemon(const QString &plistName,
                                            std::function<void(std::optional<DaemonServiceError>)> completion)
{
    if (!installedDaemon(plistName)) {
        completion(DaemonServiceError(DaemonServiceError::notFound));
        return;
    }
    completion(std::nullopt);
}

bool PolkitDaemonServices::canAuthorise(const QString &plistName) const
{
    const std::optional<Daemon> daemon = installedDaemon(plistName);
    if (!daemon || !QFileInfo(_paths.pkcheck).isExecutable()) {
        return false;
    }
    // Without "--allow-user-interaction" pkcheck asks nobody: 0 is yes, 2 is a question
    // an administrator could answer; 1 is no, and anything else an error.
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(_paths.pkcheck, {QStringLiteral("--action-id"), daemon->label, QStringLiteral("--process"),
                                 QString::number(::getpid())});
    if (!check.waitForFinished(10'000)) {
        check.kill();
        check.waitForFinished(1000);
        return false;
    }
    return check.exitStatus() == QProcess::NormalExit && (check.exitCode() == 0 || check.exitCode() == 2);
}

} // namespace qv::platform

/*
 * Runs a bundle's daemons as plain detached processes and keeps one JSON record per daemon in the
 * registry folder. Registering reads the bundle's definition, starts the program and stores its
 * process number with its kernel start time; the status and the later stop are worked out from
 * that record, so they also hold for another object using the same folder. With approval required,
 * the record is written without a process and the registration is refused. The start time guards
 * the stop, because process numbers are reused.
 */
#include "platform/service_management/sim/simulated_daemon_services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace qv::platform {

namespace {

// Starts the program in a session of its own, not as our child: it outlives the
// registration call like a daemon launchd runs. Gives its process identifier.
pid_t startDetached(const QString &program, const QStringList &arguments)
{
    // The path, the texts and the pointer array are all built before the fork: the child of a
    // threaded process may inherit a locked allocator, so it must not allocate.
    const std::string path = QFile::encodeName(program).toStdString();
    std::vector<std::string> texts{path};
    for (const QString &argument : arguments) {
        texts.push_back(argument.toStdString());
    }
    // The pointers refer into `texts`, which must not grow from here on: a reallocation would move
    // the strings and leave them dangling.
    std::vector<char *> argv;
    for (std::string &text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    // Carries the daemon's number from the middle process back to the caller. Both ends close on
    // exec, so the daemon's program does not inherit them.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return -1;
    }
    const int nullDevice = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Two forks: the middle process opens the new session, starts the daemon and exits at once.
    // The daemon is then adopted by another process, so the caller never has to reap it.
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        const pid_t daemon = ::fork();
        if (daemon == 0) {
            // Blocked and ignored signals survive an exec. Without this reset the daemon could
            // inherit a blocked or ignored SIGTERM, and unregistering would not end it.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction defaults {};
            defaults.sa_handler = SIG_DFL;
            for (int sig = 1; sig < NSIG; ++sig) {
                ::sigaction(sig, &defaults, nullptr);
            }
            ::dup2(nullDevice, STDIN_FILENO);
            ::dup2(nullDevice, STDOUT_FILENO);
            ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(path.c_str(), argv.data(), environ);
            ::_exit(127);
        }
        // When the second fork fails this sends -1, which the caller of `startDetached` takes as a
        // failure like any other number below 1.
        [[maybe_unused]] const ssize_t written = ::write(report[1], &daemon, sizeof daemon);
        ::_exit(0);
    }
    ::close(report[1]);
    if (nullDevice >= 0) {
        ::close(nullDevice);
    }
    pid_t daemon = -1;
    if (middle > 0) {
        int status = 0;
        // Reaps the middle process, which would otherwise remain as a zombie; a signal arriving
        // meanwhile only restarts the wait.
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        if (::read(report[0], &daemon, sizeof daemon) != ssize_t(sizeof daemon)) {
            daemon = -1;
        }
    }
    ::close(report[0]);
    return daemon;
}

// The start time the kernel records for a process (clock ticks since boot), which
// together with its number names one process; 0 when there is no such process.
qint64 processStartTicks(pid_t process)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(process));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray text = stat.readAll();
    // The program name stands in parentheses and may itself hold spaces or ')', so the split
    // starts after the last one. In "12 (a) b) S 1 ..." the list begins with "S", field 3, which
    // puts field 22 at index 22 - 3 = 19.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Field 22 of the record; the list starts at field 3.
    return fields.size() > 19 ? fields[19].toLongLong() : 0;
}

} // namespace

SimulatedDaemonServices::SimulatedDaemonServices(QString bundlePath, QString registryDirectory, bool approvalRequired)
    : _bundlePath(QDir::cleanPath(std::move(bundlePath))), _registryDirectory(std::move(registryDirectory)),
      _approvalRequired(approvalRequired)
{
}

QString SimulatedDaemonServices::recordPath(const QString &plistName) const
{
    return _registryDirectory + u'/' + plistName + QStringLiteral(".json");
}

DaemonServiceStatus SimulatedDaemonServices::status(const QString &plistName) const
{
    if (!readDaemonDefinition(_bundlePath, plistName)) {
        return DaemonServiceStatus::notFound;
    }
    QFile record(recordPath(plistName));
    if (!record.open(QIODevice::ReadOnly)) {
        return DaemonServiceStatus::notRegistered;
    }
    const QJsonObject entry = QJsonDocument::fromJson(record.readAll()).object();
    // The stored flag alone decides. A record that is not valid JSON yields an empty object, hence
    // `requiresApproval`.
    return entry.value(u"approved").toBool() ? DaemonServiceStatus::enabled : DaemonServiceStatus::requiresApproval;
}

void SimulatedDaemonServices::registerDaemon(const QString &plistName)
{
    const std::optional<DaemonDefinition> definition = readDaemonDefinition(_bundlePath, plistName);
    if (!definition) {
        throw DaemonServiceError(DaemonServiceError::notFound);
    }
    const QString &label = definition->label;
    if (!QDir().mkpath(_registryDirectory)) {
        throw DaemonServiceError(DaemonServiceError::operationFailed);
    }
    QJsonObject entry{{"label", label}, {"program", definition->program}, {"approved", !_approvalRequired}};
    if (!_approvalRequired) {
        const pid_t daemon = startDetached(definition->program, {daemonModeArgument.toString(), label});
        if (daemon < 1) {
            throw DaemonServiceError(DaemonServiceError::operationFailed);
        }
        entry.insert(u"pid", qint64(daemon));
        entry.insert(u"startTicks", processStartTicks(daemon));
    }
    // Written aside and renamed into place by `commit`, so `status` never reads half a record.
    QSaveFile record(recordPath(plistName));
    if (!record.open(QIODevice::WriteOnly) || record.write(QJsonDocument(entry).toJson()) < 0 || !record.commit()) {
        throw DaemonServiceError(DaemonServiceError::operationFailed);
    }
    // Refused only after the record is stored, so that `status` answers `requiresApproval` from
    // now on.
    if (_approvalRequired) {
        throw DaemonServiceError(DaemonServiceError::launchDeniedByUser);
    }
}

void SimulatedDaemonServices::unregisterDaemon(const QString &plistName,
                                               std::function<void(std::optional<DaemonServiceError>)> completion)
{
    QFile record(recordPath(plistName));
    // The name becomes part of a path that is read and then removed, and no definition is looked
    // up here, so a name that could lead out of the registry folder is turned away first.
    if (!isPlainFileName(plistName) || !record.open(QIODevice::ReadOnly)) {
        completion(DaemonServiceError(DaemonServiceError::notFound));
        return;
    }
    const QJsonObject entry = QJsonDocument::fromJson(record.readAll()).object();
    record.close();
    // A registration still awaiting approval has no "pid"; it reads as 0 and nothing is signalled.
    const auto daemon = pid_t(entry.value(u"pid").toInteger());
    // Only the process that was started then is stopped: its number may have been given
    // to another process since.
    if (daemon > 0 && processStartTicks(daemon) == entry.value(u"startTicks").toInteger()) {
        ::kill(daemon, SIGTERM);
    }
    QFile::remove(recordPath(plistName));
    // Called before this method returns, without waiting for the signalled process to end.
    completion(std::nullopt);
}

} // namespace qv::platform

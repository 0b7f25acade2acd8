#include "platform/restart/mac_application_restarter.h"
#include "platform/restart/restart_steps.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

extern char **environ;

namespace qv::platform {

namespace {

using Code = MacApplicationRestartError::Code;
using SteadyClock = std::chrono::steady_clock;

void closeDescriptor(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool isCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

void killAndReap(pid_t child)
{
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// A pipe whose ends are close-on-exec and above the standard descriptors, so that
// handing them to the copy never lands on its input, output or error.
bool makeHandOffPipe(int ends[2])
{
    ends[0] = ends[1] = -1;
    int created[2];
    if (::pipe(created) != 0) {
        return false;
    }
    ends[0] = created[0];
    ends[1] = created[1];
    auto fail = [&] {
        closeDescriptor(ends[0]);
        closeDescriptor(ends[1]);
        return false;
    };
    for (int i = 0; i < 2; ++i) {
        if (::fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0 || !isCloseOnExec(ends[i])) {
            return fail();
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (ends[i] <= STDERR_FILENO) {
            const int moved = ::fcntl(ends[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (moved < 0) {
                return fail();
            }
            ::close(ends[i]);
            ends[i] = moved;
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (!isCloseOnExec(ends[i])) {
            return fail();
        }
    }
    return true;
}

enum class SpawnResult {
    Started,
    IsolationUnavailable,
    CreationFailed,
};

// Starts `path` with `arguments` and `environment`, letting exactly `inherited`
// through under their own numbers; input, output and error read and write
// /dev/null, the signal mask and dispositions start clean.
SpawnResult spawnIsolated(pid_t &child, const std::string &path, const std::vector<std::string> &arguments,
                          const std::vector<std::string> &environment, const std::vector<int> &inherited)
{
    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<char *> argv;
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &entry : environment) {
        envp.push_back(const_cast<char *>(entry.c_str()));
    }
    envp.push_back(nullptr);

    int nullDevice = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullDevice < 0) {
        return SpawnResult::IsolationUnavailable;
    }
    // Carries the exec error back; closes by itself when exec succeeds.
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        ::close(nullDevice);
        return SpawnResult::IsolationUnavailable;
    }
    struct rlimit limit {};
    const int maxDescriptor = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX))
        : 65536;

    const pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            ::sigaction(sig, &defaults, nullptr);
        }
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
            if (nullDevice == fd) {
                ::fcntl(fd, F_SETFD, 0);
            } else {
                ::dup2(nullDevice, fd);
            }
        }
        // Every other descriptor closes at exec, except the two handed over.
        if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = STDERR_FILENO + 1; fd < maxDescriptor; ++fd) {
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        for (const int fd : inherited) {
            ::fcntl(fd, F_SETFD, 0);
        }
        ::execve(path.c_str(), argv.data(), envp.data());
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(errorPipe[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(nullDevice);
    ::close(errorPipe[1]);
    if (pid < 1) {
        ::close(errorPipe[0]);
        return SpawnResult::CreationFailed;
    }
    int execError = 0;
    ssize_t got = 0;
    do {
        got = ::read(errorPipe[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    if (got != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return SpawnResult::CreationFailed;
    }
    child = pid;
    return SpawnResult::Started;
}

bool processHasExited(pid_t child)
{
    if (::kill(child, 0) != 0 && errno == ESRCH) {
        return true;
    }
    // A copy that already died is a zombie until reaped: look without reaping.
    siginfo_t info {};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

// The identity of the file the copy runs, once the system reports it.
std::optional<MacExecutableVnodeIdentity> waitForExecutableIdentity(pid_t child, std::chrono::milliseconds limit)
{
    const auto deadline = SteadyClock::now() + limit;
    const std::string link = "/proc/" + std::to_string(child) + "/exe";
    while (true) {
        char buffer[4096];
        const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
        if (length > 0 && static_cast<size_t>(length) < sizeof buffer) {
            std::string path(buffer, static_cast<size_t>(length));
            path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
            if (auto identity = MacExecutableVnodeIdentity::pathIdentity(path)) {
                return identity;
            }
        }
        if (processHasExited(child) || SteadyClock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool startsWith(const char *entry, const char *prefix)
{
    return std::strncmp(entry, prefix, std::strlen(prefix)) == 0;
}

// The copy shared by the reservation's two handlers.
class DarwinMacApplicationRestartProcess {
public:
    DarwinMacApplicationRestartProcess(pid_t child, int lifetimeDescriptor)
        : _child(child)
        , _lifetimeDescriptor(lifetimeDescriptor)
    {
    }

    // The write end now stays open for as long as this process lives: the copy
    // reads end-of-file on it exactly when this process has ended.
    void commit()
    {
        std::lock_guard guard(_lock);
        _lifetimeDescriptor = -1;
    }

    void cancel()
    {
        int descriptor = -1;
        {
            std::lock_guard guard(_lock);
            descriptor = std::exchange(_lifetimeDescriptor, -1);
        }
        if (descriptor < 0) {
            return;
        }
        killAndReap(_child);
        ::close(descriptor);
    }

private:
    std::mutex _lock;
    pid_t _child;
    int _lifetimeDescriptor;
};

} // namespace

std::vector<std::string> DarwinMacApplicationRestartScheduler::childEnvironment(int lifetimeDescriptor,
                                                                                int readinessDescriptor,
                                                                                bool reexecAfterReplacement)
{
    std::vector<std::string> environment;
    for (char **entry = environ; entry && *entry; ++entry) {
        if (startsWith(*entry, "UPDROVER_RESTART_LIFETIME_FD=") || startsWith(*entry, "UPDROVER_RESTART_READY_FD=")
            || startsWith(*entry, "UPDROVER_RESTARTED=") || startsWith(*entry, "UPDROVER_RESTART_REEXEC=")) {
            continue;
        }
        environment.emplace_back(*entry);
    }
    environment.push_back(std::string(kRestartLifetimeVariable) + "=" + std::to_string(lifetimeDescriptor));
    environment.push_back(std::string(kRestartReadyVariable) + "=" + std::to_string(readinessDescriptor));
    environment.push_back(std::string(kRestartedVariable) + "=1");
    if (reexecAfterReplacement) {
        environment.push_back(std::string(kRestartReexecVariable) + "=1");
    }
    return environment;
}

std::shared_ptr<MacApplicationRestartReservation>
DarwinMacApplicationRestartScheduler::schedule(const QUrl &executableURL, bool reexecAfterReplacement, RestartLimits limits)
{
    const std::optional<MacExecutableVnodeIdentity> own = MacExecutableVnodeIdentity::running();
    if (!own) {
        throw MacApplicationRestartError(Code::executableIdentityMismatch);
    }
    const std::string path = executableURL.isLocalFile() ? executableURL.toLocalFile().toStdString() : std::string();
    if (path.empty() || path.front() != '/' || ::access(path.c_str(), X_OK) != 0) {
        throw MacApplicationRestartError(Code::executableUnavailable);
    }

    int lifetime[2];
    if (!makeHandOffPipe(lifetime)) {
        throw MacApplicationRestartError(Code::lifetimeBarrierUnavailable);
    }
    int readiness[2];
    if (!makeHandOffPipe(readiness)) {
        closeDescriptor(lifetime[0]);
        closeDescriptor(lifetime[1]);
        throw MacApplicationRestartError(Code::readinessProofUnavailable);
    }
    auto closeAll = [&] {
        for (int *fd : {&lifetime[0], &lifetime[1], &readiness[0], &readiness[1]}) {
            closeDescriptor(*fd);
        }
    };

    const std::vector<std::string> environment = childEnvironment(lifetime[0], readiness[1], reexecAfterReplacement);
    pid_t child = 0;
    switch (spawnIsolated(child, path, {path}, environment, {lifetime[0], readiness[1]})) {
    case SpawnResult::Started:
        break;
    case SpawnResult::IsolationUnavailable:
        closeAll();
        throw MacApplicationRestartError(Code::descriptorIsolationUnavailable);
    case SpawnResult::CreationFailed:
        closeAll();
        throw MacApplicationRestartError(Code::processCreationFailed);
    }

    if (waitForExecutableIdentity(child, limits.identityWait) != own) {
        killAndReap(child);
        closeAll();
        throw MacApplicationRestartError(Code::executableIdentityMismatch);
    }
    // The copy holds its own ends now.
    closeDescriptor(lifetime[0]);
    closeDescriptor(readiness[1]);

    auto failWaiting = [&](Code code) {
        killAndReap(child);
        closeAll();
        throw MacApplicationRestartError(code);
    };
    while (true) {
        struct pollfd ready {readiness[0], POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(limits.readinessWait.count()));
        if (polled > 0) {
            break;
        }
        if (polled == 0) {
            failWaiting(Code::readinessTimedOut);
        }
        if (errno != EINTR) {
            failWaiting(Code::readinessProofInvalid);
        }
    }
    unsigned char proof = 0;
    ssize_t got = 0;
    do {
        got = ::read(readiness[0], &proof, 1);
    } while (got < 0 && errno == EINTR);
    closeDescriptor(readiness[0]);
    if (got != 1 || proof != 0x01) {
        failWaiting(Code::readinessProofInvalid);
    }

    auto process = std::make_shared<DarwinMacApplicationRestartProcess>(child, lifetime[1]);
    return std::make_shared<MacApplicationRestartReservation>([process] { process->commit(); },
                                                              [process] { process->cancel(); });
}

} // namespace qv::platform

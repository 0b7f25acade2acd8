#include "platform/restart/mac_application_restarter.h"
#include "platform/restart/restart_steps.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char **environ;

namespace qv::platform {

namespace {

using Code = MacApplicationRestartError::Code;

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::optional<std::string> environmentValue(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The path this process was started from. Once an install has given the path to
// the new version, the system marks the old file as deleted; the path stays the same.
std::optional<std::string> currentExecutablePath()
{
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) {
        return std::nullopt;
    }
    std::string path(buffer, static_cast<size_t>(length));
    struct stat status {};
    if (path.ends_with(kDeletedSuffix) && ::lstat(path.c_str(), &status) != 0) {
        path.resize(path.size() - kDeletedSuffix.size());
    }
    return path;
}

std::vector<std::string> ownArguments()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < all.size()) {
        const size_t end = all.find('\0', start);
        arguments.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return arguments;
}

bool isPipeOpenedFor(int fd, int accessMode)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == accessMode;
}

// Replaces this process with the new version. When no new version came (the install was
// rolled back, or its helper ended before the exchange) this process is the installed
// version and goes on starting, so the user keeps a running application that tells what
// happened to the update. False only when the replacement could not be started.
bool reexecCurrentExecutableIfRequested(const std::optional<std::string> &executablePath)
{
    const char *requested = std::getenv(kRestartReexecVariable);
    if (!requested || std::strcmp(requested, "1") != 0) {
        return true;
    }
    if (!executablePath || executablePath->empty()) {
        ::unsetenv(kRestartReexecVariable);
        return false;
    }
    const bool replaced = waitForReplacement(*executablePath);
    ::unsetenv(kRestartReexecVariable);
    if (!replaced) {
        return true;
    }
    const ReexecPlan plan = reexecPlan(*executablePath, ownArguments());
    std::vector<char *> argv;
    for (const std::string &argument : plan.arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execve(plan.program.c_str(), argv.data(), environ);
    return false;
}

} // namespace

MacApplicationRestartError::MacApplicationRestartError(Code code)
    : Error(message(code))
    , _code(code)
{
}

const char *MacApplicationRestartError::message(Code code)
{
    switch (code) {
    case Code::executableUnavailable: return "The running macOS executable is unavailable.";
    case Code::executableIdentityMismatch: return "The macOS restart executable identity changed.";
    case Code::lifetimeBarrierUnavailable: return "The macOS restart lifetime barrier is unavailable.";
    case Code::readinessProofUnavailable: return "The macOS restart readiness proof is unavailable.";
    case Code::descriptorIsolationUnavailable: return "The macOS restart descriptor isolation is unavailable.";
    case Code::processCreationFailed: return "The macOS restart process could not be created.";
    case Code::readinessTimedOut: return "The macOS restart process did not become ready.";
    case Code::readinessProofInvalid: return "The macOS restart readiness proof was invalid.";
    }
    return "The macOS restart failed.";
}

MacApplicationRestartReservation::MacApplicationRestartReservation(std::function<void()> commitHandler,
                                                                   std::function<void()> cancelHandler)
    : _commitHandler(std::move(commitHandler))
    , _cancelHandler(std::move(cancelHandler))
{
}

MacApplicationRestartReservation::~MacApplicationRestartReservation()
{
    cancel();
}

void MacApplicationRestartReservation::commit()
{
    std::function<void()> handler;
    {
        std::lock_guard guard(_lock);
        handler = std::exchange(_commitHandler, nullptr);
        _cancelHandler = nullptr;
    }
    if (handler) {
        handler();
    }
}

void MacApplicationRestartReservation::cancel()
{
    std::function<void()> handler;
    {
        std::lock_guard guard(_lock);
        handler = std::exchange(_cancelHandler, nullptr);
        _commitHandler = nullptr;
    }
    if (handler) {
        handler();
    }
}

MacApplicationRestarter::MacApplicationRestarter()
    : MacApplicationRestarter(&MacApplicationRestarter::mainExecutableURL, [](const QUrl &url) {
        DarwinMacApplicationRestartScheduler::schedule(url, false)->commit();
    })
{
}

MacApplicationRestarter::MacApplicationRestarter(ExecutableSource currentExecutableURL, Schedule schedule)
    : _currentExecutableURL(std::move(currentExecutableURL))
    , _schedule(std::move(schedule))
{
}

QUrl MacApplicationRestarter::checkedExecutableURL() const
{
    const std::optional<QUrl> url = _currentExecutableURL ? _currentExecutableURL() : std::nullopt;
    if (!url || !url->isLocalFile() || url->toLocalFile().isEmpty()) {
        throw MacApplicationRestartError(Code::executableUnavailable);
    }
    return *url;
}

void MacApplicationRestarter::scheduleCurrentApplicationRestart() const
{
    _schedule(checkedExecutableURL());
}

std::shared_ptr<MacApplicationRestartReservation> MacApplicationRestarter::prepareCurrentApplicationRestart() const
{
    return DarwinMacApplicationRestartScheduler::schedule(checkedExecutableURL(), true);
}

std::optional<QUrl> MacApplicationRestarter::mainExecutableURL()
{
    const std::optional<std::string> path = currentExecutablePath();
    if (!path) {
        return std::nullopt;
    }
    return QUrl::fromLocalFile(QString::fromStdString(*path));
}

bool MacApplicationRestarter::awaitRestartParentExitIfRequested()
{
    const std::optional<std::string> lifetimeText = environmentValue(kRestartLifetimeVariable);
    const std::optional<std::string> readyText = environmentValue(kRestartReadyVariable);
    if (!lifetimeText && !readyText) {
        return true;
    }
    // Gone from the environment at once, so a later call is a normal start.
    ::unsetenv(kRestartLifetimeVariable);
    ::unsetenv(kRestartReadyVariable);
    if (!lifetimeText || !readyText) {
        return false;
    }
    const std::optional<int> lifetime = strictDescriptor(lifetimeText->c_str());
    const std::optional<int> ready = strictDescriptor(readyText->c_str());
    if (!lifetime || !ready || *lifetime == *ready) {
        return false;
    }
    if (!isPipeOpenedFor(*lifetime, O_RDONLY) || !isPipeOpenedFor(*ready, O_WRONLY)) {
        return false;
    }
    // Read now: once the old process is gone, an install may give the path to the new version.
    const std::optional<std::string> executablePath = currentExecutablePath();

    // A parent that is already gone makes the write fail rather than end this process.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    const unsigned char proof = 0x01;
    ssize_t written = 0;
    do {
        written = ::write(*ready, &proof, 1);
    } while (written < 0 && errno == EINTR);
    ::sigaction(SIGPIPE, &previous, nullptr);
    if (written < 0) {
        ::close(*ready);
        ::close(*lifetime);
        return false;
    }
    ::close(*ready);
    if (written != 1) {
        ::close(*lifetime);
        return false;
    }

    // End-of-file means the old process has ended; a byte means it withdrew the restart.
    unsigned char withdrawn = 0;
    ssize_t got = 0;
    do {
        got = ::read(*lifetime, &withdrawn, 1);
    } while (got < 0 && errno == EINTR);
    ::close(*lifetime);
    if (got != 0) {
        ::unsetenv(kRestartedVariable);
        return false;
    }
    ::setenv(kRestartedVariable, "1", 1);
    if (reexecCurrentExecutableIfRequested(executablePath)) {
        return true;
    }
    ::unsetenv(kRestartedVariable);
    return false;
}

std::optional<int> strictDescriptor(const char *text)
{
    if (!text || !*text) {
        return std::nullopt;
    }
    long long value = 0;
    for (const char *c = text; *c; ++c) {
        if (*c < '0' || *c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (*c - '0');
        if (value > INT32_MAX) {
            return std::nullopt;
        }
    }
    if (value <= STDERR_FILENO) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

bool waitForReplacement(const std::string &executablePath, std::chrono::milliseconds limit)
{
    const std::optional<MacExecutableVnodeIdentity> running = MacExecutableVnodeIdentity::running();
    if (!running) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const std::optional<MacExecutableVnodeIdentity> onDisk = MacExecutableVnodeIdentity::pathIdentity(executablePath);
        if (onDisk && *onDisk != *running) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<std::string> enclosingApplicationBundlePath(const std::string &executablePath)
{
    const std::filesystem::path path = std::filesystem::path(executablePath).lexically_normal();
    const std::filesystem::path macOS = path.parent_path();
    const std::filesystem::path contents = macOS.parent_path();
    const std::filesystem::path bundle = contents.parent_path();
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents") {
        return std::nullopt;
    }
    if (bundle.extension() != ".app" || bundle.stem().empty()) {
        return std::nullopt;
    }
    return bundle.string();
}

ReexecPlan reexecPlan(const std::string &executablePath, const std::vector<std::string> &ownArguments)
{
    if (enclosingApplicationBundlePath(executablePath)) {
        return {executablePath, {executablePath}};
    }
    if (ownArguments.empty()) {
        return {executablePath, {executablePath}};
    }
    return {executablePath, ownArguments};
}

} // namespace qv::platform

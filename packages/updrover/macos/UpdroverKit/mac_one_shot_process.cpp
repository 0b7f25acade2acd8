/*
 * Runs a helper executable as a child process, trades framed messages with it over two pipes, and
 * checks through code signing that a file or a running process is the expected helper. A launch
 * forks, waits until the exec has worked or failed, and returns a session that owns the parent's
 * pipe ends and the duty to reap the child. When the session ends, that duty passes to a
 * process-wide reaper, which each later launch sweeps. Failures leave through failInstallClient,
 * which throws, so no code after such a call runs.
 */
#include "packages/updrover/macos/UpdroverKit/mac_one_shot_process.h"

#include "packages/updrover/macos/UpdroverKit/helper_protocol_records.h"
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_frame_codec.h"
#include "packages/updrover/macos/UpdroverKit/mac_bundle_info.h"
#include "packages/updrover/macos/UpdroverKit/mac_install_transaction.h"
#include "platform/code_signing/code_requirement.h"
#include "platform/code_signing/code_signing.h"
#include "platform/process_info/process_info.h"

#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace qv::updroverkit {

namespace {

using ClientCode = MacInstallClientError::Code;

// Children whose session went away while they still ran. Each launch collects the ones
// that have ended since, so no helper stays a zombie for the life of the application.
class ChildReaper {
public:
    // Built on first use, which the language makes thread-safe, and shared by sessions and
    // launchers alike.
    static ChildReaper &instance()
    {
        static ChildReaper reaper;
        return reaper;
    }

    // Reaps the child when it has ended, otherwise keeps it for a later sweep.
    void release(pid_t child)
    {
        // The first try needs no lock because the child is not in the list yet; only the list
        // itself is shared between threads.
        if (!reapIfEnded(child)) {
            const std::lock_guard guard(_lock);
            _running.push_back(child);
        }
    }

    void sweep()
    {
        const std::lock_guard guard(_lock);
        // A process number leaves the list in the same step that reaps it. Kept longer, it could
        // come to name an unrelated later child. WNOHANG keeps the lock from being held while a
        // child runs on.
        std::erase_if(_running, [](pid_t child) { return reapIfEnded(child); });
    }

private:
    static bool reapIfEnded(pid_t child)
    {
        int status = 0;
        pid_t result = 0;
        do {
            // With WNOHANG the result is 0 while the child still runs, which counts as not ended
            // and keeps it listed.
            result = ::waitpid(child, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        // A child someone else reaped (ECHILD) is gone as well.
        return result == child || (result < 0 && errno == ECHILD);
    }

    std::mutex _lock;
    std::vector<pid_t> _running;
};

// Resets the variable to -1, so closing it again does nothing. The cleanup in launch depends on
// this, as it runs after some ends were already closed.
void closeDescriptor(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

class ProcessMacOneShotClientSession final : public MacOneShotClientSession {
public:
    // Takes over both descriptors and the child: the destructor closes the former and hands on the
    // latter.
    ProcessMacOneShotClientSession(pid_t process, int input, int output, std::chrono::milliseconds timeout)
        : _process(process), _input(input), _output(output), _timeout(timeout)
    {
    }
    ~ProcessMacOneShotClientSession() override
    {
        // The child sees the end of its input here. Nothing waits for it to exit, so destroying a
        // session does not block on a slow child.
        closeInput();
        closeDescriptor(_output);
        ChildReaper::instance().release(_process);
    }

    std::int32_t processIdentifier() const override { return std::int32_t(_process); }

    void writeFrame(const QByteArray &payload) override
    {
        // Refused before any byte is written, so a bad size cannot leave half a frame in the pipe.
        if (_inputIsClosed || payload.isEmpty() || payload.size() > wire::maxFramePayload) {
            failInstallClient(ClientCode::invalidReservationResponse);
        }
        // The deadline starts anew with each frame, so the timeout bounds one transfer and not the
        // whole session.
        switch (wire::writeFrame(_input, payload, QDeadlineTimer(_timeout))) {
        case wire::WireStatus::ok:
            return;
        case wire::WireStatus::timedOut:
            failInstallClient(ClientCode::endpointUnavailable);
        default:
            failInstallClient(ClientCode::invalidReservationResponse);
        }
    }

    QByteArray readFrame() override
    {
        wire::WireRead read = wire::readFrame(_output, QDeadlineTimer(_timeout));
        switch (read.status) {
        case wire::WireStatus::ok:
            // A member of a local object is not moved implicitly on return, so the explicit move
            // saves a copy of the frame.
            return std::move(read.bytes);
        case wire::WireStatus::timedOut:
            failInstallClient(ClientCode::endpointUnavailable);
        default:
            failInstallClient(ClientCode::invalidReservationResponse);
        }
    }

    void closeInput() override
    {
        if (!_inputIsClosed) {
            closeDescriptor(_input);
            _inputIsClosed = true;
        }
    }

private:
    const pid_t _process;
    int _input;
    int _output;
    bool _inputIsClosed = false;
    const std::chrono::milliseconds _timeout;
};

} // namespace

ProcessMacOneShotProcessLauncher::ProcessMacOneShotProcessLauncher(std::chrono::milliseconds exchangeTimeout)
    : _exchangeTimeout(exchangeTimeout)
{
}

std::shared_ptr<MacOneShotClientSession> ProcessMacOneShotProcessLauncher::launch(const QUrl &executableURL,
                                                                                 const QStringList &arguments) const
{
    ChildReaper::instance().sweep();
    if (!executableURL.isLocalFile()) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    // Everything the child needs is made before fork: between fork and exec only
    // async-signal-safe calls are allowed.
    const std::string path = QFile::encodeName(executableURL.toLocalFile()).toStdString();
    // By convention the first argument is the program's own path, so the caller's arguments start
    // at index 1.
    std::vector<std::string> argumentTexts{path};
    for (const QString &argument : arguments) {
        argumentTexts.push_back(argument.toStdString());
    }
    // Pointers are taken only once argumentTexts is complete. A later push_back could move the
    // strings and leave these pointers dangling.
    std::vector<char *> argv;
    for (std::string &argument : argumentTexts) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    int errorPipe[2] = {-1, -1};
    // Usable at any stage, since ends never opened or already closed hold -1.
    const auto closeAll = [&] {
        for (int *fd : {&toChild[0], &toChild[1], &fromChild[0], &fromChild[1], &errorPipe[0], &errorPipe[1]}) {
            closeDescriptor(*fd);
        }
    };
    // Close-on-exec is set as the pipes are made, so a fork and exec on another thread cannot
    // inherit an end and hold the pipe open.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0) {
        closeAll();
        failInstallClient(ClientCode::endpointUnavailable);
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        // A blocked signal mask and ignored signals survive exec, so both are reset here, or the
        // helper would start with the application's settings.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        // The kernel refuses to change SIGKILL and SIGSTOP; those failures are harmless and
        // ignored.
        for (int sig = 1; sig < NSIG; ++sig) {
            ::sigaction(sig, &defaults, nullptr);
        }
        // dup2 onto the same number keeps close-on-exec, so clear it by hand there.
        if (::dup2(toChild[0], STDIN_FILENO) < 0 || ::dup2(fromChild[1], STDOUT_FILENO) < 0
            || ::fcntl(STDIN_FILENO, F_SETFD, 0) != 0 || ::fcntl(STDOUT_FILENO, F_SETFD, 0) != 0) {
            const int error = errno;
            [[maybe_unused]] const ssize_t written = ::write(errorPipe[1], &error, sizeof error);
            ::_exit(127);
        }
        // Nothing but the three standard descriptors reaches the helper.
        ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(path.c_str(), argv.data(), environ);
        // Reached only when execve failed. The error number goes to the parent, which is waiting
        // on the pipe.
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(errorPipe[1], &error, sizeof error);
        ::_exit(127);
    }
    // The parent must drop its copies of the child's ends. While it held errorPipe[1], the read
    // below would never see the end of the pipe, and fromChild would never report that the child
    // is gone.
    closeDescriptor(toChild[0]);
    closeDescriptor(fromChild[1]);
    closeDescriptor(errorPipe[1]);
    if (pid < 0) {
        closeAll();
        failInstallClient(ClientCode::endpointUnavailable);
    }
    // The error pipe closes by itself at a successful exec; only then does the child run
    // the helper, so its executable can be asked about.
    int execError = 0;
    ssize_t got = 0;
    do {
        got = ::read(errorPipe[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    closeDescriptor(errorPipe[0]);
    // Zero bytes mean the exec succeeded; an error number from the child gives sizeof(int) bytes
    // instead.
    if (got != 0) {
        closeAll();
        int status = 0;
        // No session exists to reap this child, so it is collected here. After reporting an error
        // it exits at once, which keeps the wait short.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        failInstallClient(ClientCode::endpointUnavailable);
    }
    ::fcntl(toChild[1], F_SETFL, ::fcntl(toChild[1], F_GETFL) | O_NONBLOCK);
    ::fcntl(fromChild[0], F_SETFL, ::fcntl(fromChild[0], F_GETFL) | O_NONBLOCK);
    // Both ends are non-blocking by now, so a single read or write cannot hang past the frame's
    // deadline.
    return std::make_shared<ProcessMacOneShotClientSession>(pid, toChild[1], fromChild[0], _exchangeTimeout);
}

SystemMacOneShotEndpointAuthenticator::SystemMacOneShotEndpointAuthenticator(
    QVariantMap infoDictionary, std::shared_ptr<const platform::CodeSigning> codeSigning,
    std::shared_ptr<const platform::ProcessInfo> processes)
    : _infoDictionary(std::move(infoDictionary)), _codeSigning(std::move(codeSigning)), _processes(std::move(processes))
{
}

// Without a process only the file's signature is checked. With one, the path, the running code and
// the code the system reports for that process must all agree. Either way the result is the digest
// of the file at executableURL.
QString SystemMacOneShotEndpointAuthenticator::authenticate(const QUrl &executableURL,
                                                            std::optional<std::int32_t> processIdentifier) const
{
    const std::optional<QString> serviceID = macInfoString(_infoDictionary, QStringLiteral("UpdroverInstallHelperServiceID"));
    const std::optional<QString> requirementText =
        macInfoString(_infoDictionary, QStringLiteral("UpdroverInstallHelperRequirement"));
    if (!serviceID || !requirementText || requirementText->isEmpty() || !_codeSigning || !executableURL.isLocalFile()) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    const std::optional<platform::CodeRequirement> requirement = platform::CodeRequirement::tryCompile(*requirementText);
    if (!requirement) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    const QString executable = executableURL.toLocalFile();
    QString staticCode = executable;
    if (!processIdentifier) {
        if (_codeSigning->checkStaticCode(executable, &*requirement) != platform::CodeSigningStatus::success) {
            failInstallClient(ClientCode::endpointUnavailable);
        }
    } else {
        // Zero and negative numbers do not name a single process.
        if (*processIdentifier < 1 || !_processes) {
            failInstallClient(ClientCode::endpointUnavailable);
        }
        const std::optional<QString> running = _processes->executablePath(*processIdentifier);
        const QString runningResolved = running ? QFileInfo(*running).canonicalFilePath() : QString();
        const QString expectedResolved = QFileInfo(executable).canonicalFilePath();
        // canonicalFilePath is empty for a file that does not exist, so two missing files would
        // compare equal without the first test.
        if (runningResolved.isEmpty() || runningResolved != expectedResolved) {
            failInstallClient(ClientCode::endpointUnavailable);
        }
        if (_codeSigning->checkRunningCode(*processIdentifier, &*requirement) != platform::CodeSigningStatus::success) {
            failInstallClient(ClientCode::endpointUnavailable);
        }
        const platform::CodeSigningResult<QString> guest = _codeSigning->guestCodePath(*processIdentifier);
        if (!guest.ok()) {
            failInstallClient(ClientCode::endpointUnavailable);
        }
        // The signing identifier is then read from the code the system names for this process, not
        // from the path the caller gave.
        staticCode = *guest.value;
    }
    const platform::CodeSigningResult<platform::CodeSigningInformation> information =
        _codeSigning->signingInformation(staticCode);
    if (!information.ok() || information.value->identifier != *serviceID) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    QFile file(executable);
    if (!file.open(QIODevice::ReadOnly)) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    // An empty file cannot be mapped, so it takes the reading path below, as does a failed
    // mapping. The mapping lasts as long as the QFile, which outlives the hash.
    const uchar *mapped = file.size() > 0 ? file.map(0, file.size()) : nullptr;
    if (mapped) {
        return HelperSHA256::hex(QByteArrayView(mapped, file.size()));
    }
    const QByteArray bytes = file.readAll();
    // readAll returns what it got before an error, so without this test a partial read would yield
    // the digest of a shortened file.
    if (file.error() != QFileDevice::NoError) {
        failInstallClient(ClientCode::endpointUnavailable);
    }
    return HelperSHA256::hex(bytes);
}

} // namespace qv::updroverkit

#pragma once

#include "runtime/core/error.h"

#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

// A relaunch could not be arranged. The copy is never left running after one.
class MacApplicationRestartError : public Error {
public:
    enum class Code {
        executableUnavailable,
        executableIdentityMismatch,
        lifetimeBarrierUnavailable,
        readinessProofUnavailable,
        descriptorIsolationUnavailable,
        processCreationFailed,
        readinessTimedOut,
        readinessProofInvalid,
    };

    explicit MacApplicationRestartError(Code code);
    Code code() const { return _code; }
    static const char *message(Code code);

private:
    Code _code;
};

// A relaunched copy that waits for this process to end. `commit` lets it take over
// once this process exits; `cancel` kills it. Only the first of the two counts;
// releasing an uncommitted reservation cancels it.
class MacApplicationRestartReservation {
public:
    MacApplicationRestartReservation(std::function<void()> commitHandler, std::function<void()> cancelHandler);
    ~MacApplicationRestartReservation();
    MacApplicationRestartReservation(const MacApplicationRestartReservation &) = delete;
    MacApplicationRestartReservation &operator=(const MacApplicationRestartReservation &) = delete;

    void commit();
    void cancel();

private:
    std::mutex _lock;
    std::function<void()> _commitHandler;
    std::function<void()> _cancelHandler;
};

// How long the old process waits for its copy; tests shorten them.
struct RestartLimits {
    std::chrono::milliseconds identityWait{10000};
    std::chrono::milliseconds readinessWait{10000};
};

// Starts a copy of the executable that proves it runs the same file, holds exactly
// the two hand-off pipes, and waits until this process has ended.
class DarwinMacApplicationRestartScheduler {
public:
    // Throws MacApplicationRestartError.
    static std::shared_ptr<MacApplicationRestartReservation> schedule(const QUrl &executableURL,
                                                                      bool reexecAfterReplacement,
                                                                      RestartLimits limits = {});

    // This process's environment without any hand-off variable, then the copy's own.
    static std::vector<std::string> childEnvironment(int lifetimeDescriptor, int readinessDescriptor,
                                                     bool reexecAfterReplacement);
};

// Relaunching the running application, and the relaunched copy's side of it.
class MacApplicationRestarter {
public:
    using ExecutableSource = std::function<std::optional<QUrl>()>;
    using Schedule = std::function<void(const QUrl &)>;

    // The running executable, restarted plainly.
    MacApplicationRestarter();
    MacApplicationRestarter(ExecutableSource currentExecutableURL, Schedule schedule);

    // A plain restart: on return the copy is ready and takes over when this process
    // exits. Throws MacApplicationRestartError.
    void scheduleCurrentApplicationRestart() const;
    // A copy that, once this process has exited, waits for the executable to be
    // replaced and then starts the new version; when no replacement comes in time it
    // starts as the installed version. Returned uncommitted.
    std::shared_ptr<MacApplicationRestartReservation> prepareCurrentApplicationRestart() const;

    // Called first at every start. True: go on starting. False: the hand-off failed
    // and the caller ends the process at once with status 78. True at once when
    // this process is no relaunched copy, and on every later call.
    static bool awaitRestartParentExitIfRequested();

    // The file this process runs, as the system reports it.
    static std::optional<QUrl> mainExecutableURL();

private:
    QUrl checkedExecutableURL() const;

    ExecutableSource _currentExecutableURL;
    Schedule _schedule;
};

// The exit status of a process whose restart hand-off failed.
inline constexpr int kRestartHandOffFailedStatus = 78;

inline constexpr const char *kRestartLifetimeVariable = "UPDROVER_RESTART_LIFETIME_FD";
inline constexpr const char *kRestartReadyVariable = "UPDROVER_RESTART_READY_FD";
inline constexpr const char *kRestartedVariable = "UPDROVER_RESTARTED";
inline constexpr const char *kRestartReexecVariable = "UPDROVER_RESTART_REEXEC";

} // namespace qv::platform

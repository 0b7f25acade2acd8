#include "caller_exit.h"

#include "platform/process_info/real/proc_process_info.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace qv::installhelper {

namespace {

using Clock = std::chrono::steady_clock;

// A zombie has ended for our purpose: it runs no code and holds no file open.
bool isZombie(std::int32_t processIdentifier)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(processIdentifier));
    if (!stat.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || close + 2 >= text.size() || text.at(close + 2) == 'Z' || text.at(close + 2) == 'X';
}

bool stillRuns(std::int32_t processIdentifier, const QString &startIdentity)
{
    return processStartIdentity(processIdentifier) == startIdentity && !isZombie(processIdentifier);
}

int remainingMilliseconds(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

} // namespace

QString processStartIdentity(std::int32_t processIdentifier)
{
    if (processIdentifier < 1) {
        return {};
    }
    const std::optional<platform::ProcessStartTime> start = platform::ProcProcessInfo().startTime(processIdentifier);
    if (!start) {
        return {};
    }
    return QStringLiteral("macos:%1:%2").arg(start->seconds).arg(start->microseconds);
}

CallerExit waitForCallerExit(std::int32_t processIdentifier, const QString &startIdentity, int timeoutMilliseconds)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    if (processIdentifier < 1 || !stillRuns(processIdentifier, startIdentity)) {
        return CallerExit::exited;
    }
    const int descriptor = int(::syscall(SYS_pidfd_open, processIdentifier, 0));
    if (descriptor >= 0) {
        // The descriptor was opened after the start identity matched, so it names the
        // caller unless the caller ended in between; the check below covers that case.
        if (!stillRuns(processIdentifier, startIdentity)) {
            ::close(descriptor);
            return CallerExit::exited;
        }
        while (true) {
            pollfd entry{descriptor, POLLIN, 0};
            const int ready = ::poll(&entry, 1, remainingMilliseconds(deadline));
            if (ready > 0) {
                ::close(descriptor);
                return CallerExit::exited;
            }
            if (ready == 0 || errno != EINTR || remainingMilliseconds(deadline) == 0) {
                ::close(descriptor);
                return stillRuns(processIdentifier, startIdentity) ? CallerExit::timedOut : CallerExit::exited;
            }
        }
    }
    // No process descriptors (an older kernel, or a sandbox that refuses the call).
    while (stillRuns(processIdentifier, startIdentity)) {
        if (remainingMilliseconds(deadline) == 0) {
            return CallerExit::timedOut;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return CallerExit::exited;
}

} // namespace qv::installhelper

/*
 * Moves an exact number of bytes through a descriptor under one deadline. Both directions loop in
 * the same way: wait in poll, transfer what the descriptor takes or gives, and go round again for
 * the rest. Every round asks the deadline afresh, so interruptions and short transfers do not
 * extend it. Writes also run under a guard that keeps SIGPIPE from reaching the process.
 */
#include "packages/updrover/macos/UpdroverKit/helper_wire/helper_wire_io.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace qv::updroverkit::wire {

namespace {

// Waits until the descriptor is ready for `events` or the deadline passes.
WireStatus waitFor(int fd, short events, const QDeadlineTimer &deadline)
{
    while (true) {
        // remainingTime gives 0 once expired and -1 for a deadline that never ends. An expired
        // deadline ends the wait even if the descriptor is ready.
        const qint64 remaining = deadline.remainingTime();
        if (remaining == 0) {
            return WireStatus::timedOut;
        }
        pollfd entry{fd, events, 0};
        // Slices of a minute at most keep the value within poll's int; five minutes take up to
        // five rounds.
        const int timeout = remaining < 0 ? -1 : int(std::min<qint64>(remaining, 60'000));
        const int ready = ::poll(&entry, 1, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return WireStatus::failed;
        }
        if (ready == 0) {
            // Only this slice ran out; the top of the loop decides whether the deadline did.
            continue;
        }
        if ((entry.revents & POLLNVAL) != 0) {
            return WireStatus::failed;
        }
        // A hang-up still lets a reader drain what is buffered; the read itself reports
        // the end. A writer learns of it from the write (EPIPE).
        return WireStatus::ok;
    }
}

// Blocks SIGPIPE on this thread for one write, and swallows one the write raised, so a
// reader that went away ends the write with EPIPE and never the application.
class SigpipeSuppressor {
public:
    SigpipeSuppressor()
    {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        // Pending signals of one kind merge, so a SIGPIPE that was waiting before the write must
        // be left for whoever it was meant for.
        _alreadyPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &_previous);
    }
    ~SigpipeSuppressor()
    {
        if (_raised && !_alreadyPending) {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            const timespec none{0, 0};
            // Taken while still blocked: restoring the mask first would deliver it. The zero
            // timeout keeps this from waiting when none is pending.
            while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
    }
    void raised() { _raised = true; }

private:
    sigset_t _previous{};
    bool _alreadyPending = false;
    bool _raised = false;
};

} // namespace

WireStatus writeAll(int fd, QByteArrayView bytes, QDeadlineTimer deadline)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const WireStatus ready = waitFor(fd, POLLOUT, deadline);
        if (ready != WireStatus::ok) {
            return ready;
        }
        SigpipeSuppressor suppressor;
        const ssize_t count = ::write(fd, bytes.data() + written, size_t(bytes.size() - written));
        if (count < 0) {
            // Readiness can be gone by the time of the call, so EAGAIN leads back to the wait and
            // is no error.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            if (errno == EPIPE) {
                suppressor.raised();
                return WireStatus::closed;
            }
            return errno == ECONNRESET ? WireStatus::closed : WireStatus::failed;
        }
        written += count;
    }
    return WireStatus::ok;
}

WireRead readExactly(int fd, qsizetype count, QDeadlineTimer deadline)
{
    WireRead result;
    // Reserves the full count up front, so callers must bound it first, as readFrame does through
    // the header check.
    result.bytes.reserve(count);
    char buffer[64 * 1024];
    while (result.bytes.size() < count) {
        const WireStatus ready = waitFor(fd, POLLIN, deadline);
        if (ready != WireStatus::ok) {
            result.status = ready;
            // Bytes read so far stay in the result beside the failing status.
            return result;
        }
        // Asking for no more than is missing leaves the next frame in the stream. For 70,000 bytes
        // the first read asks for 65,536.
        const size_t wanted = size_t(std::min<qsizetype>(count - result.bytes.size(), qsizetype(sizeof buffer)));
        const ssize_t got = ::read(fd, buffer, wanted);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            result.status = errno == ECONNRESET ? WireStatus::closed : WireStatus::failed;
            return result;
        }
        if (got == 0) {
            result.status = WireStatus::closed;
            return result;
        }
        result.bytes.append(buffer, got);
    }
    result.status = WireStatus::ok;
    return result;
}

} // namespace qv::updroverkit::wire

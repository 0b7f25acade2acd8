#pragma once

// Children of the tests and benches (an X server, a bus daemon, a launcher) start and end
// within a bound: one that hangs fails its test instead of holding the whole run.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

namespace qv::test {

// How long a child of the session has to start or to end before it counts as hung.
inline constexpr std::chrono::milliseconds kSessionChildLimit = std::chrono::seconds(30);

// Waits until `fd` is readable (or closed) or `limit` has passed; false on the latter.
inline bool readableWithin(int fd, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wanted{fd, POLLIN, 0};
        const int ready = ::poll(&wanted, 1, int(std::max<long long>(left.count(), 0)));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Reads one line from `fd` (without its newline), as long as it comes within `limit`.
inline std::string readLineWithin(int fd, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    char c = 0;
    while (readableWithin(fd, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))
           && ::read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return c == '\n' ? line : std::string();
}

// Ends a child of the tests and its process group when it leads one: SIGTERM, then
// SIGKILL once `limit` has passed, and the same bound again for that. What of the group
// outlived its leader is killed while the leader's id is still held (not yet reaped).
inline void endChild(pid_t pid, bool group, std::chrono::milliseconds limit = kSessionChildLimit)
{
    if (pid <= 0) {
        return;
    }
    const int exits = int(::syscall(SYS_pidfd_open, pid, 0));
    const auto ended = [&] {
        const auto exited = [pid] {
            siginfo_t info{};
            return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
        };
        if (exits >= 0) {
            return readableWithin(exits, limit) && exited();
        }
        // A kernel without process descriptors: look again every few milliseconds.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exited() && std::chrono::steady_clock::now() < deadline) {
            ::usleep(10000);
        }
        return exited();
    };
    const auto send = [&](int number) {
        if (!group || ::kill(-pid, number) != 0) {
            ::kill(pid, number);
        }
    };
    send(SIGTERM);
    if (!ended()) {
        send(SIGKILL);
        ended();
    }
    if (group) {
        ::kill(-pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
    if (exits >= 0) {
        ::close(exits);
    }
}

} // namespace qv::test

#pragma once

// A desktop session of the tests' own: a private X server and a private session bus
// with the accessibility bus launcher on it, so that nothing reaches the display or the
// buses of whoever runs the tests.

#include "testkit/session_bus.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// A private X server on a free display, ended with the tests.
class Xvfb {
public:
    Xvfb()
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::close(ready[0]);
            const std::string fd = std::to_string(ready[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                     static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        const std::string number = readLineWithin(ready[0], kSessionChildLimit);
        ::close(ready[0]);
        if (!number.empty()) {
            _display = ":" + number;
        }
    }
    ~Xvfb() { endChild(_pid, false); }
    const std::string &display() const { return _display; }

private:
    pid_t _pid = -1;
    std::string _display;
};

// A private session bus daemon (testkit/session_bus.h) in a process group of its own,
// ended with the tests.
class BusDaemon {
public:
    BusDaemon()
    {
        const std::string base = (std::filesystem::temp_directory_path() / "quorvane-test-bus-XXXXXX").string();
        std::vector<char> folder(base.begin(), base.end());
        folder.push_back('\0');
        if (!::mkdtemp(folder.data())) {
            return;
        }
        _folder = folder.data();
        const std::string config = "--config-file=" + writeSessionBusConfig(_folder);
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::setpgid(0, 0);
            ::close(ready[0]);
            const std::string fd = "--print-address=" + std::to_string(ready[1]);
            ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", fd.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        // Here too, so that the group is there before anything signals it.
        ::setpgid(_pid, _pid);
        ::close(ready[1]);
        _address = readLineWithin(ready[0], kSessionChildLimit);
        ::close(ready[0]);
    }
    ~BusDaemon()
    {
        endChild(_pid, true);
        if (!_folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(_folder, ignored);
        }
    }
    BusDaemon(const BusDaemon &) = delete;
    BusDaemon &operator=(const BusDaemon &) = delete;

    // Empty when the daemon did not start.
    const std::string &address() const { return _address; }

private:
    std::string _folder; // its configuration
    pid_t _pid = -1;
    std::string _address;
};

// A private session bus and, on it, the desktop's accessibility bus launcher, as a
// desktop session has them. Each runs in a process group of its own, ended with the tests.
class SessionBuses {
public:
    SessionBuses()
    {
        if (_bus.address().empty()) {
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", _bus.address().c_str(), 1);
        _launcher = ::fork();
        if (_launcher == 0) {
            ::setpgid(0, 0);
            ::execl("/usr/libexec/at-spi-bus-launcher", "at-spi-bus-launcher", "--launch-immediately",
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::setpgid(_launcher, _launcher);
    }
    ~SessionBuses() { endChild(_launcher, true); }
    bool running() const { return !_bus.address().empty() && _launcher > 0; }

private:
    BusDaemon _bus;
    pid_t _launcher = -1;
};

// The tests' own desktop: the private X server and, where it runs, the session buses,
// named in the environment for the test program and every program it starts. Where no X
// server could be started DISPLAY is unset, whoever runs the tests has one or not.
// Made after ::testing::InitGoogleTest: a program that only lists its tests starts none.
class PrivateDesktop {
public:
    PrivateDesktop()
    {
        if (!GTEST_FLAG_GET(list_tests)) {
            _server = std::make_unique<Xvfb>();
        }
        if (!hasDisplay()) {
            ::unsetenv("DISPLAY");
            return;
        }
        ::setenv("DISPLAY", _server->display().c_str(), 1);
        // Never the buses of whoever runs the tests.
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        _buses = std::make_unique<SessionBuses>();
        if (!_buses->running()) {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }
    bool hasDisplay() const { return _server && !_server->display().empty(); }

private:
    std::unique_ptr<Xvfb> _server;
    std::unique_ptr<SessionBuses> _buses;
};

} // namespace qv::test

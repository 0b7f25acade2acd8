#pragma once

// A desktop session of the tests' own: a private X server and a private session bus
// with the accessibility bus launcher on it, so that nothing reaches the display or the
// buses of whoever runs the tests.

#include "testkit/private_home.h"
#include "testkit/session_bus.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qv::test {

// A private X server on a free display, ended with the tests (and with the test program,
// should it end without its destructors: a server left running would keep the test's
// output open). `screen` is Xvfb's WIDTHxHEIGHTxDEPTH. It runs for the whole session as a
// desktop's server does, never resetting when its last client leaves: a reset refuses
// the clients that connect meanwhile (the test's own application, right after another
// program of the session let go of the display) and forgets what the clients set on it
// (monitors, resources).
class Xvfb {
public:
    explicit Xvfb(const std::string &screen = "1280x800x24")
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::close(ready[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const std::string fd = std::to_string(ready[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                     "-noreset", static_cast<char *>(nullptr));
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

// A private session bus and, on it, the desktop's accessibility bus launcher, as a
// desktop session has them. Each runs in a process group of its own, ended with the tests.
class SessionBuses {
public:
    explicit SessionBuses(std::optional<SessionOwner> owner = std::nullopt) : _bus(owner)
    {
        if (_bus.address().empty()) {
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", _bus.address().c_str(), 1);
        _launcher = ::fork();
        if (_launcher == 0) {
            ::setpgid(0, 0);
            becomeOwner(owner);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execl("/usr/libexec/at-spi-bus-launcher", "at-spi-bus-launcher", "--launch-immediately",
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::setpgid(_launcher, _launcher);
        // Until the launcher owns its name, a program asking for the accessibility bus has
        // the session bus start a second launcher, with a bus of its own that the other
        // programs never reach.
        _launcherNamed = waitForName("org.a11y.Bus", owner);
    }
    ~SessionBuses() { endChild(_launcher, true); }
    bool running() const { return !_bus.address().empty() && _launcher > 0 && _launcherNamed; }

private:
    // Whether `name` has an owner on the session bus within the session's bound.
    static bool waitForName(const char *name, const std::optional<SessionOwner> &owner)
    {
        const std::string seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSessionChildLimit).count());
        const pid_t waiter = ::fork();
        if (waiter == 0) {
            becomeOwner(owner);
            ::execlp("gdbus", "gdbus", "wait", "--session", "--timeout", seconds.c_str(), name, static_cast<char *>(nullptr));
            ::_exit(127);
        }
        if (waiter < 0) {
            return false;
        }
        // gdbus ends itself at its timeout; the bound here is for one that hangs.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 2 * kSessionChildLimit;
        while (::waitpid(waiter, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                endChild(waiter, false);
                return false;
            }
            ::usleep(10000);
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    BusDaemon _bus;
    pid_t _launcher = -1;
    bool _launcherNamed = false;
};

// The tests' own desktop: the private X server and, where it runs, the session buses,
// named in the environment for the test program and every program it starts. Where no X
// server could be started DISPLAY is unset, whoever runs the tests has one or not.
// Without an owner the session gets a home of the program's own (a session of another
// user lives in the home its caller made that user).
// Made after ::testing::InitGoogleTest: a program that only lists its tests starts none.
class PrivateDesktop {
public:
    explicit PrivateDesktop(std::optional<SessionOwner> owner = std::nullopt)
    {
        if (!owner) {
            _home = std::make_unique<PrivateHome>();
        }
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
        _buses = std::make_unique<SessionBuses>(owner);
        if (!_buses->running()) {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }
    bool hasDisplay() const { return _server && !_server->display().empty(); }

private:
    std::unique_ptr<PrivateHome> _home;
    std::unique_ptr<Xvfb> _server;
    std::unique_ptr<SessionBuses> _buses;
};

} // namespace qv::test

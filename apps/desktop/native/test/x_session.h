#pragma once

// A desktop session of the tests' own: a private X server and a private session bus
// with the accessibility bus launcher on it, so that nothing reaches the display or the
// buses of whoever runs the tests.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <memory>
#include <string>

namespace qv::test {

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
        std::string number;
        char c = 0;
        while (::read(ready[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(ready[0]);
        if (!number.empty()) {
            _display = ":" + number;
        }
    }
    ~Xvfb()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            int status = 0;
            ::waitpid(_pid, &status, 0);
        }
    }
    const std::string &display() const { return _display; }

private:
    pid_t _pid = -1;
    std::string _display;
};

// A private D-Bus bus daemon (`kind` "--session" or "--system" configuration) in a
// process group of its own, ended with the tests. It starts no keychain of the system's
// on demand: a test that wants one starts its own (the keychain's files would be those
// of whoever runs the tests, and its first write would wait for a password prompt).
class BusDaemon {
public:
    explicit BusDaemon(const char *kind = "--session")
    {
        // Service files in the daemon's runtime folder come before the system's.
        char folder[] = "/tmp/quorvane-test-bus-XXXXXX";
        if (::mkdtemp(folder) != nullptr) {
            _runtime = folder;
            ::mkdir((_runtime + "/dbus-1").c_str(), 0700);
            ::mkdir((_runtime + "/dbus-1/services").c_str(), 0700);
            if (std::FILE *service = std::fopen(secretService().c_str(), "w")) {
                std::fputs("[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n", service);
                std::fclose(service);
            }
        }
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::setpgid(0, 0);
            if (!_runtime.empty()) {
                ::setenv("XDG_RUNTIME_DIR", _runtime.c_str(), 1);
            }
            ::close(ready[0]);
            const std::string fd = "--print-address=" + std::to_string(ready[1]);
            ::execlp("dbus-daemon", "dbus-daemon", kind, "--nofork", fd.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        char c = 0;
        while (::read(ready[0], &c, 1) == 1 && c != '\n') {
            _address += c;
        }
        ::close(ready[0]);
    }
    ~BusDaemon()
    {
        if (_pid > 0) {
            ::kill(-_pid, SIGTERM);
            int status = 0;
            ::waitpid(_pid, &status, 0);
        }
        // Services the bus started wrote there too (dconf, for one).
        if (!_runtime.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(_runtime, ignored);
        }
    }
    BusDaemon(const BusDaemon &) = delete;
    BusDaemon &operator=(const BusDaemon &) = delete;

    // Empty when the daemon did not start.
    const std::string &address() const { return _address; }

private:
    std::string secretService() const { return _runtime + "/dbus-1/services/org.freedesktop.secrets.service"; }

    pid_t _pid = -1;
    std::string _address;
    std::string _runtime;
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
    }
    ~SessionBuses()
    {
        if (_launcher > 0) {
            ::kill(-_launcher, SIGTERM);
            int status = 0;
            ::waitpid(_launcher, &status, 0);
        }
    }
    bool running() const { return !_bus.address().empty() && _launcher > 0; }

private:
    BusDaemon _bus;
    pid_t _launcher = -1;
};

// The tests' own desktop: the private X server and, where it runs, the session buses,
// named in the environment for the test program and every program it starts. Where no X
// server could be started DISPLAY is unset, whoever runs the tests has one or not.
class PrivateDesktop {
public:
    PrivateDesktop()
    {
        if (!hasDisplay()) {
            ::unsetenv("DISPLAY");
            return;
        }
        ::setenv("DISPLAY", _server.display().c_str(), 1);
        // Never the buses of whoever runs the tests.
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        _buses = std::make_unique<SessionBuses>();
        if (!_buses->running()) {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }
    bool hasDisplay() const { return !_server.display().empty(); }

private:
    Xvfb _server;
    std::unique_ptr<SessionBuses> _buses;
};

} // namespace qv::test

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

// A private D-Bus session bus daemon in a process group of its own, ended with the
// tests. It starts on request only the services named here (from the system's service
// files), never whatever the machine has installed besides: a keyring that asks for a
// password, a portal or a settings service would make the tests' desktop the machine's.
class BusDaemon {
public:
    // The accessibility bus launcher (started by the session too, but an application
    // may ask for it first, as on a desktop), and the terminal server gnome-terminal
    // hands its windows to.
    static constexpr const char *activatable[] = {"org.a11y.Bus.service", "org.gnome.Terminal.service"};

    BusDaemon()
    {
        char folder[] = "/tmp/quorvane-bus-XXXXXX";
        if (!::mkdtemp(folder)) {
            return;
        }
        _folder = folder;
        ::mkdir((_folder + "/services").c_str(), 0700);
        for (const char *service : activatable) {
            copyFile("/usr/share/dbus-1/services/" + std::string(service), _folder + "/services/" + service);
        }
        const std::string config = _folder + "/session.conf";
        std::FILE *file = std::fopen(config.c_str(), "w");
        if (!file) {
            return;
        }
        std::fprintf(file,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig>\n"
                     "  <type>session</type>\n"
                     "  <keep_umask/>\n"
                     "  <listen>unix:dir=%s</listen>\n"
                     "  <auth>EXTERNAL</auth>\n"
                     "  <servicedir>%s/services</servicedir>\n"
                     "  <policy context=\"default\">\n"
                     "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                     "    <allow eavesdrop=\"true\"/>\n"
                     "    <allow own=\"*\"/>\n"
                     "  </policy>\n"
                     "</busconfig>\n",
                     _folder.c_str(), _folder.c_str());
        std::fclose(file);
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::setpgid(0, 0);
            ::close(ready[0]);
            const std::string configOption = "--config-file=" + config;
            const std::string fd = "--print-address=" + std::to_string(ready[1]);
            ::execlp("dbus-daemon", "dbus-daemon", configOption.c_str(), "--nofork", fd.c_str(), static_cast<char *>(nullptr));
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
        if (!_folder.empty()) {
            for (const char *service : activatable) {
                ::unlink((_folder + "/services/" + service).c_str());
            }
            ::rmdir((_folder + "/services").c_str());
            ::unlink((_folder + "/session.conf").c_str());
            ::rmdir(_folder.c_str());
        }
    }
    BusDaemon(const BusDaemon &) = delete;
    BusDaemon &operator=(const BusDaemon &) = delete;

    // Empty when the daemon did not start.
    const std::string &address() const { return _address; }

private:
    static void copyFile(const std::string &from, const std::string &to)
    {
        std::FILE *in = std::fopen(from.c_str(), "r");
        if (!in) {
            return;
        }
        if (std::FILE *out = std::fopen(to.c_str(), "w")) {
            char buffer[4096];
            std::size_t read = 0;
            while ((read = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
                std::fwrite(buffer, 1, read, out);
            }
            std::fclose(out);
        }
        std::fclose(in);
    }

    pid_t _pid = -1;
    std::string _folder;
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

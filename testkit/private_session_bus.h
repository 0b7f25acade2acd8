#pragma once

// A private D-Bus session bus for tests and benches that run programs of a desktop.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qv::test {

// A private D-Bus session bus daemon in a process group of its own, ended with this
// object. It starts on request only the services named here (from the system's service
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

} // namespace qv::test

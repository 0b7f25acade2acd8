#pragma once

// The tests' own session buses. A session bus as the machine configures it starts whatever
// service the machine has installed when a program asks for it: a keyring daemon whose
// first use waits on a dialog for a new keyring's password, a wallet, a settings daemon
// writing into the real home. The tests' buses start on request only the services named
// here, as on a bare machine, so that the programs under test find no keychain wherever
// the tests run.

#include "testkit/bounded_child.h"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// Whose a session's buses are: a user other than whoever runs the tests (root, who then
// acts for that user).
struct SessionOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// In a child before it execs: becomes the session's owner for good.
inline void becomeOwner(const std::optional<SessionOwner> &owner)
{
    if (owner && (::setgroups(0, nullptr) != 0 || ::setresgid(owner->gid, owner->gid, owner->gid) != 0
                  || ::setresuid(owner->uid, owner->uid, owner->uid) != 0)) {
        ::_exit(126);
    }
}

// A service the tests' session buses start when a program asks for its name.
struct SessionBusService {
    const char *name;
    const char *program;
};

// The accessibility bus launcher (started by the session too, but an application may ask
// for it first, as on a desktop), and the terminal server gnome-terminal hands its
// windows to.
inline constexpr SessionBusService kSessionBusServices[] = {
    {"org.a11y.Bus", "/usr/libexec/at-spi-bus-launcher"},
    {"org.gnome.Terminal", "/usr/libexec/gnome-terminal-server"},
};

// A service only some tests' buses start, with the command line that starts it (a test
// hands it the environment of its own session this way, e.g. through /usr/bin/env).
struct ExtraBusService {
    std::string name;
    std::string exec;
};

// Writes the configuration (and its services, `extra` among them) into `folder`; the
// configuration's path, empty when it could not be written.
inline std::string writeSessionBusConfig(const std::filesystem::path &folder, const std::vector<ExtraBusService> &extra = {})
{
    std::error_code failed;
    const std::filesystem::path services = folder / "services";
    std::filesystem::create_directories(services, failed);
    if (failed) {
        return {};
    }
    for (const SessionBusService &service : kSessionBusServices) {
        std::ofstream file(services / (std::string(service.name) + ".service"));
        file << "[D-BUS Service]\nName=" << service.name << "\nExec=" << service.program << "\n";
        file.close();
        if (!file) {
            return {};
        }
    }
    for (const ExtraBusService &service : extra) {
        std::ofstream file(services / (service.name + ".service"));
        file << "[D-BUS Service]\nName=" << service.name << "\nExec=" << service.exec << "\n";
        file.close();
        if (!file) {
            return {};
        }
    }
    const std::filesystem::path config = folder / "session.conf";
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <keep_umask/>\n"
           "  <listen>unix:tmpdir=/tmp</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <servicedir>"
        << services.string()
        << "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    out.close();
    return out ? config.string() : std::string();
}

// A private session bus daemon with the configuration above, in a process group of its
// own (with the services it started), ended with this object; run as `owner` when one is
// named.
class BusDaemon {
public:
    explicit BusDaemon(std::optional<SessionOwner> owner = std::nullopt, const std::vector<ExtraBusService> &extra = {})
    {
        const std::string base = (std::filesystem::temp_directory_path() / "quorvane-test-bus-XXXXXX").string();
        std::vector<char> folder(base.begin(), base.end());
        folder.push_back('\0');
        if (!::mkdtemp(folder.data())) {
            return;
        }
        _folder = folder.data();
        const std::string written = writeSessionBusConfig(_folder, extra);
        if (written.empty()) {
            return;
        }
        if (owner) {
            // The owner's daemon reads its configuration itself; unreadable, no daemon.
            std::error_code failed;
            bool handed = ::lchown(_folder.c_str(), owner->uid, owner->gid) == 0;
            for (const auto &entry : std::filesystem::recursive_directory_iterator(_folder, failed)) {
                handed = ::lchown(entry.path().c_str(), owner->uid, owner->gid) == 0 && handed;
            }
            if (!handed || failed) {
                return;
            }
        }
        const std::string config = "--config-file=" + written;
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::setpgid(0, 0);
            becomeOwner(owner);
            // Ends with the test program, should it end without its destructors: a bus left
            // running would keep the test's output open.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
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

} // namespace qv::test

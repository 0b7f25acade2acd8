/*
 * The constructor does the work in order: it writes a configuration, hands the folder over when
 * run as root, forks sway and polls the runtime folder for its socket. A step that fails leaves
 * its reason in missing(), so a test reads that before it uses socket(). The destructor ends the
 * child.
 */
#pragma once

// A sway session of the tests' own: headless, without Xwayland, run as an unprivileged
// user (sway refuses root) with a runtime folder of its own; its Wayland socket's path is
// what clients connect to.

#include "testkit/bounded_child.h"
#include "testkit/session_bus.h"
#include "testkit/socket_folder.h"
#include "testkit/testkit.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qv::test {

class SwaySession {
public:
    SwaySession()
    {
        if (!QFile::exists(QStringLiteral("/usr/bin/sway"))) {
            _missing = "sway is not installed (scripts/setup --tests)";
            return;
        }
        const QDir folder(_folder.path());
        folder.mkpath(QStringLiteral("run"));
        folder.mkpath(QStringLiteral("home"));
        QFile config(path("config"));
        if (!config.open(QIODevice::WriteOnly) || config.write("xwayland disable\n") < 0) {
            _missing = "no sway configuration";
            return;
        }
        // Closing flushes QFile's buffer, so the line is in the file before sway reads it.
        config.close();
        std::optional<SessionOwner> owner;
        if (::getuid() == 0) {
            owner = SessionOwner{65534, 65534}; // nobody
            for (const char *sub : {"", "run", "home", "config"}) {
                if (::chown(QFile::encodeName(path(sub)).constData(), owner->uid, owner->gid) != 0) {
                    _missing = "the session's folder could not be handed to nobody";
                    return;
                }
            }
        }
        ::chmod(QFile::encodeName(path("run")).constData(), 0700);
        // Parent and child both set the process group, so it exists whichever of them runs first.
        // The child's block never returns to the test: it becomes sway or leaves through _exit,
        // which skips the exit handlers copied from the parent.
        _pid = ::fork();
        if (_pid == 0) {
            ::setpgid(0, 0);
            // A change of effective user clears the parent-death signal, so this call has to stay
            // ahead of prctl.
            becomeOwner(owner);
            // A test killed on its deadline takes its compositor with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(path("run")).constData(), 1);
            ::setenv("HOME", QFile::encodeName(path("home")).constData(), 1);
            ::setenv("WLR_BACKENDS", "headless", 1);
            ::setenv("WLR_RENDERER", "pixman", 1);
            ::setenv("WLR_HEADLESS_OUTPUTS", "1", 1);
            ::setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("DISPLAY");
            const QByteArray log = QFile::encodeName(path("run/sway.log"));
            const int out = ::open(log.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            const QByteArray configPath = QFile::encodeName(path("config"));
            ::execl("/usr/bin/sway", "sway", "--config", configPath.constData(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::setpgid(_pid, _pid);
        const bool ready = pumpUntil(
            [this] {
                // QDir::System is what makes entryList report sockets. libwayland keeps a lock
                // file beside its socket: of wayland-1 and wayland-1.lock, the name taken is
                // wayland-1.
                for (const QString &name : QDir(path("run")).entryList({QStringLiteral("wayland-*")}, QDir::System)) {
                    if (!name.endsWith(QLatin1String(".lock"))) {
                        _socket = path("run/") + name;
                        return true;
                    }
                }
                return false;
            },
            kSessionChildLimit);
        if (!ready) {
            QFile log(path("run/sway.log"));
            log.open(QIODevice::ReadOnly);
            // Only the last 2000 bytes are kept: a log of 5000 loses its first 3000.
            _missing = "sway did not start; its log ends: " + log.readAll().right(2000).toStdString();
        }
    }
    ~SwaySession() { endChild(_pid, true); }
    SwaySession(const SwaySession &) = delete;
    SwaySession &operator=(const SwaySession &) = delete;

    const std::string &missing() const { return _missing; }
    // The path of sway's Wayland socket, for WAYLAND_DISPLAY or a connection.
    const QString &socket() const { return _socket; }
    QString path(const char *relative) const { return QDir(_folder.path()).filePath(QString::fromLatin1(relative)); }

private:
    // Removed as a member, after the destructor's body has ended the child that works in it.
    QTemporaryDir _folder{socketFolderTemplate(QStringLiteral("quorvane-sway"))};
    // Stays -1 when an early return skips the fork.
    pid_t _pid = -1;
    QString _socket;
    // Empty means that a socket was found.
    std::string _missing;
};

} // namespace qv::test

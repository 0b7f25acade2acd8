#pragma once

// A Wayland desktop of a test's (or a benchmark's) own, as a user has it: sway (wlroots)
// run headless with Xwayland; the compositor's virtual keyboard as the user's keys; the
// user and quorvane signed in as wayland_user.h has them. The program that uses it starts
// its session buses first (SessionBuses).

#include "apps/desktop/native/test/wayland_user.h"
#include "testkit/socket_folder.h"

#include <sys/types.h>
#include <unistd.h>

namespace qv::test::sway {

using namespace std::chrono_literals;
using namespace qv::test::wayland;

// The user sway runs as: it refuses to run as root.
inline constexpr uid_t kSwayUser = 65534;

// sway, headless, with Xwayland, as an unprivileged user in a mount namespace of its own
// (wlroots takes the first free X display of :0 to :32 and would meet the other tests'
// servers' sockets in /tmp/.X11-unix). Root's programs reach its X display once it let
// them in, and its Wayland socket by path.
class Sway {
public:
    Sway()
    {
        if (!_folder.isValid()) {
            return;
        }
        _run = _folder.filePath(QStringLiteral("run"));
        QDir().mkpath(_run);
        ::chown(QFile::encodeName(_folder.path()).constData(), kSwayUser, kSwayUser);
        ::chown(QFile::encodeName(_run).constData(), kSwayUser, kSwayUser);
        QFile(_run).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString ready = _folder.filePath(QStringLiteral("ready"));
        QFile config(_folder.filePath(QStringLiteral("config")));
        config.open(QIODevice::WriteOnly);
        config.write(QStringLiteral("xwayland enable\n"
                                    "exec sh -c 'xhost +si:localuser:root >/dev/null && echo \"$DISPLAY $WAYLAND_DISPLAY\" > %1'\n")
                         .arg(ready)
                         .toUtf8());
        config.close();
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), _run);
        environment.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
        environment.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
        environment.insert(QStringLiteral("WLR_HEADLESS_OUTPUTS"), QStringLiteral("1"));
        environment.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
        const QString user = QString::number(kSwayUser);
        _sway.start(QStringLiteral("unshare"),
                    {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
                     QStringLiteral("-c"),
                     QStringLiteral("mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec setpriv --reuid=%1 --regid=%1 "
                                    "--clear-groups sway -c %2")
                         .arg(user, config.fileName())},
                    environment);
        QString said;
        pumpUntil([&] { return !(said = QString::fromUtf8(readFile(ready)).trimmed()).isEmpty() || !_sway.running(); }, kLimit);
        const QStringList displays = said.split(u' ');
        if (displays.size() == 2) {
            display = displays.at(0);
            waylandDisplay = QDir(_run).filePath(displays.at(1));
            const QStringList sockets = QDir(_run).entryList({QStringLiteral("sway-ipc.*.sock")}, QDir::System);
            swaySocket = sockets.isEmpty() ? QString() : QDir(_run).filePath(sockets.first());
        }
    }

    bool running() const { return !display.isEmpty() && !swaySocket.isEmpty() && _sway.running(); }
    std::string said() const { return _sway.output().toStdString(); }

    // The desktop's names in `environment`: X display, Wayland socket, sway's IPC socket.
    void into(QProcessEnvironment &environment) const
    {
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), waylandDisplay);
        environment.insert(QStringLiteral("SWAYSOCK"), swaySocket);
        environment.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("sway"));
    }

    // Whether sway shows a window of process `pid`.
    bool showsWindowOf(qint64 pid, const QProcessEnvironment &environment) const
    {
        const QString tree = runTool(QStringLiteral("swaymsg"), {QStringLiteral("-t"), QStringLiteral("get_tree")}, environment);
        return tree.contains(QStringLiteral("\"pid\": %1,").arg(pid));
    }
    void focus(qint64 pid, const QProcessEnvironment &environment) const
    {
        runTool(QStringLiteral("swaymsg"), {QStringLiteral("[pid=%1] focus").arg(pid)}, environment);
    }

    QString display;
    QString waylandDisplay;
    QString swaySocket;

private:
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir _folder{socketFolderTemplate(QStringLiteral("quorvane-sway"))};
    QString _run;
    Program _sway;
};

// The user's keyboard: the tests' virtual-keyboard client on sway.
class Keyboard {
public:
    explicit Keyboard(const QProcessEnvironment &environment)
    {
        _client.start(QStringLiteral(BUILD_FOLDER "/bin/wayland_virtual_keyboard"), {}, environment);
        _usable = _client.waitForOutput("ready");
    }
    bool usable() const { return _usable; }
    bool send(const QString &command)
    {
        const qsizetype from = _client.output().size();
        _client.process().write(command.toUtf8() + '\n');
        return _client.waitForOutput("ok\n", from, 10s);
    }

private:
    Program _client;
    bool _usable = false;
};

// The compositor, started before the user's programs look for the session's buses.
struct SwayFirst {
    Sway sway;
};

// The desktop and its user: the compositor's names go into the user's environment before
// the keyboard connects; the user's programs end before the compositor.
struct Desktop : SwayFirst, User {
    Desktop() : keyboard((sway.into(home.environment), home.environment)) {}

    Keyboard keyboard;
};

} // namespace qv::test::sway

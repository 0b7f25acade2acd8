#pragma once

// A KDE Plasma session of the tests' own: KWin headless (with Xwayland), a session bus of
// its own on which the desktop portal and its KDE back end are the only portals that can
// start (and the accessibility bus, as on any session bus of the tests), and private home
// and runtime folders. Nothing of it is seen by another session: the portals are
// registered on this bus alone and read their back end from this session's folder.

#include "testkit/bounded_child.h"
#include "testkit/session_bus.h"
#include "testkit/socket_folder.h"
#include "testkit/testkit.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace qv::test {

inline constexpr const char *kKWinProgram = "/usr/bin/kwin_wayland";
inline constexpr const char *kPortalProgram = "/usr/libexec/xdg-desktop-portal";
inline constexpr const char *kKdePortalProgram = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
inline constexpr const char *kKdePortalDescription = "/usr/share/xdg-desktop-portal/portals/kde.portal";

class KWinSession {
public:
    KWinSession()
    {
        if (!_folder.isValid()) {
            _missing = "no temporary folder";
            return;
        }
        for (const char *program : {kKWinProgram, kPortalProgram, kKdePortalProgram, kKdePortalDescription}) {
            if (!QFile::exists(QString::fromLatin1(program))) {
                _missing = std::string(program) + " is not installed (scripts/setup --tests)";
                return;
            }
        }
        const QDir folder(_folder.path());
        for (const char *sub : {"run", "home", "home/.config", "home/.local/share", "home/.cache", "portals", "bin"}) {
            folder.mkpath(QString::fromLatin1(sub));
        }
        ::chmod(QFile::encodeName(path("run")).constData(), 0700);
        // The installed binary carries a file capability that a sandbox without it in its
        // bounding set cannot exec; a copy has none and keeps the name KWin looks itself up by.
        if (!QFile::copy(QString::fromLatin1(kKWinProgram), path("bin/kwin_wayland"))
            || !QFile::copy(QString::fromLatin1(kKdePortalDescription), path("portals/kde.portal"))) {
            _missing = "KWin or the KDE portal could not be copied into the session's folder";
            return;
        }
        // Whatever the desktop opens (KDE's portal and KWin call xdg-open) is noted here
        // rather than handed to a browser of the machine.
        QFile opener(path("bin/xdg-open"));
        if (!opener.open(QIODevice::WriteOnly)
            || opener.write(QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\n").arg(path("opened.log")).toUtf8()) < 0
            || !opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
            _missing = "the session's xdg-open could not be written";
            return;
        }
        opener.close();
        // KWin starts this once Xwayland is up, with the X display's name and its
        // authority file in the environment.
        QFile announcer(path("bin/announce-x"));
        if (!announcer.open(QIODevice::WriteOnly)
            || announcer.write(QStringLiteral("#!/bin/sh\necho \"$DISPLAY $XAUTHORITY\" > '%1.part' && mv '%1.part' '%1'\n")
                                   .arg(path("x-display"))
                                   .toUtf8())
                < 0
            || !announcer.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
            _missing = "the session's X announcer could not be written";
            return;
        }
        announcer.close();
        _socket = QStringLiteral("quorvane-kwin-%1").arg(::getpid());

        const std::string env = "/usr/bin/env " + sessionEnvironment(true).join(QLatin1Char(' ')).toStdString() + " ";
        _bus = std::make_unique<BusDaemon>(std::nullopt, std::vector<ExtraBusService>{
                                                             {"org.freedesktop.portal.Desktop", env + kPortalProgram},
                                                             {"org.freedesktop.impl.portal.desktop.kde", env + kKdePortalProgram},
                                                         });
        if (_bus->address().empty()) {
            _missing = "no session bus (dbus-daemon)";
            return;
        }
        _kwinPid = ::fork();
        if (_kwinPid == 0) {
            ::setpgid(0, 0);
            // A test killed on its deadline takes its compositor with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (const QString &assignment : sessionEnvironment(false)) {
                ::putenv(::strdup(assignment.toLocal8Bit().constData()));
            }
            ::unsetenv("DISPLAY");
            ::unsetenv("QT_QPA_PLATFORM");
            const QByteArray program = QFile::encodeName(path("bin/kwin_wayland"));
            const QByteArray socket = _socket.toLocal8Bit();
            const QByteArray log = QFile::encodeName(path("kwin.log"));
            const QByteArray announce = QFile::encodeName(path("bin/announce-x"));
            const int out = ::open(log.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execl(program.constData(), "kwin_wayland", "--virtual", "--xwayland", "--socket", socket.constData(), "--width",
                    "1280", "--height", "800", announce.constData(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::setpgid(_kwinPid, _kwinPid);
        _connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(_bus->address()), QStringLiteral("kwin-session-%1").arg(quintptr(this))));
        // KWin is ready once its socket is there, it serves the desktop's shortcuts and its
        // Xwayland runs.
        const bool ready = pumpUntil(
            [this] {
                return QFile::exists(path("run/") + _socket) && QFile::exists(path("x-display")) && _connection->isConnected()
                    && _connection->interface()->isServiceRegistered(QStringLiteral("org.kde.kglobalaccel")).value();
            },
            kSessionChildLimit);
        if (ready) {
            QFile announced(path("x-display"));
            announced.open(QIODevice::ReadOnly);
            const QStringList names = QString::fromLocal8Bit(announced.readAll()).trimmed().split(QLatin1Char(' '));
            _xDisplay = names.value(0);
            _xAuthority = names.value(1);
        }
        if (!ready) {
            QFile log(path("kwin.log"));
            log.open(QIODevice::ReadOnly);
            _missing = "KWin did not start; its log ends: " + log.readAll().right(2000).toStdString();
        }
    }

    ~KWinSession()
    {
        if (_connection) {
            QDBusConnection::disconnectFromBus(_connection->name());
        }
        endChild(_kwinPid, true);
        _bus.reset();
    }
    KWinSession(const KWinSession &) = delete;
    KWinSession &operator=(const KWinSession &) = delete;

    // What is missing for the session to run; empty when it runs.
    const std::string &missing() const { return _missing; }
    QDBusConnection connection() const { return *_connection; }
    QString busAddress() const { return _bus ? QString::fromStdString(_bus->address()) : QString(); }
    const QString &waylandDisplay() const { return _socket; }
    // Xwayland's display and the authority file its clients need.
    const QString &xDisplay() const { return _xDisplay; }
    const QString &xAuthority() const { return _xAuthority; }
    QString path(const char *relative) const { return QDir(_folder.path()).filePath(QString::fromLatin1(relative)); }

    // The environment of the session's programs, as NAME=value (shell-quoted with
    // `quoted`, for a service file's command line).
    QStringList sessionEnvironment(bool quoted) const
    {
        const QStringList plain{
            QStringLiteral("XDG_RUNTIME_DIR=") + path("run"),
            QStringLiteral("HOME=") + path("home"),
            QStringLiteral("XDG_CONFIG_HOME=") + path("home/.config"),
            QStringLiteral("XDG_DATA_HOME=") + path("home/.local/share"),
            QStringLiteral("XDG_CACHE_HOME=") + path("home/.cache"),
            QStringLiteral("XDG_CURRENT_DESKTOP=KDE"),
            QStringLiteral("PATH=") + path("bin") + QLatin1Char(':') + qEnvironmentVariable("PATH", QStringLiteral("/usr/bin:/bin")),
            QStringLiteral("XDG_SESSION_TYPE=wayland"),
            QStringLiteral("XDG_DESKTOP_PORTAL_DIR=") + path("portals"),
            QStringLiteral("WAYLAND_DISPLAY=") + _socket,
            QStringLiteral("KWIN_WAYLAND_NO_PERMISSION_CHECKS=1"),
            QStringLiteral("QT_QPA_PLATFORM=wayland"),
            QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + (_bus ? QString::fromStdString(_bus->address()) : QString()),
        };
        if (!quoted) {
            return plain;
        }
        QStringList out;
        for (const QString &assignment : plain) {
            // The bus hands its own address to what it starts.
            if (assignment.startsWith(QLatin1String("DBUS_SESSION_BUS_ADDRESS="))) {
                continue;
            }
            out << QLatin1Char('"') + assignment + QLatin1Char('"');
        }
        return out;
    }

    // A program's environment in this session (a Wayland client of KWin).
    QProcessEnvironment processEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        for (const QString &assignment : sessionEnvironment(false)) {
            const qsizetype equals = assignment.indexOf(QLatin1Char('='));
            environment.insert(assignment.left(equals), assignment.mid(equals + 1));
        }
        return environment;
    }

private:
    QTemporaryDir _folder{socketFolderTemplate(QStringLiteral("quorvane-kwin"))};
    QString _socket;
    QString _xDisplay;
    QString _xAuthority;
    std::unique_ptr<BusDaemon> _bus;
    pid_t _kwinPid = -1;
    std::unique_ptr<QDBusConnection> _connection;
    std::string _missing;
};

// Keys typed into `session` through KWin's fake input by the tests' helper `program`
// (kwin_fake_keys), each line one of its commands ("down <code>", "up <code>",
// "wait <ms>"); the event loop runs meanwhile. True once all went through.
inline bool typeKeys(const KWinSession &session, const QString &program, const QStringList &commands)
{
    using namespace std::chrono_literals;
    QProcess keys;
    keys.setProcessEnvironment(session.processEnvironment());
    keys.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    keys.start(program, {});
    if (!keys.waitForStarted()) {
        return false;
    }
    keys.write((commands.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    keys.closeWriteChannel();
    const bool ended = pumpUntil([&] { return keys.state() == QProcess::NotRunning; }, 30s);
    return ended && keys.exitStatus() == QProcess::NormalExit && keys.exitCode() == 0
        && keys.readAllStandardOutput().count("ok") == commands.size();
}

} // namespace qv::test

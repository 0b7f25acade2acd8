/*
 * Prepares the environment for runs of scripts/launch, starts and ends them, and finds the
 * processes they leave by reading /proc. LaunchScript gathers the output of successive runs in one
 * buffer and marks where the current one begins. Stopping a run signals the app first and lets the
 * script end by itself, with a kill of its process group as the last resort.
 */
#include "apps/desktop/native/test/local_run.h"
#include "apps/desktop/native/test/user_session_environment.h"

#include "testkit/testkit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>

#include <signal.h>
#include <unistd.h>

namespace qv::test {

std::vector<qint64> processesRunning(const QString &path)
{
    std::vector<qint64> found;
    // The kernel's exe link names the resolved file, so a path through a symbolic link has to be
    // resolved before the two compare equal.
    const QString wanted = QFileInfo(path).canonicalFilePath();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == wanted) {
            found.push_back(pid);
        }
    }
    return found;
}

std::vector<qint64> processesRunning(const QString &path, qint64 group)
{
    std::vector<qint64> found;
    for (qint64 pid : processesRunning(path)) {
        // "pid (name) state ppid pgrp ...", the name in parentheses free to hold anything.
        const QByteArray stat = readWhole(QStringLiteral("/proc/%1/stat").arg(pid));
        // Counting starts after the last parenthesis because the name may hold spaces and
        // parentheses: "7 (a) b) S 1 7" leaves S, 1, 7, and index 2 is the group. A process that
        // ended meanwhile reads as empty, gives one field and is skipped.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 1).trimmed().split(' ');
        if (fields.size() > 2 && fields.at(2).toLongLong() == group) {
            found.push_back(pid);
        }
    }
    return found;
}

QByteArray readWhole(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    // Port 0 lets the system choose. The probe closes on return, which frees the number for the
    // program that will listen on it.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QString browserOpenedFile(const QString &home)
{
    return QDir(home).filePath(QStringLiteral("browser-opened"));
}

TestBrowser localRunBrowser(const QString &home)
{
    return TestBrowser(QDir(home).filePath(QStringLiteral("browser")));
}

QProcessEnvironment localRunEnvironment(const QString &home, const QString &runDirectory)
{
    QProcessEnvironment environment = userSessionEnvironment(home);
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
    environment.remove(QStringLiteral("DEVCLOUD_RELEASE_BYTES_PER_SECOND"));
    environment.remove(QStringLiteral("QUORVANE_DEVCLOUD_DATA"));
    environment.insert(QStringLiteral("BUILD_DIR"), QStringLiteral(BUILD_FOLDER));
    environment.insert(QStringLiteral("QUORVANE_RUN_DIR"), runDirectory);
    // Chosen once per environment, so every run started with this environment unchanged gets the
    // same port.
    environment.insert(QStringLiteral("DEVCLOUD_PORT"), QString::number(freeLoopbackPort()));
    return environment;
}

LaunchScript::LaunchScript()
{
    QObject::connect(&_launch, &QProcess::readyRead, [this] { _output += _launch.readAll(); });
}

LaunchScript::~LaunchScript()
{
    // The negative pid addresses the whole group, whose id is the script's pid because start()
    // made the script its leader.
    if (running()) {
        ::kill(-pid_t(_launch.processId()), SIGKILL);
        _launch.waitForFinished(10000);
    }
}

bool LaunchScript::start(const QProcessEnvironment &environment, const QStringList &arguments)
{
    _launch.setProcessEnvironment(environment);
    _launch.setProcessChannelMode(QProcess::MergedChannels);
    // A process group of its own, so that whatever it started can be ended with it.
    _launch.setChildProcessModifier([] { ::setpgid(0, 0); });
    // Earlier output stays in the buffer; said() cuts from this offset.
    _runStart = _output.size();
    _launch.start(QStringLiteral("bash"), QStringList{QStringLiteral(SOURCE_FOLDER "/scripts/launch")} + arguments);
    return _launch.waitForStarted(10000);
}

void LaunchScript::stop(const QString &executable)
{
    for (qint64 pid : processesRunning(executable)) {
        ::kill(pid_t(pid), SIGTERM);
    }
    if (running()) {
        pumpUntil([&] { return !running(); }, 60s);
    }
    if (running()) {
        ::kill(-pid_t(_launch.processId()), SIGKILL);
        _launch.waitForFinished(10000);
    }
    // Picks up what readyRead has not delivered yet.
    _output += _launch.readAll();
}

std::optional<std::pair<qint64, UiElement>> LaunchScript::appOnTheBus(const AccessibilityReader &reader,
                                                                      const QString &executable, qint64 previous,
                                                                      std::chrono::milliseconds limit)
{
    std::optional<std::pair<qint64, UiElement>> found;
    pumpUntil(
        [&] {
            for (qint64 pid : processesRunning(executable)) {
                // Pids are positive, so a `previous` of -1 excludes nothing.
                if (pid == previous) {
                    continue;
                }
                if (const auto root = reader.application(pid)) {
                    found = std::make_pair(pid, *root);
                    return true;
                }
            }
            // A script that has ended stops the wait early, with `found` still empty.
            return !running();
        },
        limit);
    return found;
}

} // namespace qv::test

#pragma once

// The local run as the tests start it: scripts/launch (what scripts/run does once the
// build is there) for a user of a home folder of the test's own, on the test's private
// desktop, and what a test reads of the processes it started.

#include "apps/desktop/native/test/accessibility_reader.h"
#include "testkit/test_browser.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace qv::test {

// The processes that run the executable at `path` now.
std::vector<qint64> processesRunning(const QString &path);
// Those of them in process group `group`: what a program the test started in a group of
// its own runs, whatever other tests of the machine run beside it.
std::vector<qint64> processesRunning(const QString &path, qint64 group);

QByteArray readWhole(const QString &path);

// A loopback port nobody listens on now.
quint16 freeLoopbackPort();

// What a run of scripts/launch gets for a user of `home`: the XDG folders below it (its
// cache in home/cache, its runtime folder made private), English texts, the X platform
// with the app on the accessibility bus, this build's programs, the bundle and the
// releases in `runDirectory`, and devcloud on a free loopback port. Its browser is
// localRunBrowser(home) steered to leave the address it opens in browserOpenedFile(home).
QProcessEnvironment localRunEnvironment(const QString &home, const QString &runDirectory);
TestBrowser localRunBrowser(const QString &home);
QString browserOpenedFile(const QString &home);

// One run of scripts/launch after another: each started with its environment and
// arguments, in a process group of its own, its standard input open (the simulated
// desktop's commands) and its output (the script's, devcloud's and quorvane's) kept.
class LaunchScript {
public:
    LaunchScript();
    ~LaunchScript();
    LaunchScript(const LaunchScript &) = delete;
    LaunchScript &operator=(const LaunchScript &) = delete;

    // False when bash could not be started.
    bool start(const QProcessEnvironment &environment, const QStringList &arguments = {});
    QProcess &process() { return _launch; }
    bool running() const { return _launch.state() != QProcess::NotRunning; }
    // What the current run said so far.
    QString said() const { return QString::fromUtf8(_output.mid(_runStart)); }

    // The user quits quorvane (every process that runs `executable`); the script then
    // stops devcloud and ends, its output complete.
    void stop(const QString &executable);

    // The process that runs `executable`, other than `previous`, once it is on the
    // accessibility bus; nothing when the script ended first or `limit` passed.
    std::optional<std::pair<qint64, UiElement>> appOnTheBus(const AccessibilityReader &reader, const QString &executable,
                                                             qint64 previous, std::chrono::milliseconds limit);

private:
    QProcess _launch;
    QByteArray _output;
    qsizetype _runStart = 0;
};

} // namespace qv::test

/*
 * Runs a desktop session for a bench out of child processes: a virtual X server, a devcloud server
 * and the quorvane program, all with a temporary home directory. The DesktopSession constructor
 * starts them in order of dependence and signs in by clicking in the window, with a shell script
 * standing in as the browser. After that, command() exchanges lines with quorvane over its
 * standard streams, and ProcessSample reads a process's costs from /proc. Waiting goes through
 * waitFor(), which runs the event loop that moves child output into the Child buffers. Setup
 * errors end in fail(), which stops the registered children and exits. enterPrivateLoopback()
 * restarts the program, so it belongs before other work.
 */
#include "desktop_session.h"

#include "testkit/test_browser.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <set>

#include <sys/prctl.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace qv::bench {

namespace {

// The children alive now, stopped by fail() before the bench exits.
std::set<Child *> &liveChildren()
{
    // Built on the first call, so the set exists by the time the first Child registers itself.
    static std::set<Child *> children;
    return children;
}

QByteArray readWhole(const QString &path)
{
    // A file that cannot be opened reads as empty. ProcessSample relies on this: a thread may end
    // between the directory listing and the read, and then counts as zero.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Finds a number in the "Name: value" lines of a /proc status file, or 0 when the field is
// missing. For "VmRSS:" followed by a tab and "1234 kB", the rest is trimmed to "1234 kB" and its
// first word gives 1234.
qint64 statusField(const QByteArray &status, const char *name)
{
    const QByteArray key = QByteArray(name) + ':';
    for (const QByteArray &line : status.split('\n')) {
        // The match is at the start of the line, so "voluntary_ctxt_switches" does not pick up the
        // "nonvoluntary_ctxt_switches" line.
        if (line.startsWith(key)) {
            return line.mid(key.size()).trimmed().split(' ').first().toLongLong();
        }
    }
    return 0;
}

QString writeBrowser(const char *bench, const QTemporaryDir &dir)
{
    // The login page's form carries the authorize query as hidden fields: post it back with
    // the dev account, then open the address devcloud sends the browser to.
    const QString path = dir.filePath(QStringLiteral("browser.sh"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        fail(bench, QStringLiteral("cannot write %1").arg(path));
    }
    // The shell splits the address at its first question mark: the part before it is where the
    // form is posted, the part after it becomes the form data. The last line leaves the file
    // "signed-in" beside the script, which is what the DesktopSession constructor waits for.
    file.write("#!/bin/sh\n"
               "url=\"$1\"\n"
               "back=$(curl -s -o /dev/null -w '%{redirect_url}' --data \"${url#*\\?}&username=dev%40quorvane.local"
               "&password=devcloud\" \"${url%%\\?*}\")\n"
               "curl -s -o /dev/null \"$back\"\n"
               "touch \"$(dirname \"$0\")/signed-in\"\n");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

// Whether an X server answers on `display`.
bool displayAnswers(const QString &display)
{
    Display *connection = XOpenDisplay(display.toLocal8Bit().constData());
    if (connection) {
        XCloseDisplay(connection);
    }
    return connection != nullptr;
}

} // namespace

// Does not return, and callers count on that: they go straight on to use what they have just
// checked. The children are stopped by hand because std::exit does not run the destructors of
// local objects, such as a session on the stack.
void fail(const char *bench, const QString &why)
{
    std::fprintf(stderr, "%s: %s\n", bench, qPrintable(why));
    // Newest first: quorvane before devcloud before the display.
    std::vector<Child *> children(liveChildren().begin(), liveChildren().end());
    // The set is ordered by address, which says nothing about age, so the start numbers given out
    // by Child::start() decide the order.
    std::sort(children.begin(), children.end(), [](Child *a, Child *b) { return a->started > b->started; });
    for (Child *child : children) {
        child->stop();
    }
    std::exit(1);
}

// Replaces the process with a copy of itself in a new network namespace, where ports cannot clash
// with those of the host. On success the program begins again from main() with the same arguments,
// and the variable set here makes the second pass return at once. Without root, or without the two
// tools, the bench carries on where it is.
void enterPrivateLoopback(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("QUORVANE_BENCH_NETNS") || ::geteuid() != 0
        || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()) {
        return;
    }
    ::setenv("QUORVANE_BENCH_NETNS", "1", 1);
    // A new network namespace starts with its loopback down, so a shell brings it up before
    // running the bench. The words after the script become $0 and $@: for "bench --port 9", $0 is
    // "bench" and $@ is "--port 9". The exec puts the bench in the shell's place.
    std::vector<char *> arguments{const_cast<char *>("unshare"), const_cast<char *>("-n"), const_cast<char *>("--"),
                                  const_cast<char *>("sh"), const_cast<char *>("-c"),
                                  const_cast<char *>("ip link set lo up && exec \"$0\" \"$@\"")};
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    ::execvp("unshare", arguments.data());
    std::perror("unshare");
}

bool onPrivateLoopback()
{
    return qEnvironmentVariableIsSet("QUORVANE_BENCH_NETNS");
}

// Polls until the condition holds or the limit has passed. The condition is tested before the
// clock, so it runs at least once, and a slow condition can overrun the limit, which is only
// looked at between tries.
bool waitFor(const std::function<bool()> &condition, int limitMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!condition()) {
        if (waited.elapsed() > limitMs) {
            return false;
        }
        // Child output arrives through QProcess signals, so without this a condition that looks at
        // a child's output would never see it change.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

Child::Child(QString name) : _name(std::move(name))
{
    liveChildren().insert(this);
}

Child::~Child()
{
    stop();
    liveChildren().erase(this);
}

void Child::start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    // Counts starts across all children, so that fail() can stop the latest first.
    static qint64 starts = 0;
    started = ++starts;
    process.setProcessEnvironment(environment);
    // A bench that is killed takes its children along.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // Both handlers must be connected before the process starts, so that its first output is
    // collected too.
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { take(); });
    QObject::connect(&process, &QProcess::readyReadStandardError, [this] { output += process.readAllStandardError(); });
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        fail(qPrintable(_name), QStringLiteral("did not start: %1").arg(process.errorString()));
    }
}

void Child::take()
{
    // Standard output goes to both buffers, standard error to `output` alone. So `replies` holds
    // just what command() parses, while `output` keeps everything for error messages.
    const QByteArray bytes = process.readAllStandardOutput();
    output += bytes;
    replies += bytes;
}

// Asks with SIGTERM and waits up to 10 seconds, then kills. It does nothing for a process that is
// not running, so the session's destructor, the Child destructor and fail() can each call it
// without regard to the others.
void Child::stop()
{
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

DesktopSession::DesktopSession(const char *bench, SessionOptions options) : _bench(bench), _options(std::move(options))
{
    if (!onPrivateLoopback()) {
        std::fprintf(stderr, "%s: on the shared loopback; another devcloud on the port spoils the run\n", bench);
    }
    const QString bin = _options.bin.isEmpty() ? QCoreApplication::applicationDirPath() : _options.bin;
    for (const char *tool : {"Xvfb", "curl"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            fail(bench, QStringLiteral("needs %1 on PATH").arg(QString::fromLatin1(tool)));
        }
    }

    // A reference to the member, so the changes made below, including the bus address of a real
    // desktop, stay in _environment after the constructor.
    QProcessEnvironment &environment = _environment;
    environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), _home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), _home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), _home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), _home.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("DISPLAY"), _options.display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    const qv::test::TestBrowser browser(_home.filePath(QStringLiteral("browser")));
    if (const QString failed = browser.steer(environment, writeBrowser(bench, _home)); !failed.isEmpty()) {
        fail(bench, failed);
    }
    environment.insert(QStringLiteral("DEVCLOUD_PORT"), QString::number(_options.port));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));

    // Another server on the display would take this bench's windows in with its own.
    if (displayAnswers(_options.display)) {
        fail(bench, QStringLiteral("the display %1 is taken: choose another with --display").arg(_options.display));
    }
    _xvfb.start(QStringLiteral("Xvfb"), {_options.display, QStringLiteral("-screen"), QStringLiteral("0"),
                                          QStringLiteral("1920x1080x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")},
                environment);
    // The bench's own connections (its window lookups, pointer and keys) go to that server;
    // the first stays open, so the server never resets under the others.
    qputenv("DISPLAY", _options.display.toLocal8Bit());
    // Each try opens a new XWindowTree, because one made before the server was listening stays
    // unusable.
    if (!waitFor([&] { return (_windows = std::make_unique<XWindowTree>())->usable(); }, 10000)) {
        fail(bench, QStringLiteral("Xvfb did not come up on %1").arg(_options.display));
    }
    _pointer = std::make_unique<XTestPointer>();
    if (!_pointer->usable()) {
        fail(bench, QStringLiteral("the X server on %1 has no test extension").arg(_options.display));
    }

    _devcloud.start(bin + QStringLiteral("/devcloud"), {QStringLiteral("--port"), QString::number(_options.port)}, environment);
    if (!waitFor([&] { return _devcloud.said("listening on"); }, 10000)) {
        fail(bench, QStringLiteral("devcloud did not start: %1").arg(QString::fromUtf8(_devcloud.output)));
    }

    QProcessEnvironment quorvaneEnvironment = environment;
    QStringList quorvaneArguments = _options.quorvaneArguments;
    if (_options.realDesktop) {
        _sessionBus = std::make_unique<qv::test::BusDaemon>();
        if (_sessionBus->address().empty()) {
            fail(bench, QStringLiteral("no session bus (dbus-daemon)"));
        }
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(_sessionBus->address()));
        environment.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        environment.remove(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"));
        _accessibilityBus.start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"), {QStringLiteral("--launch-immediately")},
                                environment);
        // Copied again because the bus settings were added after the first copy. The accessibility
        // switch goes into this copy alone, so it reaches quorvane and not the other children.
        quorvaneEnvironment = environment;
        if (_options.quorvaneAccessible) {
            quorvaneEnvironment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        }
    } else {
        quorvaneArguments.prepend(QStringLiteral("--simulated-desktop"));
    }
    _quorvane.start(bin + QStringLiteral("/quorvane"), quorvaneArguments, quorvaneEnvironment);
    if (!waitFor([&] { return _quorvane.said("MainWindow: shown"); }, 30000)) {
        fail(bench, QStringLiteral("quorvane showed no window: %1").arg(QString::fromUtf8(_quorvane.output)));
    }

    // "Log in" sits in the middle of the login view's right-hand panel: click it.
    const QString signedIn = _home.filePath(QStringLiteral("signed-in"));
    // Each try clicks once and gives the sign-in 3 seconds to leave its file. A click that came to
    // nothing is repeated until about 40 seconds have passed.
    const bool loggedIn = waitFor(
        [&] {
            click(850, 350);
            return waitFor([&] { return QFile::exists(signedIn); }, 3000);
        },
        40000);
    if (!loggedIn) {
        fail(bench, QStringLiteral("the sign-in did not happen (%1):\n%2").arg(browser.whereLinksWent(), QString::fromUtf8(_quorvane.output)));
    }
}

DesktopSession::~DesktopSession()
{
    // Clients go before the servers they use. The X connections of the bench itself are closed
    // before Xvfb stops, since Xlib by default exits a process that uses a connection whose server
    // is gone.
    _quorvane.stop();
    _accessibilityBus.stop();
    _sessionBus.reset();
    _devcloud.stop();
    _pointer.reset();
    _windows.reset();
    _xvfb.stop();
}

// The position counts from the top left corner of the window's frame: with the frame at (100, 50),
// click(850, 350) lands on (950, 400). With no window shown it does nothing, and the sign-in loop
// simply tries again.
void DesktopSession::click(int x, int y)
{
    // quorvane's one shown top-level window is its main window (its indicator and menus
    // are popups).
    const QList<unsigned long> shown = _windows->shownWindowsOf(quorvanePid());
    if (shown.isEmpty()) {
        return;
    }
    _pointer->moveTo(_windows->frameOf(shown.front()).topLeft() + QPoint(x, y));
    _pointer->click();
}

// Sends one line to quorvane's standard input and returns the first line it prints afterwards,
// without the newline.
QByteArray DesktopSession::command(const QByteArray &line)
{
    // Drops output left from before, which would otherwise be taken for the reply to this command.
    _quorvane.replies.clear();
    _quorvane.process.write(line + '\n');
    _quorvane.process.waitForBytesWritten(1000);
    QElapsedTimer waited;
    waited.start();
    qsizetype end = -1;
    while ((end = _quorvane.replies.indexOf('\n')) < 0) {
        // waitForReadyRead() lets take() fill `replies`. A second without output is no failure by
        // itself: the wait goes on until the process has ended or 10 seconds are over.
        if (waited.elapsed() > 10000 || !_quorvane.process.waitForReadyRead(1000)) {
            if (_quorvane.process.state() == QProcess::NotRunning || waited.elapsed() > 10000) {
                fail(_bench, QStringLiteral("no reply to %1:\n%2").arg(QString::fromUtf8(line), QString::fromUtf8(_quorvane.output)));
            }
        }
    }
    const QByteArray reply = _quorvane.replies.left(end);
    _quorvane.replies.remove(0, end + 1);
    return reply;
}

ProcessSample ProcessSample::of(qint64 pid)
{
    ProcessSample s;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    // The whole process's CPU time: the process line counts every thread, ended ones too.
    const QByteArray stat = readWhole(QStringLiteral("/proc/%1/stat").arg(pid));
    // The program name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from after the last one. Index 0 is then the state, and 11 and 12 are user and
    // system time in clock ticks: 150 and 50 at 100 ticks a second make 2 seconds.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 13) {
        s.cpuSeconds = (fields[11].toLongLong() + fields[12].toLongLong()) / tick;
    }
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray status = readWhole(tasks.filePath(task + QStringLiteral("/status")));
        const qint64 switches = statusField(status, "voluntary_ctxt_switches");
        // Only threads alive now are summed, so the count of a thread that ends drops out of later
        // samples.
        s.switches += switches;
        const QString name = QString::fromUtf8(readWhole(tasks.filePath(task + QStringLiteral("/comm"))).trimmed());
        // The thread id in the key keeps threads with the same name apart.
        s.switchesByThread.insert(task + u' ' + name, switches);
        ++s.threads;
    }
    const QByteArray status = readWhole(QStringLiteral("/proc/%1/status").arg(pid));
    s.rssKb = statusField(status, "VmRSS");
    s.anonKb = statusField(status, "RssAnon");
    s.fileKb = statusField(status, "RssFile");
    return s;
}

// Takes the vector by value, so sorting leaves the caller's order alone.
void printMilliseconds(const char *name, std::vector<double> milliseconds)
{
    if (milliseconds.empty()) {
        std::printf("%-22s no runs\n", name);
        return;
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    const std::size_t n = milliseconds.size();
    // An even count has two middle values, and the median is their mean: 1, 2, 4, 9 gives (2 + 4)
    // / 2 = 3. An odd count of five takes index 2.
    const double median = n % 2 ? milliseconds[n / 2] : (milliseconds[n / 2 - 1] + milliseconds[n / 2]) / 2;
    std::printf("%-22s median %7.2f ms   fastest %7.2f ms   slowest %7.2f ms   (%zu runs)\n", name, median,
                milliseconds.front(), milliseconds.back(), n);
}

// Returns false for an unknown name, or for a value that --desktop or --accessibility does not
// accept, and then leaves the session options untouched.
bool takeSessionOption(const QString &name, const QString &value, SessionOptions &session)
{
    if (name == u"--display") {
        session.display = value;
    } else if (name == u"--port") {
        session.port = value.toInt();
    } else if (name == u"--bin") {
        session.bin = value;
    } else if (name == u"--desktop" && (value == u"simulated" || value == u"real")) {
        session.realDesktop = value == u"real";
    } else if (name == u"--accessibility" && (value == u"on" || value == u"off")) {
        session.quorvaneAccessible = value == u"on";
    } else {
        return false;
    }
    return true;
}

} // namespace qv::bench

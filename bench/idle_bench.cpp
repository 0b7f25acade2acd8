// What quorvane costs while it sits in the tray: the real program on an Xvfb display with
// the simulated desktop, signed in against devcloud on loopback, main window and
// indicator up. After it has settled, the process is sampled from /proc for a while:
//
//   bin/idle_bench [--seconds N] [--settle N] [--display :N] [--port N] [--bin DIR]
//
// Printed: CPU in % of one core and wake-ups per second (voluntary context switches
// of every thread), the thread count, and resident memory split into anonymous and
// file-backed. --bin takes quorvane and devcloud from another build (to compare).
//
// The app reaches devcloud at the local deployment's fixed port. So that this never
// meets another devcloud on the machine, the bench runs in a network namespace of its
// own (a private loopback) when it may create one (as root, with unshare and ip).
//
// Signing in goes the way a user goes: "Log in" is clicked on the display (xdotool),
// the app opens the login page with $BROWSER, and a small script answers devcloud's
// form with the dev account and follows its redirect back to the app.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include <unistd.h>

namespace {

struct Options {
    int seconds = 20;
    int settle = 5;
    QString display = QStringLiteral(":75");
    int port = 47800; // the local deployment's, which the app talks to
    QString bin; // where quorvane and devcloud are; beside this program unless told
};

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "idle_bench: %s\n", qPrintable(why));
    std::exit(1);
}

// Runs the event loop until `condition` holds or `limitMs` has passed.
bool waitFor(const std::function<bool()> &condition, int limitMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!condition()) {
        if (waited.elapsed() > limitMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

// A child that is stopped with SIGTERM (then SIGKILL) when the bench ends.
class Child {
public:
    explicit Child(QString name) : _name(std::move(name)) {}
    ~Child() { stop(); }

    QProcess process;
    QByteArray output;

    void start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
    {
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process, &QProcess::readyRead, [this] { output += process.readAll(); });
        process.start(program, arguments);
        if (!process.waitForStarted(10000)) {
            fail(QStringLiteral("%1 did not start: %2").arg(_name, process.errorString()));
        }
    }

    bool said(const QByteArray &text) const { return output.contains(text); }

    void stop()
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

private:
    QString _name;
};

struct Sample {
    double cpuSeconds = 0;
    qint64 switches = 0;
    QMap<QString, qint64> switchesByThread; // "tid name"
    int threads = 0;
    qint64 rssKb = 0;
    qint64 anonKb = 0;
    qint64 fileKb = 0;
};

qint64 statusField(const QByteArray &status, const char *name)
{
    const QByteArray key = QByteArray(name) + ':';
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(key)) {
            return line.mid(key.size()).trimmed().split(' ').first().toLongLong();
        }
    }
    return 0;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Sample sample(qint64 pid)
{
    Sample s;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    // The whole process's CPU time: the process line counts every thread, ended ones too.
    const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 13) {
        s.cpuSeconds = (fields[11].toLongLong() + fields[12].toLongLong()) / tick;
    }
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray status = readAll(tasks.filePath(task + QStringLiteral("/status")));
        const qint64 switches = statusField(status, "voluntary_ctxt_switches");
        s.switches += switches;
        const QString name = QString::fromUtf8(readAll(tasks.filePath(task + QStringLiteral("/comm"))).trimmed());
        s.switchesByThread.insert(task + u' ' + name, switches);
        ++s.threads;
    }
    const QByteArray status = readAll(QStringLiteral("/proc/%1/status").arg(pid));
    s.rssKb = statusField(status, "VmRSS");
    s.anonKb = statusField(status, "RssAnon");
    s.fileKb = statusField(status, "RssFile");
    return s;
}

QString writeBrowser(const QTemporaryDir &dir)
{
    // The login page's form carries the authorize query as hidden fields: post it back with
    // the dev account, then open the address devcloud sends the browser to.
    const QString path = dir.filePath(QStringLiteral("browser.sh"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        fail(QStringLiteral("cannot write %1").arg(path));
    }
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

int run(const QProcessEnvironment &base, const QString &program, const QStringList &arguments, int limitMs = 10000)
{
    QProcess process;
    process.setProcessEnvironment(base);
    process.start(program, arguments);
    process.waitForFinished(limitMs);
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

Options parse(const QStringList &arguments)
{
    Options options;
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        const QString &name = arguments[i];
        const QString &value = arguments[i + 1];
        if (name == u"--seconds") {
            options.seconds = std::max(1, value.toInt());
        } else if (name == u"--settle") {
            options.settle = std::max(0, value.toInt());
        } else if (name == u"--display") {
            options.display = value;
        } else if (name == u"--port") {
            options.port = value.toInt();
        } else if (name == u"--bin") {
            options.bin = value;
        } else {
            fail(QStringLiteral("usage: idle_bench [--seconds N] [--settle N] [--display :N] [--port N] [--bin DIR]"));
        }
    }
    return options;
}

} // namespace

// Starts this program again inside a private network namespace; returns only when it cannot.
void enterPrivateLoopback(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("QUORVANE_BENCH_NETNS") || ::geteuid() != 0
        || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()) {
        return;
    }
    ::setenv("QUORVANE_BENCH_NETNS", "1", 1);
    std::vector<char *> arguments{const_cast<char *>("unshare"), const_cast<char *>("-n"), const_cast<char *>("--"),
                                  const_cast<char *>("sh"), const_cast<char *>("-c"),
                                  const_cast<char *>("ip link set lo up && exec \"$0\" \"$@\"")};
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    ::execvp("unshare", arguments.data());
    std::perror("idle_bench: unshare");
}

int main(int argc, char **argv)
{
    enterPrivateLoopback(argc, argv);
    QCoreApplication application(argc, argv);
    if (!qEnvironmentVariableIsSet("QUORVANE_BENCH_NETNS")) {
        std::fprintf(stderr, "idle_bench: on the shared loopback; another devcloud on the port spoils the run\n");
    }
    const Options options = parse(application.arguments());
    const QString bin = options.bin.isEmpty() ? QCoreApplication::applicationDirPath() : options.bin;
    for (const char *tool : {"Xvfb", "xdotool", "curl"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            fail(QStringLiteral("needs %1 on PATH").arg(QString::fromLatin1(tool)));
        }
    }

    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("DISPLAY"), options.display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("BROWSER"), writeBrowser(home));
    environment.insert(QStringLiteral("DEVCLOUD_PORT"), QString::number(options.port));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));

    Child xvfb(QStringLiteral("Xvfb"));
    xvfb.start(QStringLiteral("Xvfb"), {options.display, QStringLiteral("-screen"), QStringLiteral("0"),
                                        QStringLiteral("1920x1080x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")},
               environment);
    const QString xdotool = QStringLiteral("xdotool");
    if (!waitFor([&] { return run(environment, xdotool, {QStringLiteral("getmouselocation")}) == 0; }, 10000)) {
        fail(QStringLiteral("Xvfb did not come up on %1").arg(options.display));
    }

    Child devcloud(QStringLiteral("devcloud"));
    devcloud.start(bin + QStringLiteral("/devcloud"), {QStringLiteral("--port"), QString::number(options.port)}, environment);
    if (!waitFor([&] { return devcloud.said("listening on"); }, 10000)) {
        fail(QStringLiteral("devcloud did not start: %1").arg(QString::fromUtf8(devcloud.output)));
    }

    Child quorvane(QStringLiteral("quorvane"));
    quorvane.start(bin + QStringLiteral("/quorvane"), {QStringLiteral("--simulated-desktop")}, environment);
    if (!waitFor([&] { return quorvane.said("MainWindow: shown"); }, 30000)) {
        fail(QStringLiteral("quorvane showed no window: %1").arg(QString::fromUtf8(quorvane.output)));
    }

    // "Log in" sits in the middle of the login view's right-hand panel: click it.
    const QString signedIn = home.filePath(QStringLiteral("signed-in"));
    const bool loggedIn = waitFor(
        [&] {
            run(environment, xdotool,
                {QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^quorvane$"), QStringLiteral("mousemove"),
                 QStringLiteral("--window"), QStringLiteral("%1"), QStringLiteral("850"), QStringLiteral("350"),
                 QStringLiteral("click"), QStringLiteral("1")});
            return waitFor([&] { return QFile::exists(signedIn); }, 3000);
        },
        40000);
    if (!loggedIn) {
        fail(QStringLiteral("the sign-in did not happen:\n%1").arg(QString::fromUtf8(quorvane.output)));
    }
    const qint64 pid = quorvane.process.processId();
    waitFor([] { return false; }, options.settle * 1000);

    const Sample before = sample(pid);
    QElapsedTimer span;
    span.start();
    waitFor([] { return false; }, options.seconds * 1000);
    const Sample after = sample(pid);
    const double elapsed = span.nsecsElapsed() / 1e9;

    std::printf("idle, signed in, %.1f s after %d s settling:\n", elapsed, options.settle);
    std::printf("  CPU        %6.2f %% of a core\n", 100.0 * (after.cpuSeconds - before.cpuSeconds) / elapsed);
    std::printf("  wake-ups   %6.1f /s (voluntary context switches, all threads)\n",
                (after.switches - before.switches) / elapsed);
    std::printf("  threads    %6d\n", after.threads);
    std::printf("  RSS        %6.1f MB (anonymous %.1f MB, file-backed %.1f MB)\n", after.rssKb / 1024.0,
                after.anonKb / 1024.0, after.fileKb / 1024.0);
    for (auto thread = after.switchesByThread.cbegin(); thread != after.switchesByThread.cend(); ++thread) {
        const double rate = (thread.value() - before.switchesByThread.value(thread.key())) / elapsed;
        if (rate >= 0.05) {
            std::printf("    %-28s %6.1f wake-ups/s\n", qPrintable(thread.key()), rate);
        }
    }
    std::fflush(stdout);
    if (qEnvironmentVariableIsSet("IDLE_BENCH_LOG")) {
        std::fprintf(stderr, "%s\n", quorvane.output.constData());
    }

    quorvane.stop();
    devcloud.stop();
    xvfb.stop();
    return 0;
}

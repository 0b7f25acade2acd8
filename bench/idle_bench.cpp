// What quorvane costs while it sits in the tray: the real program on an Xvfb display with
// the simulated desktop, signed in against devcloud on loopback, main window and
// indicator up. After it has settled, the process is sampled from /proc for a while:
//
//   bin/idle_bench [--seconds N] [--settle N] [--display :N] [--port N] [--bin DIR]
//                  [--desktop simulated|real] [--accessibility on|off]
//
// With "--desktop real" quorvane runs on the real platform (the X server's windows, keys
// and clipboard, a private session and accessibility bus), as desktop_dictation_bench
// explains; the front window is then the window system's.
//
// Printed: CPU in % of one core and wake-ups per second (voluntary context switches
// of every thread), the thread count, and resident memory split into anonymous and
// file-backed. --bin takes quorvane and devcloud from another build (to compare).
//
// The session (a private loopback, signing in) is bench/desktop_session.h's.

#include "desktop_session.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

using namespace qv::bench;

namespace {

constexpr const char *kBench = "idle_bench";

struct Options {
    int seconds = 20;
    int settle = 5;
    SessionOptions session;
};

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
        } else if (!takeSessionOption(name, value, options.session)) {
            fail(kBench, QStringLiteral("usage: idle_bench [--seconds N] [--settle N] [--display :N] [--port N] [--bin DIR] "
                                        "[--desktop simulated|real] [--accessibility on|off]"));
        }
    }
    return options;
}

} // namespace

int main(int argc, char **argv)
{
    enterPrivateLoopback(argc, argv);
    QCoreApplication application(argc, argv);
    const Options options = parse(application.arguments());
    DesktopSession session(kBench, options.session);
    const qint64 pid = session.quorvanePid();
    waitFor([] { return false; }, options.settle * 1000);

    const ProcessSample before = ProcessSample::of(pid);
    QElapsedTimer span;
    span.start();
    waitFor([] { return false; }, options.seconds * 1000);
    const ProcessSample after = ProcessSample::of(pid);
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
        std::fprintf(stderr, "%s\n", session.quorvane().output.constData());
    }
    return 0;
}

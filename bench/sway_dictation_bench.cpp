// Release to text in a native GTK 4 field on a Wayland desktop: headless sway with
// Xwayland (apps/desktop/native/test/sway_desktop.h), the real quorvane signed in against
// devcloud, gnome-text-editor on Wayland in front. The desktop's shortcut drives the
// dictation: each run sends `quorvane --push-to-talk press`, holds for --hold
// milliseconds once the recording has started, and times from the start of the `release`
// command (as the desktop runs it) until the editor's text (read over the accessibility bus at every
// turn of the wait) holds one more transcript. A first dictation warms up and is not counted.
//
//   bin/sway_dictation_bench [--runs N] [--hold MS]
//
// Prints each run and the median, minimum and maximum in milliseconds.

#include "apps/desktop/native/test/sway_desktop.h"
#include "apps/desktop/native/test/x_session.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using namespace qv::test::sway;
using qv::test::pumpUntil;

bool command(const QProcessEnvironment &environment, const char *action)
{
    QProcess run;
    run.setProcessEnvironment(environment);
    run.start(QStringLiteral(BUILD_FOLDER "/bin/quorvane"), {QStringLiteral("--push-to-talk"), QString::fromLatin1(action)});
    return run.waitForFinished(30000) && run.exitCode() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    QCoreApplication app(argc, argv);
    int runs = 10;
    int holdMs = 400;
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--runs")) {
            runs = std::max(1, arguments.at(i + 1).toInt());
        } else if (arguments.at(i) == QLatin1String("--hold")) {
            holdMs = std::max(0, arguments.at(i + 1).toInt());
        }
    }

    qv::test::SessionBuses buses;
    if (!buses.running()) {
        std::fprintf(stderr, "no private session bus (dbus-daemon, at-spi2-core)\n");
        return 1;
    }
    Desktop desktop;
    if (!desktop.sway.running() || !desktop.keyboard.usable()) {
        std::fprintf(stderr, "sway with Xwayland did not start:\n%s\n", desktop.sway.said().c_str());
        return 1;
    }
    ::setenv("DISPLAY", qPrintable(desktop.sway.display), 1);
    if (const std::string failed = startQuorvane(desktop); !failed.empty()) {
        std::fprintf(stderr, "%s\n", failed.c_str());
        return 1;
    }
    QProcessEnvironment environment = desktop.home.environment;
    environment.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
    Program editor;
    editor.start(QStringLiteral("gnome-text-editor"), {QStringLiteral("--standalone")}, environment);
    std::optional<UiElement> onBus;
    if (!pumpUntil([&] { return desktop.sway.showsWindowOf(editor.pid(), environment) || !editor.running(); }, kLimit)
        || !pumpUntil([&] { return (onBus = desktop.reader.application(editor.pid())).has_value(); }, kLimit)) {
        std::fprintf(stderr, "gnome-text-editor did not come up on the accessibility bus\n");
        return 1;
    }
    desktop.sway.focus(editor.pid(), environment);
    pumpUntil([&] { return desktop.reader.focusedText(*onBus).has_value(); }, kLimit);

    std::vector<double> times;
    for (int run = 0; run <= runs; ++run) {
        const qsizetype from = desktop.quorvane.output().size();
        const qsizetype before = desktop.reader.focusedText(*onBus).value_or(QString()).count(kTranscript);
        if (!command(environment, "press")) {
            std::fprintf(stderr, "the press did not reach quorvane\n");
            return 1;
        }
        pumpUntil([&] { return logged(desktop.quorvane, "dictation_started", from) || !desktop.quorvane.running(); }, kLimit);
        QElapsedTimer held;
        held.start();
        pumpUntil([&] { return held.elapsed() >= holdMs; }, kLimit);
        QElapsedTimer released;
        released.start();
        if (!command(environment, "release")) {
            std::fprintf(stderr, "the release did not reach quorvane\n");
            return 1;
        }
        const bool landed = pumpUntil(
            [&] { return desktop.reader.focusedText(*onBus).value_or(QString()).count(kTranscript) > before; }, kLimit);
        const double ms = double(released.nsecsElapsed()) / 1e6;
        if (!landed) {
            std::fprintf(stderr, "run %d: the text did not land:\n%s\n", run,
                         desktop.quorvane.output().mid(from).constData());
            return 1;
        }
        pumpUntil([&] { return dictationEnded(desktop.quorvane, from); }, kLimit);
        if (run == 0) {
            std::printf("warm-up: %.1f ms\n", ms);
            continue;
        }
        std::printf("run %d: %.1f ms\n", run, ms);
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    std::printf("release to text in gnome-text-editor (GTK 4, Wayland) on sway, %zu runs: median %.1f ms, min %.1f ms, "
                "max %.1f ms\n",
                times.size(), times[times.size() / 2], times.front(), times.back());
    return 0;
}

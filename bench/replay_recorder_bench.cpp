// What the session replay's recorder costs the main instance over a stretch of use: a
// window the size of the main window (1000 x 700) with the kinds of content the app
// shows (texts, fields, a list, buttons with icons, a long text) changing ten times a
// second, recorded at the deployment's settings on Qt's offscreen platform:
//
//   bin/replay_recorder_bench [--seconds N]      (60 by default)
//
// Printed: the CPU time of each frame (render with masking, JPEG encoding, ring upkeep;
// thread CPU time, median and worst) and its share of one core at the recording rate,
// the ring's size (frames, bytes) at the end and at most, and the process's resident
// memory before recording and at the end. The recorder runs on the UI thread, so its
// CPU is the UI thread's time inside each frame.

#include "packages/crash_reporting/replay_recorder.h"
#include "runtime/async/clock.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

QIcon icon(QColor colour)
{
    QPixmap pixmap(24, 24);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

// A main window's worth of content, changing as a user works in it.
class Workspace {
public:
    Workspace()
    {
        window.resize(1000, 700);
        auto *layout = new QVBoxLayout(&window);
        title = new QLabel(QStringLiteral("Dictation"));
        title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold"));
        layout->addWidget(title);
        field = new QLineEdit;
        layout->addWidget(field);
        list = new QListWidget;
        for (int i = 0; i < 30; ++i) {
            list->addItem(new QListWidgetItem(icon(QColor::fromHsv(i * 12, 160, 200)),
                                              QStringLiteral("Transcript %1: findings unremarkable, follow-up in six weeks").arg(i)));
        }
        layout->addWidget(list, 1);
        text = new QTextEdit;
        layout->addWidget(text, 1);
        for (const char *name : {"Copy", "Delete", "Settings"}) {
            auto *button = new QPushButton(icon(Qt::darkCyan), QString::fromLatin1(name));
            layout->addWidget(button);
        }
        window.show();
    }

    // One step of use: a word typed, a line added, the list scrolled.
    void step()
    {
        ++_steps;
        field->setText(field->text() + QStringLiteral(" word%1").arg(_steps % 100));
        if (field->text().size() > 120) {
            field->clear();
        }
        if (_steps % 10 == 0) {
            text->append(QStringLiteral("The patient reports intermittent pain, line %1.").arg(_steps / 10));
        }
        list->setCurrentRow(_steps % list->count());
    }

    QWidget window;

private:
    QLabel *title = nullptr;
    QLineEdit *field = nullptr;
    QListWidget *list = nullptr;
    QTextEdit *text = nullptr;
    int _steps = 0;
};

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    int seconds = 60;
    const QStringList arguments = app.arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == u"--seconds") {
            seconds = std::max(1, arguments[i + 1].toInt());
        } else {
            std::fprintf(stderr, "usage: replay_recorder_bench [--seconds N]\n");
            return 2;
        }
    }

    Workspace workspace;
    QCoreApplication::processEvents();
    qv::SystemClock clock;
    const qint64 residentBefore = residentKb();
    qv::crash::ReplayRecorder recorder([&workspace] { return &workspace.window; }, clock);
    const qv::crash::ReplayRecorder::Settings settings = recorder.settings();

    QTimer use;
    use.setInterval(100);
    QObject::connect(&use, &QTimer::timeout, [&workspace] { workspace.step(); });
    use.start();

    // The recorder's own timer does this once per interval; timed here frame by frame.
    std::vector<double> frameMs;
    qsizetype mostBytes = 0;
    std::size_t mostFrames = 0;
    QTimer frames;
    frames.setInterval(settings.interval);
    QObject::connect(&frames, &QTimer::timeout, [&] {
        const double start = threadCpuMs();
        recorder.captureFrame();
        frameMs.push_back(threadCpuMs() - start);
        mostBytes = std::max(mostBytes, recorder.bufferedBytes());
        mostFrames = std::max(mostFrames, recorder.bufferedFrames());
    });
    frames.start();
    QTimer::singleShot(std::chrono::seconds(seconds), &app, &QCoreApplication::quit);
    app.exec();

    std::vector<double> sorted = frameMs;
    std::sort(sorted.begin(), sorted.end());
    double total = 0;
    for (double ms : frameMs) {
        total += ms;
    }
    const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    const double worst = sorted.empty() ? 0 : sorted.back();
    std::printf("replay_recorder_bench: %d s of use, a frame every %lld ms, at most %d px wide, JPEG quality %d\n",
                seconds, qint64(settings.interval.count()), settings.maxWidth, settings.jpegQuality);
    std::printf("  frames recorded          %zu\n", frameMs.size());
    std::printf("  CPU per frame            median %.1f ms, worst %.1f ms\n", median, worst);
    std::printf("  CPU share of one core    %.2f %%\n", total / (seconds * 10.0));
    std::printf("  ring at the end          %zu frames, %lld KiB (bound %lld KiB, %lld s)\n", recorder.bufferedFrames(),
                qint64(recorder.bufferedBytes() / 1024), qint64(settings.maxBytes / 1024),
                qint64(settings.window.count()));
    std::printf("  ring at most             %zu frames, %lld KiB\n", mostFrames, qint64(mostBytes / 1024));
    std::printf("  resident memory          %lld KiB before, %lld KiB at the end (%+lld KiB)\n", residentBefore,
                residentKb(), residentKb() - residentBefore);
    return 0;
}

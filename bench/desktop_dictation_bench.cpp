// Dictating into another application through the real quorvane: the program on an
// Xvfb display with the simulated desktop and a simulated microphone (a tone), signed
// in against devcloud on loopback, whose speech stand-in answers every utterance at
// once with its fixed transcript.
//
//   bin/desktop_dictation_bench [--runs N] [--hold MS] [--dictate-seconds N] [--bin DIR]
//                               [--display :N] [--port N] [--microphone tone|varying|wav:PATH]
//                               [--desktop simulated|real] [--accessibility on|off]
//
// With "--desktop real" quorvane runs on the real platform instead: the keys are the X
// server's (xdotool), the other application is a Qt line edit of the tests
// (quorvane_xvfb_text_field, on the accessibility bus of a private session bus) that
// prints its text as it changes, and "--accessibility on" puts quorvane itself on that
// bus too (QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1), as with the desktop's accessibility on.
//
// The new user's onboarding is skipped with three clicks; another application with an
// empty text field is put in front. Each run holds the push-to-talk keys (control and
// meta, the new user's combination) for --hold milliseconds, releases meta and times
// the release until the text stands in the other application's field (the field is
// read with the simulated desktop's "state" about every millisecond); the time the app
// logs its paste is shown beside it. A first dictation warms up and is not counted.
// Then the keys are held for --dictate-seconds (default 10) and the program's CPU is
// sampled from /proc while it records and streams (0 leaves this out). The tone holds
// one level, so the indicator's bars stand still; "varying" (a tone whose loudness
// steps every 100 ms, as speech moves the bars) or a recording of your own
// (wav:PATH, played in a loop) keeps them moving.
//
// The session (a private loopback, signing in) is bench/desktop_session.h's.

#include "desktop_session.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace qv::bench;

namespace {

constexpr const char *kBench = "desktop_dictation_bench";
constexpr const char *kPasteLog = "TextInsertion: pasting";

constexpr const char *kUsage = "usage: desktop_dictation_bench [--runs N] [--hold MS] [--dictate-seconds N] "
                               "[--bin DIR] [--display :N] [--port N] [--microphone tone|varying|wav:PATH] "
                               "[--desktop simulated|real] [--accessibility on|off]";

struct Options {
    int runs = 20;
    int holdMs = 600;
    int dictateSeconds = 10;
    QString microphone = QStringLiteral("tone");
    SessionOptions session;
};

Options parse(const QStringList &arguments)
{
    Options options;
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        const QString &name = arguments[i];
        const QString &value = arguments[i + 1];
        if (name == u"--runs") {
            options.runs = std::max(1, value.toInt());
        } else if (name == u"--hold") {
            options.holdMs = std::max(300, value.toInt());
        } else if (name == u"--dictate-seconds") {
            options.dictateSeconds = std::max(0, value.toInt());
        } else if (name == u"--microphone") {
            options.microphone = value;
        } else if (!takeSessionOption(name, value, options.session)) {
            fail(kBench, QString::fromLatin1(kUsage));
        }
    }
    return options;
}

// Four seconds of a 440 Hz tone at 48 kHz whose loudness steps every 100 ms through
// levels from near silence to a full bar, as a WAV file in `folder`.
QString writeVaryingRecording(const QString &folder)
{
    constexpr int rate = 48000;
    constexpr std::array<double, 8> loudness{0.002, 0.04, 0.01, 0.08, 0.02, 0.06, 0.004, 0.03};
    QByteArray pcm;
    for (int i = 0; i < 4 * rate; ++i) {
        const double level = loudness[(i / (rate / 10)) % loudness.size()];
        const auto sample = qint16(std::lround(32767 * level * std::sin(2 * M_PI * 440 * i / rate)));
        pcm.append(reinterpret_cast<const char *>(&sample), 2);
    }
    const auto le32 = [](quint32 v) { v = qToLittleEndian(v); return QByteArray(reinterpret_cast<const char *>(&v), 4); };
    const auto le16 = [](quint16 v) { v = qToLittleEndian(v); return QByteArray(reinterpret_cast<const char *>(&v), 2); };
    const QByteArray wav = "RIFF" + le32(36 + pcm.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(rate)
        + le32(rate * 2) + le16(2) + le16(16) + "data" + le32(pcm.size()) + pcm;
    const QString path = folder + QStringLiteral("/varying.wav");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(wav) != wav.size()) {
        fail(kBench, QStringLiteral("cannot write %1").arg(path));
    }
    return path;
}

// The field's text from a "state" reply: front=... field="TEXT" selection=...
QByteArray fieldOf(const QByteArray &state)
{
    const qsizetype start = state.indexOf("field=\"");
    const qsizetype end = state.lastIndexOf("\" selection=");
    return start < 0 || end < start ? QByteArray() : state.mid(start + 7, end - start - 7);
}

void expectOk(DesktopSession &session, const QByteArray &command)
{
    const QByteArray reply = session.command(command);
    if (reply != "ok") {
        fail(kBench, QStringLiteral("%1: %2").arg(QString::fromUtf8(command), QString::fromUtf8(reply)));
    }
}

struct Dictation {
    double releaseToFieldMs = -1;
    double releaseToPasteLogMs = -1;
};

// The other application and the keys: the simulated desktop's, or on the real platform
// the X server's and a line edit of its own.
class Desk {
public:
    Desk(DesktopSession &session, bool real) : _session(session), _real(real) {}

    void start()
    {
        if (!_real) {
            expectOk(_session, "front other");
            return;
        }
        QProcessEnvironment environment = _session.environment();
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        _field.start(QCoreApplication::applicationDirPath() + QStringLiteral("/quorvane_xvfb_text_field"),
                     {QString(), QStringLiteral("0"), QStringLiteral("0")}, environment);
        if (!waitFor([&] { return _field.said("ready\n"); }, 10000)) {
            fail(kBench, QStringLiteral("the text field did not start: %1").arg(QString::fromUtf8(_field.output)));
        }
    }

    // An empty field with the keyboard focus.
    void clearField()
    {
        if (!_real) {
            expectOk(_session, "field");
            return;
        }
        _session.xdotool({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^text field$"),
                          QStringLiteral("windowfocus")});
        _session.xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("BackSpace")});
        waitFor([&] { return fieldText().isEmpty(); }, 2000);
        _typed = _field.output.size();
    }

    void press(const char *key) { keys(key, true); }
    void release(const char *key) { keys(key, false); }

    // The field's text now.
    QByteArray fieldText()
    {
        if (!_real) {
            return fieldOf(_session.command("state"));
        }
        // The field's output, and quorvane's log, arrive through the event loop.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        const qsizetype line = _field.output.lastIndexOf("text:");
        if (line < _typed) {
            return {};
        }
        return _field.output.mid(line + 5, _field.output.indexOf('\n', line) - line - 5);
    }

private:
    void keys(const char *key, bool down)
    {
        if (!_real) {
            expectOk(_session, QByteArray(down ? "press " : "release ") + key);
            return;
        }
        const QString name = QByteArray(key) == "meta" ? QStringLiteral("Super_L") : QStringLiteral("Control_L");
        _session.xdotool({down ? QStringLiteral("keydown") : QStringLiteral("keyup"), name});
    }

    DesktopSession &_session;
    bool _real;
    Child _field{QStringLiteral("text field")};
    qsizetype _typed = 0;
};

// Holds the key, releases it and waits for the field to fill.
Dictation dictate(DesktopSession &session, Desk &desk, int holdMs, int limitMs)
{
    desk.clearField();
    desk.press("control");
    desk.press("meta");
    waitFor([] { return false; }, holdMs);
    const qsizetype logged = session.quorvane().output.size();
    QElapsedTimer released;
    released.start();
    desk.release("meta");
    Dictation result;
    while (released.elapsed() < limitMs) {
        const QByteArray field = desk.fieldText();
        const double now = released.nsecsElapsed() / 1e6;
        if (result.releaseToPasteLogMs < 0 && session.quorvane().output.indexOf(kPasteLog, logged) >= 0) {
            result.releaseToPasteLogMs = now;
        }
        if (!field.isEmpty()) {
            result.releaseToFieldMs = now;
            break;
        }
        QThread::usleep(1000);
    }
    desk.release("control");
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    enterPrivateLoopback(argc, argv);
    QCoreApplication application(argc, argv);
    Options options = parse(application.arguments());
    QTemporaryDir recordings;
    if (options.microphone == u"varying") {
        options.microphone = QStringLiteral("wav:") + writeVaryingRecording(recordings.path());
    }
    options.session.quorvaneArguments = {QStringLiteral("--microphone"), options.microphone};
    DesktopSession session(kBench, options.session);
    Desk desk(session, options.session.realDesktop);
    desk.start();
    // The new user's onboarding: a goal, "Weiter", then "Überspringen" on the microphone
    // test; the first dictation after it may take a while. On the main screen the same
    // clicks hit nothing, so they are repeated until a dictation gets through.
    Dictation warm;
    for (int attempt = 0; attempt < 10 && warm.releaseToFieldMs < 0; ++attempt) {
        waitFor([] { return false; }, 1000);
        session.click(662, 272);
        waitFor([] { return false; }, 500);
        session.click(779, 646);
        waitFor([] { return false; }, 1500);
        session.click(919, 53);
        waitFor([] { return false; }, 1000);
        warm = dictate(session, desk, options.holdMs, 3000);
    }
    if (warm.releaseToFieldMs < 0) {
        fail(kBench, QStringLiteral("no dictation reached the field:\n%1").arg(QString::fromUtf8(session.quorvane().output)));
    }

    std::vector<double> toField;
    std::vector<double> toPaste;
    for (int run = 0; run < options.runs; ++run) {
        const Dictation result = dictate(session, desk, options.holdMs, 5000);
        if (result.releaseToFieldMs < 0) {
            fail(kBench, QStringLiteral("run %1: the text did not reach the field").arg(run + 1));
        }
        toField.push_back(result.releaseToFieldMs);
        if (result.releaseToPasteLogMs >= 0) {
            toPaste.push_back(result.releaseToPasteLogMs);
        }
        // The app puts the user's clipboard back after its paste: let that settle.
        waitFor([] { return false; }, 300);
    }
    printMilliseconds("release -> paste log", toPaste);
    printMilliseconds("release -> text", toField);
    std::fflush(stdout);

    if (options.dictateSeconds > 0) {
        desk.press("control");
        desk.press("meta");
        waitFor([] { return false; }, 1000);
        const ProcessSample before = ProcessSample::of(session.quorvanePid());
        QElapsedTimer span;
        span.start();
        waitFor([] { return false; }, options.dictateSeconds * 1000);
        const ProcessSample after = ProcessSample::of(session.quorvanePid());
        const double elapsed = span.nsecsElapsed() / 1e9;
        desk.release("meta");
        desk.release("control");
        std::printf("dictating, %.1f s:\n", elapsed);
        std::printf("  CPU        %6.2f %% of a core\n", 100.0 * (after.cpuSeconds - before.cpuSeconds) / elapsed);
        std::printf("  wake-ups   %6.1f /s (voluntary context switches, all threads)\n",
                    (after.switches - before.switches) / elapsed);
        for (auto thread = after.switchesByThread.cbegin(); thread != after.switchesByThread.cend(); ++thread) {
            const double rate = (thread.value() - before.switchesByThread.value(thread.key())) / elapsed;
            if (rate >= 1) {
                std::printf("    %-28s %6.1f wake-ups/s\n", qPrintable(thread.key()), rate);
            }
        }
    }
    if (qEnvironmentVariableIsSet("BENCH_LOG")) {
        std::fprintf(stderr, "%s\n", session.quorvane().output.constData());
    }
    return 0;
}

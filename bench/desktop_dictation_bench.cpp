// Dictating into another application through the real quorvane: the program on an
// Xvfb display with the simulated desktop and a simulated microphone (a tone), signed
// in against devcloud on loopback, whose speech stand-in answers every utterance at
// once with its fixed transcript.
//
//   bin/desktop_dictation_bench [--runs N] [--hold MS] [--dictate-seconds N] [--bin DIR]
//                               [--display :N] [--port N] [--microphone tone|varying|wav:PATH]
//                               [--desktop simulated|real] [--accessibility on|off]
//                               [--field line-edit|writer|kwrite|kate|gnome-text-editor|mousepad|emacs]
//
// With "--desktop real" quorvane runs on the real platform instead: the keys are the X
// server's (typed through its test extension), the other application is a Qt line edit of the tests
// (quorvane_xvfb_text_field, on the accessibility bus of a private session bus) that
// prints its text as it changes, and "--accessibility on" puts quorvane itself on that
// bus too (QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1), as with the desktop's accessibility on.
// "--field writer" puts LibreOffice Writer there instead (an empty text document, its
// own profile), whose paragraph is read over the accessibility bus: the one that last
// announced it took the focus. "--field kwrite", "kate", "gnome-text-editor" (GTK 4 on
// X), "mousepad" or "emacs" (GTK Emacs without the user's setup) puts that editor there,
// on an empty file; its text is not read, and a run ends at the paste keystroke. On the
// real platform every run also times the release until the paste keystroke (the V key
// going down, as the X server's raw events show it; Insert for Emacs, which is pasted
// into with Shift+Insert), which quorvane sends once the editor can see the text
// offered: run it with "--accessibility off" for quorvane off the bus.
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

#include "apps/desktop/native/test/x_test_keyboard.h"
#include "testkit/libreoffice_profile.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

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
                               "[--desktop simulated|real] [--accessibility on|off] "
                               "[--field line-edit|writer|kwrite|kate|gnome-text-editor|mousepad|emacs]";

const QStringList kEditors{QStringLiteral("kwrite"), QStringLiteral("kate"), QStringLiteral("gnome-text-editor"),
                           QStringLiteral("mousepad"), QStringLiteral("emacs")};

struct Options {
    int runs = 20;
    int holdMs = 600;
    int dictateSeconds = 10;
    QString microphone = QStringLiteral("tone");
    bool writer = false;
    QString editor; // one of kEditors, or none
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
        } else if (name == u"--field" && (value == u"line-edit" || value == u"writer" || kEditors.contains(value))) {
            options.writer = value == u"writer";
            options.editor = kEditors.contains(value) ? value : QString();
        } else if (!takeSessionOption(name, value, options.session)) {
            fail(kBench, QString::fromLatin1(kUsage));
        }
    }
    if ((options.writer || !options.editor.isEmpty()) && !options.session.realDesktop) {
        fail(kBench, QStringLiteral("--field writer or an editor needs --desktop real"));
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
    double releaseToPasteKeyMs = -1;
};

// The paste keystroke's key (`keysym`) going down anywhere on the display, whoever sends
// it (XInput2 raw events on a connection of its own).
class PasteKeyWatch {
public:
    PasteKeyWatch(const QString &display, KeySym keysym) : _display(XOpenDisplay(display.toLocal8Bit().constData()))
    {
        int event = 0;
        int error = 0;
        int major = 2;
        int minor = 0;
        if (!_display || !XQueryExtension(_display, "XInputExtension", &_opcode, &event, &error)
            || XIQueryVersion(_display, &major, &minor) != Success) {
            fail(kBench, QStringLiteral("no XInput2 on %1").arg(display));
        }
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XIEventMask mask{XIAllMasterDevices, int(sizeof(bits)), bits};
        XISelectEvents(_display, DefaultRootWindow(_display), &mask, 1);
        _key = XKeysymToKeycode(_display, keysym);
        XSync(_display, False);
    }
    ~PasteKeyWatch()
    {
        if (_display) {
            XCloseDisplay(_display);
        }
    }

    // Forgets what came so far.
    void reset()
    {
        XSync(_display, False);
        seen();
    }
    // Whether the key went down since the last reset or look; does not wait.
    bool seen()
    {
        bool pressed = false;
        while (XPending(_display) > 0) {
            XEvent event;
            XNextEvent(_display, &event);
            XGenericEventCookie *cookie = &event.xcookie;
            if (cookie->type == GenericEvent && cookie->extension == _opcode && XGetEventData(_display, cookie)) {
                pressed = pressed || static_cast<const XIRawEvent *>(cookie->data)->detail == _key;
                XFreeEventData(_display, cookie);
            }
        }
        return pressed;
    }

private:
    Display *_display;
    int _opcode = -1;
    KeyCode _key = 0;
};

// LibreOffice Writer's paragraph, read over the accessibility bus as the user's other
// application: the element that announced last that it took the keyboard focus.
class WriterParagraph final : public QObject {
    Q_OBJECT

public:
    explicit WriterParagraph(const QProcessEnvironment &environment)
        : _session(QDBusConnection::connectToBus(environment.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")),
                                                 QStringLiteral("bench-session")))
    {
        const QDBusMessage address = _session.call(QDBusMessage::createMethodCall(
            QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")));
        _bus = QDBusConnection::connectToBus(address.arguments().value(0).toString(), QStringLiteral("bench-accessibility"));
        if (!_bus.isConnected()) {
            fail(kBench, QStringLiteral("no accessibility bus"));
        }
        _bus.connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Object"), QStringLiteral("StateChanged"),
                     {QStringLiteral("focused")}, QString(), this, SLOT(stateChanged(QDBusMessage)));
        QDBusMessage listen = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/registry"),
                                                             QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("RegisterEvent"));
        listen.setArguments({QStringLiteral("object:state-changed:focused"), QStringList(), QString()});
        _bus.call(listen);
    }
    ~WriterParagraph() override
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("bench-accessibility"));
        QDBusConnection::disconnectFromBus(QStringLiteral("bench-session"));
    }

    bool found() const { return !_path.isEmpty(); }

    // Its text; empty also when it does not answer.
    QByteArray text()
    {
        QDBusMessage get = QDBusMessage::createMethodCall(_service, _path, QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("GetText"));
        get.setArguments({0, -1});
        return _bus.call(get, QDBus::Block, 1000).arguments().value(0).toString().toUtf8();
    }

public Q_SLOTS:
    void stateChanged(const QDBusMessage &message)
    {
        if (message.arguments().value(1).toInt() != 1) {
            return;
        }
        QDBusMessage role = QDBusMessage::createMethodCall(message.service(), message.path(), QStringLiteral("org.a11y.atspi.Accessible"),
                                                           QStringLiteral("GetRole"));
        // A paragraph, as the protocol numbers roles.
        if (_bus.call(role, QDBus::Block, 1000).arguments().value(0).toUInt() == 73) {
            _service = message.service();
            _path = message.path();
        }
    }

private:
    QDBusConnection _session;
    QDBusConnection _bus{QString()};
    QString _service;
    QString _path;
};

// The other application and the keys: the simulated desktop's, or on the real platform
// the X server's and a line edit of its own or LibreOffice Writer.
class Desk {
public:
    Desk(DesktopSession &session, bool real, bool writer, QString editor)
        : _session(session), _real(real), _writer(writer), _editor(std::move(editor))
    {
    }

    // An editor whose text is not read: a run ends at the paste keystroke.
    bool unread() const { return !_editor.isEmpty(); }
    // The key of the paste keystroke quorvane sends there.
    KeySym pasteKey() const { return _editor == u"emacs" ? XK_Insert : XK_v; }

    void start()
    {
        if (!_real) {
            expectOk(_session, "front other");
            return;
        }
        QProcessEnvironment environment = _session.environment();
        if (_writer) {
            startWriter(environment);
            return;
        }
        if (!_editor.isEmpty()) {
            startEditor(environment);
            return;
        }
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
        focusField();
        if (!_editor.isEmpty()) {
            // Emacs selects the whole text with Control-X H.
            if (_editor == u"emacs") {
                type({"Control_L", "x"});
                type({"h"});
            } else {
                type({"Control_L", "a"});
            }
            type({"Delete"});
            return;
        }
        type({"Control_L", "a"});
        type({"BackSpace"});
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
        if (_paragraph) {
            return _paragraph->text();
        }
        const qsizetype line = _field.output.lastIndexOf("text:");
        if (line < _typed) {
            return {};
        }
        return _field.output.mid(line + 5, _field.output.indexOf('\n', line) - line - 5);
    }

private:
    // The other application's shown windows: the editor's or Writer's by their class (Writer
    // runs in a process its command starts), the line edit's by its process.
    QList<unsigned long> fieldWindows() const
    {
        XWindowTree &windows = _session.windows();
        if (_writer) {
            return windows.shownWindowsOfClass(QStringLiteral("libreoffice-writer"));
        }
        if (!_editor.isEmpty()) {
            return windows.shownWindowsOfClass(_editor);
        }
        return windows.shownWindowsOf(_field.process.processId());
    }

    bool focusField()
    {
        const QList<unsigned long> shown = fieldWindows();
        if (shown.isEmpty()) {
            return false;
        }
        _session.windows().focus(shown.front());
        return true;
    }

    // Beside quorvane's window, which the onboarding's clicks go to.
    void placeField()
    {
        for (unsigned long window : fieldWindows()) {
            _session.windows().place(window, QRect(1200, 0, 700, 700));
        }
    }

    // Presses the keys in order and lets them go in reverse, as a shortcut is typed.
    void type(std::initializer_list<const char *> keys)
    {
        XTestKeyboard &keyboard = this->keyboard();
        for (const char *key : keys) {
            keyboard.press(key);
        }
        for (auto key = std::rbegin(keys); key != std::rend(keys); ++key) {
            keyboard.release(*key);
        }
    }

    // The X server's keyboard, once the session's display is up.
    XTestKeyboard &keyboard()
    {
        if (!_keyboard) {
            _keyboard = std::make_unique<XTestKeyboard>();
            if (!_keyboard->usable()) {
                fail(kBench, QStringLiteral("no X test extension on the session's display"));
            }
        }
        return *_keyboard;
    }

    void startEditor(QProcessEnvironment environment)
    {
        const QString home = environment.value(QStringLiteral("HOME"));
        const QString document = home + QStringLiteral("/editor.txt");
        QFile empty(document);
        if (!empty.open(QIODevice::WriteOnly)) {
            fail(kBench, QStringLiteral("cannot write %1").arg(document));
        }
        QStringList arguments{document};
        QString program = _editor;
        if (_editor == u"emacs") {
            // Nothing of the user's setup, nothing that asks a question.
            program = QStringLiteral("emacs-gtk");
            arguments = QStringList{QStringLiteral("-Q"), QStringLiteral("--eval"),
                                    QStringLiteral("(setq make-backup-files nil create-lockfiles nil auto-save-default nil)")}
                + arguments;
        } else if (_editor == u"kate") {
            arguments.prepend(QStringLiteral("-n"));
        } else if (_editor == u"gnome-text-editor") {
            // GTK 4 on the X server, no earlier session restored.
            arguments.prepend(QStringLiteral("--standalone"));
            environment.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("x11"));
            environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
            const QString settings = home + QStringLiteral("/.config/glib-2.0/settings/keyfile");
            QDir().mkpath(QFileInfo(settings).path());
            QFile keyfile(settings);
            if (!keyfile.open(QIODevice::WriteOnly) || keyfile.write("[org/gnome/TextEditor]\nrestore-session=false\n") < 0) {
                fail(kBench, QStringLiteral("cannot write %1").arg(settings));
            }
        }
        _field.start(program, arguments, environment);
        if (!waitFor([&] { return !fieldWindows().isEmpty(); }, 60000)) {
            fail(kBench, QStringLiteral("%1 showed no window: %2").arg(_editor, QString::fromUtf8(_field.output)));
        }
        placeField();
    }

    void startWriter(const QProcessEnvironment &environment)
    {
        const QString home = environment.value(QStringLiteral("HOME"));
        const QString profile = home + QStringLiteral("/libreoffice");
        const QString document = home + QStringLiteral("/writer.txt");
        QFile empty(document);
        if (!qv::test::writeLibreOfficeProfile(profile) || !empty.open(QIODevice::WriteOnly)) {
            fail(kBench, QStringLiteral("cannot write LibreOffice's profile or document in %1").arg(home));
        }
        // Listening from the start: Writer announces its paragraph's focus as its window comes.
        _paragraph = std::make_unique<WriterParagraph>(environment);
        _field.start(QStringLiteral("soffice"), qv::test::libreOfficeWriterArguments(profile, document), environment);
        // No window manager runs here: the window gets the keyboard focus straight away.
        // Writer announces a paragraph's focus as the caret moves into it: a new line and
        // back.
        const bool shown = waitFor(
            [&] {
                if (!focusField()) {
                    return false;
                }
                type({"Return"});
                type({"BackSpace"});
                return waitFor([&] { return _paragraph->found(); }, 1000);
            },
            300000);
        if (!shown) {
            fail(kBench, QStringLiteral("LibreOffice Writer did not show its document: %1").arg(QString::fromUtf8(_field.output)));
        }
        placeField();
    }

    void keys(const char *key, bool down)
    {
        if (!_real) {
            expectOk(_session, QByteArray(down ? "press " : "release ") + key);
            return;
        }
        const char *name = QByteArray(key) == "meta" ? "Super_L" : "Control_L";
        if (down) {
            keyboard().press(name);
        } else {
            keyboard().release(name);
        }
    }

    DesktopSession &_session;
    bool _real;
    bool _writer;
    QString _editor;
    Child _field{QStringLiteral("text field")};
    std::unique_ptr<WriterParagraph> _paragraph;
    std::unique_ptr<XTestKeyboard> _keyboard;
    qsizetype _typed = 0;
};

// Holds the key, releases it and waits for the field to fill (for an editor whose text
// is not read, for the paste keystroke).
Dictation dictate(DesktopSession &session, Desk &desk, PasteKeyWatch *pasteKey, int holdMs, int limitMs)
{
    desk.clearField();
    desk.press("control");
    desk.press("meta");
    waitFor([] { return false; }, holdMs);
    const qsizetype logged = session.quorvane().output.size();
    if (pasteKey) {
        pasteKey->reset();
    }
    QElapsedTimer released;
    released.start();
    desk.release("meta");
    Dictation result;
    while (released.elapsed() < limitMs) {
        const QByteArray field = desk.unread() ? QByteArray() : desk.fieldText();
        if (desk.unread()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        const double now = released.nsecsElapsed() / 1e6;
        if (result.releaseToPasteLogMs < 0 && session.quorvane().output.indexOf(kPasteLog, logged) >= 0) {
            result.releaseToPasteLogMs = now;
        }
        if (pasteKey && result.releaseToPasteKeyMs < 0 && pasteKey->seen()) {
            result.releaseToPasteKeyMs = now;
            if (desk.unread()) {
                result.releaseToFieldMs = now;
                break;
            }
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
    Desk desk(session, options.session.realDesktop, options.writer, options.editor);
    desk.start();
    std::unique_ptr<PasteKeyWatch> pasteKey;
    if (options.session.realDesktop) {
        pasteKey = std::make_unique<PasteKeyWatch>(session.environment().value(QStringLiteral("DISPLAY")), desk.pasteKey());
    }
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
        warm = dictate(session, desk, pasteKey.get(), options.holdMs, 3000);
    }
    if (warm.releaseToFieldMs < 0) {
        fail(kBench, QStringLiteral("no dictation reached the field:\n%1").arg(QString::fromUtf8(session.quorvane().output)));
    }

    std::vector<double> toField;
    std::vector<double> toPaste;
    std::vector<double> toPasteKey;
    for (int run = 0; run < options.runs; ++run) {
        const Dictation result = dictate(session, desk, pasteKey.get(), options.holdMs, 5000);
        if (result.releaseToFieldMs < 0) {
            fail(kBench, QStringLiteral("run %1: the text did not reach the field").arg(run + 1));
        }
        toField.push_back(result.releaseToFieldMs);
        if (result.releaseToPasteLogMs >= 0) {
            toPaste.push_back(result.releaseToPasteLogMs);
        }
        if (result.releaseToPasteKeyMs >= 0) {
            toPasteKey.push_back(result.releaseToPasteKeyMs);
        }
        // The app puts the user's clipboard back after its paste: let that settle.
        waitFor([] { return false; }, desk.unread() ? 600 : 300);
    }
    printMilliseconds("release -> paste log", toPaste);
    if (!toPasteKey.empty()) {
        printMilliseconds("release -> paste keystroke", toPasteKey);
    }
    if (!desk.unread()) {
        printMilliseconds("release -> text", toField);
    }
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

#include "desktop_dictation_bench.moc"

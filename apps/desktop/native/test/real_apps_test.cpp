// Dictation into applications nobody here wrote, as a user does it: a private X server
// with openbox, a session bus and the desktop's accessibility bus; devcloud on loopback
// and the real quorvane (the real platform, a simulated microphone playing a tone) signed
// in against it; mousepad (GTK), featherpad (Qt), abiword (no accessible text), kwrite
// (KDE's editor, which copies the current line when nothing is selected: no copy
// keystroke may go there) and kate (the same editor in a window with side panels),
// GTK Emacs (whose Control-C is the user's prefix key: none may go there),
// gnome-text-editor (GTK 4), LibreOffice Writer, Firefox on a page of its own, a zenity password entry and the terminals xterm,
// gnome-terminal and xfce4-terminal (VTE, on the bus) and konsole (Qt, off it). The
// push-to-talk keys (Control and Super, the new user's combination) go through the X
// server's test extension, as do the user's other keys.
//
// Each row is an application and a case, with quorvane on the accessibility bus (as on a
// desktop with its accessibility switched on, where kwrite and Firefox's page join the
// bus too) and off it. What counts is read back from the application itself: the
// editor's saved file (Emacs's buffer, through its server), the line the terminal's job read, the text zenity prints, the
// page's fields. After each dictation the user types a letter, which must land in the
// field behind the dictated text (the focus stayed there); the terminal's job never sees
// SIGINT; the clipboard holds the user's own text again; and no key is left down on any
// keyboard device of the server.
//
// devcloud recognises every utterance as its fixed transcript and edits a selection by
// writing it in capitals. One quorvane runs at a time and each application stays open
// from row to row, as on a user's desktop; a row whose fault is known and not yet mended
// says so when it is skipped.
//
// Beside the table, the test's own field plays a busy application that answers the copy
// late, and one holding the user's clipboard that stops (SIGSTOP) during a dictation,
// while quorvane's windows are watched drawing on the X server.

#include "apps/desktop/native/test/accessibility_reader.h"
#include "apps/desktop/native/test/x_session.h"
#include "apps/desktop/native/test/x_test_keyboard.h"
#include "apps/desktop/native/test/x_test_pointer.h"
#include "apps/desktop/native/test/x_window_tree.h"
#include "testkit/libreoffice_profile.h"
#include "testkit/test_browser.h"
#include "testkit/testkit.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::test::pumpUntil;

const QString kTranscript = QStringLiteral("This is a dictation from devcloud.");
// How long the user holds on once the recording has started: a hold, well past a tap,
// whenever quorvane takes the keys.
constexpr auto kHold = 400ms;
// Generous: a loaded machine takes seconds for what takes milliseconds when idle.
constexpr auto kLimit = 60s;

QByteArray readWhole(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeWhole(const QString &path, const QByteArray &bytes, QFileDevice::Permissions permissions = {})
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        return false;
    }
    file.close();
    return permissions == QFileDevice::Permissions() || file.setPermissions(permissions);
}

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Runs a tool to its end while the event loop turns: the test owns the user's clipboard
// and answers for it meanwhile. Its standard output, trimmed.
std::optional<QString> runTool(const QString &program, const QStringList &arguments)
{
    QProcess tool;
    tool.start(program, arguments);
    if (!tool.waitForStarted(10000)) {
        return std::nullopt;
    }
    pumpUntil([&] { return tool.state() == QProcess::NotRunning; }, kLimit);
    if (tool.state() != QProcess::NotRunning) {
        tool.kill();
        tool.waitForFinished();
        return std::nullopt;
    }
    if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        return std::nullopt;
    }
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

bool xdotool(const QStringList &arguments)
{
    return runTool(QStringLiteral("xdotool"), arguments).has_value();
}

QString windowId(quint64 window)
{
    return QString::number(window);
}

std::optional<quint64> activeWindow()
{
    const auto active = runTool(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")});
    bool number = false;
    const quint64 window = active ? active->toULongLong(&number) : 0;
    return number ? std::optional(window) : std::nullopt;
}

// Where the window's inside is on the screen, as the X server says.
std::optional<QPoint> windowOrigin(quint64 window)
{
    const auto info = runTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), windowId(window)});
    if (!info) {
        return std::nullopt;
    }
    const QRegularExpression x(QStringLiteral("Absolute upper-left X:\\s+(-?\\d+)"));
    const QRegularExpression y(QStringLiteral("Absolute upper-left Y:\\s+(-?\\d+)"));
    const auto mx = x.match(*info);
    const auto my = y.match(*info);
    if (!mx.hasMatch() || !my.hasMatch()) {
        return std::nullopt;
    }
    return QPoint(mx.captured(1).toInt(), my.captured(1).toInt());
}

// The first visible top-level window that xdotool's search `criteria` find, once it is
// mapped; none once `ended` says it will not come.
std::optional<quint64> visibleWindow(const QStringList &criteria, std::chrono::milliseconds limit = kLimit,
                                     const std::function<bool()> &ended = {})
{
    std::optional<quint64> found;
    pumpUntil(
        [&] {
            const auto listed = runTool(QStringLiteral("xdotool"), QStringList{QStringLiteral("search"), QStringLiteral("--onlyvisible")} + criteria);
            if (listed && !listed->isEmpty()) {
                found = listed->split(u'\n').first().toULongLong();
            }
            return found.has_value() || (ended && ended());
        },
        limit);
    return found;
}

// A program and its output (with its errors, unless they go to the test's), kept as it comes.
class Program {
public:
    ~Program() { stop(); }

    void start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
               QProcess::ProcessChannelMode channels = QProcess::MergedChannels)
    {
        _process.setProcessEnvironment(environment);
        _process.setProcessChannelMode(channels);
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] { _output += _process.readAllStandardOutput(); });
        _process.start(program, arguments);
        if (!_process.waitForStarted(10000)) {
            _output += QStringLiteral("cannot start %1: %2\n").arg(program, _process.errorString()).toUtf8();
        }
    }
    bool running() const { return _process.state() != QProcess::NotRunning; }
    qint64 pid() const { return _process.processId(); }
    const QByteArray &output() const { return _output; }
    qsizetype said(const QByteArray &text, qsizetype from = 0) const { return _output.indexOf(text, from); }
    bool waitForOutput(const QByteArray &text, qsizetype from = 0, std::chrono::milliseconds limit = kLimit)
    {
        return pumpUntil([&] { return said(text, from) >= 0 || !running(); }, limit) && said(text, from) >= 0;
    }
    void stop()
    {
        if (!running()) {
            return;
        }
        _process.terminate();
        if (!pumpUntil([&] { return !running(); }, 20s)) {
            _process.kill();
            _process.waitForFinished(10000);
        }
    }

private:
    QProcess _process;
    QByteArray _output;
};

// The visible top-level window of `program`, once it is mapped; none if it ends first
// (or never started: a program missing from the machine).
std::optional<quint64> windowOf(const Program &program, std::chrono::milliseconds limit = kLimit)
{
    return visibleWindow({QStringLiteral("--pid"), QString::number(program.pid())}, limit,
                         [&] { return !program.running(); });
}

// The user's home on this desktop: private folders for every program of the session.
class Home {
public:
    Home()
    {
        const QString runtime = path(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        QFile(runtime).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), _dir.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("cache")));
        environment.insert(QStringLiteral("XDG_STATE_HOME"), path(QStringLiteral("state")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        environment.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
        environment.remove(QStringLiteral("LC_ALL"));
        environment.remove(QStringLiteral("LANGUAGE"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // The desktop's accessibility is off: Qt applications keep off the bus unless told.
        environment.remove(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"));
        // The session's browser only writes down the login page's address for the test.
        browserFailure = browser().steerToFile(environment, loginAddress()).toStdString();
    }
    bool valid() const { return _dir.isValid(); }
    QString path(const QString &name) const { return _dir.filePath(name); }
    QString loginAddress() const { return path(QStringLiteral("login-address")); }
    qv::test::TestBrowser browser() const { return qv::test::TestBrowser(path(QStringLiteral("browser"))); }

    QProcessEnvironment environment;
    std::string browserFailure;

private:
    QTemporaryDir _dir;
};

struct Desktop;
Desktop *gDesktop = nullptr;
Home &home();
// Whether the row runs on a desktop with its accessibility switched on.
bool desktopAccessibilityOn();

// The environment of an application started now: the user's, and where the desktop's
// accessibility is on, the switches with which Qt applications and Firefox join the
// bus (the other toolkits are on it anyway).
QProcessEnvironment applicationEnvironment()
{
    QProcessEnvironment environment = home().environment;
    if (desktopAccessibilityOn()) {
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        environment.insert(QStringLiteral("GNOME_ACCESSIBILITY"), QStringLiteral("1"));
    }
    return environment;
}

// devcloud, and quorvane signed in against it, on the accessibility bus or off it. The
// account's first-run questions are answered once, with quorvane on the bus; a quorvane
// off the bus is then signed in by a click where "Log in" showed.
class Quorvane {
public:
    Quorvane() = default;
    ~Quorvane() { stop(); }

    // quorvane running in `onBus`, signed in and past the first-run questions; empty
    // when that is so, else what went wrong. A session that could not be set up fails
    // every later row at once, with its reason.
    std::string ensure(bool onBus)
    {
        if (_failed.empty()) {
            _failed = setUp(onBus);
            return _failed;
        }
        return "the session could not be set up for an earlier row: " + _failed;
    }

    Program &program() { return *_program; }
    bool onBus() const { return _onBus; }
    std::string said() const { return _program ? _program->output().toStdString() : std::string(); }

    void stop()
    {
        if (_program) {
            _program->stop();
        }
        _running = false;
    }

private:
    std::string setUp(bool onBus)
    {
        if (_running && _onBus == onBus && _program->running()) {
            return {};
        }
        if (!_devcloud.running()) {
            const QString port = QString::number(freeLoopbackPort());
            home().environment.insert(QStringLiteral("DEVCLOUD_PORT"), port);
            _devcloud.start(QStringLiteral(BUILD_FOLDER "/bin/devcloud"), {QStringLiteral("--port"), port}, home().environment);
            if (!_devcloud.waitForOutput("listening on")) {
                return "devcloud did not start: " + _devcloud.output().toStdString();
            }
        }
        if (!onBus && !_logInOffset) {
            if (std::string failed = start(true); !failed.empty()) {
                return failed;
            }
        }
        return start(onBus);
    }

    std::string start(bool onBus)
    {
        stop();
        _program = std::make_unique<Program>();
        _onBus = onBus;
        const QString loginAddress = home().loginAddress();
        QFile::remove(loginAddress);
        QProcessEnvironment environment = home().environment;
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        if (onBus) {
            environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        }
        // As scripts/launch runs it, with the simulated microphone that plays a tone.
        _program->start(QStringLiteral(BUILD_FOLDER "/bin/quorvane"), {QStringLiteral("--microphone"), QStringLiteral("tone")},
                        environment);
        if (!_program->waitForOutput("MainWindow: shown")) {
            return "quorvane showed no window:\n" + said();
        }
        const auto window = windowOf(*_program);
        if (!window) {
            return "quorvane's window did not map:\n" + said();
        }
        std::string failed = onBus ? signInOnTheBus(*window, loginAddress) : signInWithAClick(*window, loginAddress);
        if (!failed.empty()) {
            return failed;
        }
        // Signed in, the dictation orchestrator shows the indicator: the keys dictate now.
        if (!_program->waitForOutput("IndicatorWindow: shown", 0, 120s)) {
            return "no indicator after the sign-in:\n" + said();
        }
        _running = true;
        return {};
    }

    std::string signInOnTheBus(quint64 window, const QString &loginAddress)
    {
        std::optional<UiElement> app;
        if (!pumpUntil([&] { return (app = _reader.application(_program->pid())).has_value() || !_program->running(); }, 120s) || !app) {
            return "quorvane did not come up on the accessibility bus:\n" + said();
        }
        std::optional<UiElement> logIn;
        if (!pumpUntil([&] { return (logIn = _reader.find(*app, QStringLiteral("Log in"))).has_value(); }, 120s)) {
            return "no \"Log in\": " + _reader.describe(*app) + "\n" + said();
        }
        if (const auto origin = windowOrigin(window)) {
            _logInOffset = _reader.extents(*logIn).center() - *origin;
        }
        if (!_reader.press(*logIn)) {
            return "\"Log in\" could not be pressed";
        }
        if (std::string failed = answerTheLoginPage(loginAddress); !failed.empty()) {
            return failed;
        }
        const auto click = [this](const UiElement &element) {
            _pointer.moveTo(_reader.extents(element).center());
            _pointer.click();
        };
        if (!onboardUntil(_reader, *app, QStringLiteral("Settings"), click, 300s)) {
            return "the first-run questions did not end: " + _reader.describe(*app) + "\n" + said();
        }
        return {};
    }

    std::string signInWithAClick(quint64 window, const QString &loginAddress)
    {
        // "Log in" shows once the app knows nobody is signed in; a click before lands on nothing.
        const bool opened = pumpUntil(
            [&] {
                xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), windowId(window), QString::number(_logInOffset->x()),
                         QString::number(_logInOffset->y()), QStringLiteral("click"), QStringLiteral("1")});
                return pumpUntil([&] { return QFile::exists(loginAddress) || home().browser().machineBrowserOpened(); }, 3s);
            },
            120s);
        if (!opened || !QFile::exists(loginAddress)) {
            return "the click on \"Log in\" opened no login page (" + home().browser().whereLinksWent().toStdString() + "):\n" + said();
        }
        return answerTheLoginPage(loginAddress, false);
    }

    std::string answerTheLoginPage(const QString &loginAddress, bool wait = true)
    {
        if (wait) {
            pumpUntil([&] { return QFile::exists(loginAddress) || home().browser().machineBrowserOpened(); }, kLimit);
        }
        if (!QFile::exists(loginAddress)) {
            return "quorvane opened no login page (" + home().browser().whereLinksWent().toStdString() + "):\n" + said();
        }
        if (!signInThroughTheLoginPage(QUrl(QString::fromUtf8(readWhole(loginAddress))))) {
            return "the login page did not sign in:\n" + said();
        }
        return {};
    }

    Program _devcloud;
    std::unique_ptr<Program> _program;
    AccessibilityReader _reader;
    XTestPointer _pointer;
    bool _running = false;
    bool _onBus = false;
    std::optional<QPoint> _logInOffset;
    std::string _failed;
};

// ---------------------------------------------------------------------------------------
// The cases.

// releaseAsTheCopyGoes: a hold the user lets go of the moment the host's copy keystroke
// reaches the server.
enum class Gesture { hold, tap, doubleTapLock, releaseAsTheCopyGoes };
enum class Held { nothing, shift, alt };

struct Case {
    const char *name;
    QString text;          // the field's text before the dictation, the caret at its end
    bool selectLastWord;   // the user selects the text's last word (in a terminal: a word it printed)
    Held held;             // a modifier the user holds through the dictation and the insertion
    Gesture gesture;
    QString result;        // the field's text afterwards, before the user's letter
    // In a terminal: the user selects first, then moves on (Return, which has the job
    // draw its screen anew, then the text), so the selection is no longer theirs.
    bool movesOnAfterSelecting = false;
};

const Case kCases[] = {
    {"empty_field", {}, false, Held::nothing, Gesture::hold, kTranscript},
    {"selection", QStringLiteral("keep hello"), true, Held::nothing, Gesture::hold, QStringLiteral("keep HELLO")},
    {"selection_with_shift_held", QStringLiteral("keep hello"), true, Held::shift, Gesture::hold, QStringLiteral("keep HELLO")},
    {"with_alt_held", QStringLiteral("keep "), false, Held::alt, Gesture::hold, QStringLiteral("keep ") + kTranscript},
    {"tap", QStringLiteral("keep "), false, Held::nothing, Gesture::tap, QStringLiteral("keep ")},
    {"hold", QStringLiteral("keep "), false, Held::nothing, Gesture::hold, QStringLiteral("keep ") + kTranscript},
    {"double_tap_lock_over_a_selection", QStringLiteral("keep hello"), true, Held::nothing, Gesture::doubleTapLock,
     QStringLiteral("keep HELLO")},
};
// The password's text is selected: it is never copied, and the dictation replaces it.
const Case kPasswordField{"password_field", QStringLiteral("s3cret"), true, Held::nothing, Gesture::hold, kTranscript};
// A terminal's selection the user has moved on from is not edited: the text is typed.
const Case kStaleSelection{"stale_selection", QStringLiteral("keep hello"), true, Held::nothing, Gesture::hold,
                           QStringLiteral("keep ") + kTranscript, true};
// An editor's selection the user has moved on from (End) is not edited: the text goes
// where the caret is.
const Case kEditorsStaleSelection{"stale_selection", QStringLiteral("keep hello"), true, Held::nothing, Gesture::hold,
                                  QStringLiteral("keep hello") + kTranscript, true};
// The copy of the selection (an application off the bus) meets the user's release.
const Case kReleaseAsTheCopyGoes{"release_as_the_copy_goes", QStringLiteral("keep hello"), true, Held::nothing,
                                 Gesture::releaseAsTheCopyGoes, QStringLiteral("keep HELLO")};

// The letter the user types after each dictation.
const QString kLetter = QStringLiteral("q");

// An application on the desktop with a field to dictate into, as its user handles it.
class Application {
public:
    virtual ~Application() = default;
    virtual std::string name() const = 0;
    // Started (once) and its field ready for `c`: the text typed, the caret placed, the
    // selection made, the window in front with the keyboard focus.
    virtual std::string prepare(const Case &c) = 0;
    // The field's text once the user's letter has gone in after the dictation.
    virtual std::string readBack(const Case &c, QString &text) = 0;
    // Something the application did that the user never wants (a SIGINT in the terminal).
    virtual std::string harm() { return {}; }
    // Whether a copy keystroke (Control-C) would do harm there: the dictation is judged
    // by whether one went out.
    virtual bool takesNoCopyKeystroke() const { return false; }

protected:
    std::string activate()
    {
        if (!_window) {
            return "no window";
        }
        const bool front = pumpUntil(
            [&] {
                xdotool({QStringLiteral("windowactivate"), windowId(*_window)});
                return pumpUntil([&] { return activeWindow() == _window; }, 3s);
            },
            kLimit);
        return front ? std::string() : name() + "'s window did not come to the front";
    }
    static bool keys(const QStringList &combos)
    {
        return xdotool(QStringList{QStringLiteral("key"), QStringLiteral("--clearmodifiers")} + combos);
    }
    static bool type(const QString &text)
    {
        return text.isEmpty() || xdotool({QStringLiteral("type"), QStringLiteral("--clearmodifiers"), text});
    }

    std::unique_ptr<Program> _program = std::make_unique<Program>();
    std::optional<quint64> _window;
};

// An editor opened on a file of its own: the text is read back by saving it.
class Editor : public Application {
public:
    explicit Editor(QString program) : _programName(std::move(program)) {}
    // A setting of the editor's own, written before it starts.
    Editor(QString program, QString settingsFile, QByteArray settings)
        : _programName(std::move(program)), _settingsFile(std::move(settingsFile)), _settings(std::move(settings))
    {
    }

    std::string name() const override { return _programName.toStdString(); }

    // The editor joins the accessibility bus only on a desktop with its accessibility on:
    // it is started again when a row's desktop differs from the one it started on.
    Editor &followingTheDesktopsAccessibility()
    {
        _followsAccessibility = true;
        return *this;
    }
    // Options before the file, and variables of its environment.
    Editor &startedWith(QStringList arguments, std::map<QString, QString> environment = {})
    {
        _arguments = std::move(arguments);
        _environment = std::move(environment);
        return *this;
    }
    // The editor ends the saved text with a line end of its own.
    Editor &endingTheSavedTextWithALineEnd()
    {
        _addsLineEnd = true;
        return *this;
    }
    // A copy keystroke would do harm there (see harm()).
    Editor &takingNoCopyKeystroke()
    {
        _noCopyKeystroke = true;
        return *this;
    }
    bool takesNoCopyKeystroke() const override { return _noCopyKeystroke; }

    std::string prepare(const Case &c) override
    {
        const QString file = path();
        if (_program->running() && _followsAccessibility && _startedAccessible != desktopAccessibilityOn()) {
            stop();
        }
        if (!_program->running()) {
            if (!writeWhole(file, {})) {
                return "cannot write " + file.toStdString();
            }
            if (!_settingsFile.isEmpty()) {
                const QString settings = home().path(_settingsFile);
                if (!QDir().mkpath(QFileInfo(settings).path()) || !writeWhole(settings, _settings)) {
                    return "cannot write " + settings.toStdString();
                }
            }
            _startedAccessible = desktopAccessibilityOn();
            _takesKeys = false;
            if (std::string failed = start(file); !failed.empty()) {
                return failed;
            }
        }
        if (std::string failed = activate(); !failed.empty()) {
            return failed;
        }
        // Whatever the last case left goes (a menu left open first); the field's new text
        // is saved, so that the save after the dictation is known by its content.
        if (!keys({QStringLiteral("Escape")})) {
            return "typing into " + name() + " failed";
        }
        if (!_takesKeys) {
            if (std::string failed = waitUntilItTakesKeys(); !failed.empty()) {
                return failed;
            }
            _takesKeys = true;
        }
        // A toolkit on the accessibility bus holds each typed key for a round trip to the
        // registry while its shortcuts act at once: a Control-S may save before the last
        // letters land, a late Escape may undo the Control-A. The keys go again until the
        // saved file shows the application has what was typed.
        if (!typeUntilSaved(QString())) {
            return name() + " did not empty its field: \"" + saved().toStdString() + "\"";
        }
        if (!typeUntilSaved(c.text)) {
            return name() + " did not save \"" + c.text.toStdString() + "\": \"" + saved().toStdString() + "\"";
        }
        if (c.selectLastWord && !keys({QStringLiteral("shift+ctrl+Left")})) {
            return "selecting in " + name() + " failed";
        }
        if (c.movesOnAfterSelecting) {
            // Selected as the user sees it, then left.
            if (std::string failed = waitForTheSelection(c.text.mid(c.text.lastIndexOf(u' ') + 1)); !failed.empty()) {
                return failed;
            }
            return keys({QStringLiteral("End")}) ? std::string() : "moving on in " + name() + " failed";
        }
        return c.selectLastWord ? waitForTheSelection(c.text.mid(c.text.lastIndexOf(u' ') + 1)) : std::string();
    }

    std::string readBack(const Case &c, QString &text) override
    {
        if (!type(kLetter)) {
            return "typing into " + name() + " failed";
        }
        // The save is known by the letter at the end of the user's text, wherever else it
        // is; saved again while the letter may still be on its way (see prepare).
        const bool savedNow = saveUntil([&] { return saved() != c.text && saved().contains(kLetter); });
        text = saved();
        return savedNow ? std::string() : name() + " did not save after the dictation";
    }

protected:
    // Starts the editor on `file` and finds its window.
    virtual std::string start(const QString &file)
    {
        QProcessEnvironment environment = applicationEnvironment();
        for (const auto &[variable, value] : _environment) {
            environment.insert(variable, value);
        }
        _program->start(_programName, _arguments + QStringList{file}, environment);
        if (!(_window = windowOf(*_program, startLimit()))) {
            return name() + " showed no window:\n" + _program->output().toStdString();
        }
        return {};
    }
    virtual void stop() { _program->stop(); }
    // How long the editor may take from its start until its window shows, and again
    // until it takes keys.
    virtual std::chrono::milliseconds startLimit() const { return kLimit; }
    // Until `word` shows selected, as the user sees it before dictating.
    virtual std::string waitForTheSelection(const QString &) { return {}; }
    // The text of the saved file.
    virtual QString textOf(const QByteArray &saved) const
    {
        const QString text = QString::fromUtf8(saved);
        return _addsLineEnd && text.endsWith(u'\n') ? text.chopped(1) : text;
    }

    QString path() const { return home().path(_programName + QStringLiteral(".txt")); }

private:
    QString saved() const { return textOf(readWhole(path())); }

    // An editor's window shows before its field takes keys, and what is typed meanwhile
    // is lost: Writer's shows seconds before, on a loaded machine even after its
    // document's paragraph is reported focused on the accessibility bus. The file it
    // starts on is empty, so its empty field says nothing; a text typed in and found in
    // the saved file says the editor has the user's keys.
    std::string waitUntilItTakesKeys()
    {
        static const QString kTyped = QStringLiteral("ready");
        if (typeUntilSaved(kTyped, startLimit())) {
            return {};
        }
        return name() + " took no keys once started: \"" + kTyped.toStdString() + "\" typed and saved for "
            + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(startLimit()).count())
            + " s, its file holds \"" + saved().toStdString() + "\"";
    }

    // Empties the field and types `text`, then saves until the file holds it; all of it
    // again while the file shows something else after two saves.
    bool typeUntilSaved(const QString &text, std::chrono::milliseconds limit = kLimit)
    {
        QDeadlineTimer deadline(limit);
        do {
            if (!keys({QStringLiteral("ctrl+a"), QStringLiteral("Delete")}) || !type(text)) {
                return false;
            }
            if (saveUntil([&] { return saved() == text; }, 2 * kSaveSettle)) {
                return true;
            }
        } while (!deadline.hasExpired());
        return false;
    }

    // Control-S until `done`: a save that came before the keys typed last landed is made
    // again after them. Each save is given kSaveSettle to show before the next goes.
    bool saveUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = kLimit)
    {
        QDeadlineTimer deadline(limit);
        while (!deadline.hasExpired()) {
            if (!keys({QStringLiteral("ctrl+s")})) {
                return false;
            }
            if (pumpUntil(done, std::min<std::chrono::milliseconds>(kSaveSettle, std::chrono::milliseconds(deadline.remainingTime())))) {
                return true;
            }
        }
        return done();
    }

    static constexpr auto kSaveSettle = 5s;

    QString _programName;
    QString _settingsFile;
    QByteArray _settings;
    QStringList _arguments;
    std::map<QString, QString> _environment;
    bool _addsLineEnd = false;
    bool _noCopyKeystroke = false;
    bool _followsAccessibility = false;
    bool _startedAccessible = false;
    bool _takesKeys = false;
};

// LibreOffice Writer on a text file, in a profile of its own (see
// testkit/libreoffice_profile.h). Its toolkit (GTK) has it on the bus on any
// desktop, and it takes long to start: one instance serves every row.
class Writer : public Editor {
public:
    Writer() : Editor(QStringLiteral("lowriter")) {}
    ~Writer() override { stop(); }

protected:
    std::string start(const QString &file) override
    {
        const QString profile = home().path(QStringLiteral("libreoffice"));
        if (!qv::test::writeLibreOfficeProfile(profile)) {
            return "cannot write LibreOffice's profile";
        }
        _program->start(QStringLiteral("soffice"), qv::test::libreOfficeWriterArguments(profile, file), applicationEnvironment());
        // soffice starts the office as a process of its own, which owns the window.
        _window = visibleWindow({QStringLiteral("--class"), QStringLiteral("libreoffice-writer")}, startLimit());
        const auto pid = _window ? runTool(QStringLiteral("xdotool"), {QStringLiteral("getwindowpid"), windowId(*_window)})
                                 : std::nullopt;
        if (!pid) {
            return "LibreOffice Writer showed no window:\n" + _program->output().toStdString();
        }
        _office = pid->toLongLong();
        return {};
    }

    void stop() override
    {
        if (_office > 0) {
            ::kill(pid_t(_office), SIGTERM);
            pumpUntil([&] { return !_program->running(); }, 30s);
            _office = 0;
        }
        _program->stop();
    }

    // LibreOffice starts in tens of seconds on a loaded machine, the first time more.
    std::chrono::milliseconds startLimit() const override { return 300s; }

    QString textOf(const QByteArray &saved) const override { return qv::test::libreOfficeText(saved); }

    // Writer on a loaded machine selects a while after the keys; it publishes the
    // selection as PRIMARY then. (Not every editor's PRIMARY may be read here: AbiWord
    // takes the clipboard again when asked for it.)
    std::string waitForTheSelection(const QString &word) override
    {
        return pumpUntil([&] { return QGuiApplication::clipboard()->text(QClipboard::Selection) == word; }, kLimit)
            ? std::string()
            : "Writer did not select \"" + word.toStdString() + "\"";
    }

private:
    qint64 _office = 0;
};

// Where the window is on the screen and how large its inside is, as the X server says.
std::optional<QRect> windowGeometry(quint64 window)
{
    const auto origin = windowOrigin(window);
    const auto info = runTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), windowId(window)});
    if (!origin || !info) {
        return std::nullopt;
    }
    const auto width = QRegularExpression(QStringLiteral("Width:\\s+(\\d+)")).match(*info);
    const auto height = QRegularExpression(QStringLiteral("Height:\\s+(\\d+)")).match(*info);
    if (!width.hasMatch() || !height.hasMatch()) {
        return std::nullopt;
    }
    return QRect(*origin, QSize(width.captured(1).toInt(), height.captured(1).toInt()));
}

// The environment programs the session bus starts on request get (a terminal server),
// as a desktop session sets it: the user's home of this desktop, not the test's. Empty
// when the bus took it, else its refusal.
std::string setActivationEnvironment(const QProcessEnvironment &environment)
{
    QDBusArgument variables;
    variables.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
    for (const QString &name : environment.keys()) {
        variables.beginMapEntry();
        variables << name << environment.value(name);
        variables.endMapEntry();
    }
    variables.endMap();
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("UpdateActivationEnvironment"));
    call << QVariant::fromValue(variables);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
    return reply.type() == QDBusMessage::ReplyMessage ? std::string() : reply.errorMessage().toStdString();
}

// A terminal emulator running a job that fills the screen with "hello", one a row with
// the last row left for the user's typing, then reads a line and writes it to a file,
// over and over, filling the screen anew after each line; SIGINT is written to a file of
// its own. A terminal that hands its window over to a server of its own (gnome-terminal)
// is started by the session bus there, and its window is found by its class name.
class Terminal : public Application {
public:
    Terminal(std::string name, QString program, QStringList options, QString serverClass = {})
        : _name(std::move(name)), _programName(std::move(program)), _options(std::move(options)),
          _serverClass(std::move(serverClass))
    {
    }
    ~Terminal() override
    {
        if (_serverPid > 0) {
            ::kill(pid_t(_serverPid), SIGTERM);
        }
    }

    std::string name() const override { return _name; }

    std::string prepare(const Case &c) override
    {
        if (!_window) {
            if (std::string failed = start(); !failed.empty()) {
                return failed;
            }
        }
        if (std::string failed = activate(); !failed.empty()) {
            return failed;
        }
        _interruptsBefore = readWhole(interruptsFile()).count('\n');
        // The word to edit is not typed here but chosen from what the job printed.
        const QString typed = c.selectLastWord ? c.text.left(c.text.lastIndexOf(u' ') + 1) : c.text;
        if (c.movesOnAfterSelecting) {
            const qsizetype before = readLines().size();
            if (std::string failed = selectHello(); !failed.empty()) {
                return failed;
            }
            if (!keys({QStringLiteral("Return")}) || !pumpUntil([&] { return readLines().size() > before; }, kLimit)) {
                return "the job read no line after Return";
            }
        }
        if (!type(typed)) {
            return "typing into " + _name + " failed";
        }
        if (c.selectLastWord && !c.movesOnAfterSelecting) {
            if (std::string failed = selectHello(); !failed.empty()) {
                return failed;
            }
        }
        _linesBefore = readLines().size();
        return {};
    }

    std::string readBack(const Case &, QString &text) override
    {
        if (!type(kLetter) || !keys({QStringLiteral("Return")})) {
            return "typing into " + _name + " failed";
        }
        const bool read = pumpUntil([&] { return readLines().size() > _linesBefore; }, kLimit);
        const QStringList all = readLines();
        text = all.isEmpty() ? QString() : all.last();
        return read ? std::string() : "the job read no line";
    }

    std::string harm() override
    {
        const qsizetype interrupts = readWhole(interruptsFile()).count('\n') - _interruptsBefore;
        return interrupts > 0 ? "the terminal's job got SIGINT " + std::to_string(interrupts) + " times" : std::string();
    }

private:
    std::string start()
    {
        const QString job = home().path(QString::fromStdString(_name) + QStringLiteral("-job.sh"));
        const QString script = QStringLiteral("trap 'echo GOT_SIGINT >> \"%1\"' INT\n"
                                              "fill() { printf '\\033[H\\033[2J'; for i in $(seq 2 $(tput lines)); do echo hello; done; }\n"
                                              "fill\n"
                                              "while :; do\n"
                                              "  if IFS= read -r line; then fill; printf '%s\\n' \"$line\" >> \"%2\"; fi\n"
                                              "done\n")
                                   .arg(interruptsFile(), linesFile());
        if (!writeWhole(job, script.toUtf8())) {
            return "cannot write the job";
        }
        QProcessEnvironment environment = home().environment;
        if (!_serverClass.isEmpty()) {
            // Its server insists on a UTF-8 locale; this one every system has.
            environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
            environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
            if (std::string refused = setActivationEnvironment(environment); !refused.empty()) {
                return "the session bus took no activation environment: " + refused;
            }
        }
        _program->start(_programName, _options + QStringList{QStringLiteral("bash"), job}, environment);
        if (_serverClass.isEmpty()) {
            _window = windowOf(*_program);
        } else {
            _window = visibleWindow({QStringLiteral("--classname"), _serverClass});
            if (_window) {
                _serverPid = runTool(QStringLiteral("xdotool"), {QStringLiteral("getwindowpid"), windowId(*_window)})
                                 .value_or(QString())
                                 .toLongLong();
            }
        }
        if (!_window) {
            return _name + " showed no window:\n" + _program->output().toStdString();
        }
        // The job has filled the screen once it waits for a line.
        return {};
    }

    // A double click on a "hello" the job printed, in the middle row, until the terminal
    // has it selected (it publishes its selection as PRIMARY).
    std::string selectHello()
    {
        const auto geometry = windowGeometry(*_window);
        if (!geometry) {
            return _name + "'s window has no place";
        }
        QClipboard &clipboard = *QGuiApplication::clipboard();
        // PRIMARY may still read "hello" from an earlier selection; the test takes it
        // first, so that only the terminal's new selection answers the wait below.
        clipboard.setText(QStringLiteral("not selected yet"), QClipboard::Selection);
        const bool selected = pumpUntil(
            [&] {
                _pointer.moveTo(QPoint(geometry->left() + 12, geometry->center().y()));
                _pointer.click();
                _pointer.click();
                return pumpUntil([&] { return clipboard.text(QClipboard::Selection) == u"hello"; }, 3s);
            },
            kLimit);
        return selected ? std::string()
                        : _name + " did not select \"hello\": \"" + clipboard.text(QClipboard::Selection).toStdString() + "\"";
    }

    QString interruptsFile() const { return home().path(QString::fromStdString(_name) + QStringLiteral("-sigint.log")); }
    QString linesFile() const { return home().path(QString::fromStdString(_name) + QStringLiteral("-read.txt")); }
    QStringList readLines() const
    {
        QStringList read = QString::fromUtf8(readWhole(linesFile())).split(u'\n');
        read.removeLast(); // after the last line end: a line not yet complete, or nothing
        return read;
    }

    std::string _name;
    QString _programName;
    QStringList _options;
    QString _serverClass;
    qint64 _serverPid = 0;
    XTestPointer _pointer;
    qsizetype _linesBefore = 0;
    qsizetype _interruptsBefore = 0;
};

// Firefox on a page of its own (a file) with a text area and a password input, in a
// private profile that reaches no network. The page shows its state in its title, which
// the window's name carries: both fields' texts, which field has the focus and what is
// selected in it, and how many Control-C the password field received. F2 puts the focus in the text area, F3 in
// the password field. Firefox publishes the page on the bus only on a desktop with its
// accessibility on: it is started again when a row's desktop differs.
class Browser : public Application {
public:
    std::string name() const override { return "firefox"; }

    std::string prepare(const Case &c) override
    {
        _password = std::string(c.name) == kPasswordField.name;
        if (_program->running() && _startedAccessible != desktopAccessibilityOn()) {
            _program->stop();
        }
        if (!_program->running()) {
            if (std::string failed = start(); !failed.empty()) {
                return failed;
            }
        }
        if (std::string failed = activate(); !failed.empty()) {
            return failed;
        }
        const QString field = _password ? QStringLiteral("p") : QStringLiteral("t");
        if (!keys({QStringLiteral("Escape"), _password ? QStringLiteral("F3") : QStringLiteral("F2")}) ||
            !pumpUntil([&] { return page().value(QStringLiteral("f")) == field; }, kLimit)) {
            return "the page's " + field.toStdString() + " field did not take the focus: " + windowName().toStdString();
        }
        if (!keys({QStringLiteral("ctrl+a"), QStringLiteral("Delete")}) || !type(c.text)) {
            return "typing into firefox failed";
        }
        if (!pumpUntil([&] { return page().value(field) == c.text; }, kLimit)) {
            return "the page did not take \"" + c.text.toStdString() + "\": " + windowName().toStdString();
        }
        _copiesBefore = page().value(QStringLiteral("c")).toInt();
        // The user dictates once the word shows selected (a password field publishes no
        // PRIMARY selection; the page says what is selected).
        const QString word = c.text.mid(c.text.lastIndexOf(u' ') + 1);
        const QString selected = QStringLiteral("%1-%2").arg(c.text.size() - word.size()).arg(c.text.size());
        if (c.selectLastWord && (!keys({QStringLiteral("shift+ctrl+Left")}) ||
                                 !pumpUntil([&] { return page().value(QStringLiteral("s")) == selected; }, kLimit))) {
            return "selecting in firefox failed: " + windowName().toStdString();
        }
        return {};
    }

    std::string readBack(const Case &c, QString &text) override
    {
        const QString field = _password ? QStringLiteral("p") : QStringLiteral("t");
        if (!type(kLetter)) {
            return "typing into firefox failed";
        }
        const bool typed = pumpUntil([&] {
            const QString now = page().value(field);
            return now != c.text && now.endsWith(kLetter);
        }, kLimit);
        text = page().value(field);
        return typed ? std::string() : "the page did not take the letter: " + windowName().toStdString();
    }

    // Off the bus quorvane cannot tell the page's password field from another field: the
    // Control-C goes out there, and it is the browser that refuses to copy from it.
    std::string harm() override
    {
        const int copies = page().value(QStringLiteral("c")).toInt() - _copiesBefore;
        return _password && desktopAccessibilityOn() && copies > 0
            ? "the password field got Control-C " + std::to_string(copies) + " times"
            : std::string();
    }

private:
    std::string start()
    {
        const QString profile = home().path(QStringLiteral("firefox"));
        const QString pageFile = home().path(QStringLiteral("page.html"));
        if (!QDir().mkpath(profile) || !writeWhole(profile + QStringLiteral("/user.js"), kPreferences) ||
            !writeWhole(pageFile, kPage)) {
            return "cannot write firefox's profile or page";
        }
        _startedAccessible = desktopAccessibilityOn();
        QProcessEnvironment environment = applicationEnvironment();
        // A release build takes the profile's address for its remote settings only with
        // this; else it fetches them past the proxy.
        environment.insert(QStringLiteral("MOZ_REMOTE_SETTINGS_DEVTOOLS"), QStringLiteral("1"));
        _program->start(QStringLiteral("firefox-esr"),
                        {QStringLiteral("--no-remote"), QStringLiteral("--new-instance"), QStringLiteral("--profile"), profile,
                         QUrl::fromLocalFile(pageFile).toString()},
                        environment);
        if (!(_window = windowOf(*_program)) ||
            !pumpUntil([&] { return page().contains(QStringLiteral("f")); }, kLimit)) {
            return "firefox did not show the page: " + windowName().toStdString() + "\n" + _program->output().toStdString();
        }
        return {};
    }

    QString windowName() const
    {
        return _window ? runTool(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), windowId(*_window)}).value_or(QString())
                       : QString();
    }

    // The page's state from the window's name: "state t=… p=… c=… f=… end — Mozilla Firefox".
    QMap<QString, QString> page() const
    {
        QMap<QString, QString> state;
        const QString name = windowName();
        const qsizetype start = name.indexOf(QStringLiteral("state "));
        const qsizetype end = name.indexOf(QStringLiteral(" end"), start);
        if (start < 0 || end < 0) {
            return state;
        }
        for (const QString &pair : name.mid(start + 6, end - start - 6).split(u' ')) {
            const qsizetype equals = pair.indexOf(u'=');
            if (equals > 0) {
                state.insert(pair.left(equals), QUrl::fromPercentEncoding(pair.mid(equals + 1).toUtf8()));
            }
        }
        return state;
    }

    // A private profile: no first-run pages, no updates, reports or remote services, no
    // form or password memory, every name resolved to loopback without asking DNS, no
    // remote settings but an empty address, and every network address through a proxy
    // that is not there.
    static constexpr const char *kPreferences = R"(user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("toolkit.startup.max_resumed_crashes", -1);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.auto", false);
user_pref("app.normandy.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("browser.search.update", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.prefetch-next", false);
user_pref("network.proxy.type", 1);
user_pref("network.proxy.http", "127.0.0.1");
user_pref("network.proxy.http_port", 9);
user_pref("network.proxy.ssl", "127.0.0.1");
user_pref("network.proxy.ssl_port", 9);
user_pref("network.proxy.no_proxies_on", "");
user_pref("network.dns.native-is-localhost", true);
user_pref("network.trr.mode", 5);
user_pref("services.settings.server", "data:,#no-remote-settings/v1");
user_pref("browser.region.network.url", "");
user_pref("browser.region.update.enabled", false);
user_pref("dom.push.connection.enabled", false);
user_pref("signon.rememberSignons", false);
user_pref("browser.formfill.enable", false);
user_pref("layout.spellcheckDefault", 0);
user_pref("browser.translations.enabled", false);
)";

    static constexpr const char *kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>page</title></head>
<body>
<textarea id="t" rows="4" cols="60" autocomplete="off" spellcheck="false"></textarea>
<input id="p" type="password" autocomplete="off">
<script>
const t = document.getElementById('t');
const p = document.getElementById('p');
let copies = 0;
function show() {
  const f = document.activeElement;
  document.title = 'state t=' + encodeURIComponent(t.value) + ' p=' + encodeURIComponent(p.value) + ' c=' + copies +
    ' f=' + (f === p ? 'p' : f === t ? 't' : '-') + ' s=' + (f === p || f === t ? f.selectionStart + '-' + f.selectionEnd : '-') +
    ' end';
}
p.addEventListener('keydown', e => { if (e.ctrlKey && e.key.toLowerCase() === 'c') { copies++; show(); } });
document.addEventListener('keydown', e => {
  if (e.key === 'F2') { t.focus(); e.preventDefault(); }
  if (e.key === 'F3') { p.focus(); e.preventDefault(); }
});
for (const field of [t, p]) {
  for (const event of ['input', 'focus', 'select', 'selectionchange', 'keyup']) { field.addEventListener(event, show); }
}
t.focus();
show();
</script>
</body></html>
)";

    bool _password = false;
    bool _startedAccessible = false;
    int _copiesBefore = 0;
};

// GTK Emacs without the user's setup (-Q), visiting a file of its own: nothing it does
// asks a question (no backups, lock files or auto-saves, none on leaving). Control-C is
// Emacs's user prefix key and Control-V scrolls: the test's setup binds both above every
// other key map to count what arrives, which no dictation may set off. The buffer is set
// and read through Emacs's server on a socket of the test's (emacsclient), never from the
// screen; what the user does with the keys (select, move on, type) goes through the X
// server. Emacs publishes nothing on the accessibility bus.
class Emacs : public Application {
public:
    ~Emacs() override { _program->stop(); }

    std::string name() const override { return "emacs"; }
    bool takesNoCopyKeystroke() const override { return true; }

    std::string prepare(const Case &c) override
    {
        if (!_program->running()) {
            if (std::string failed = start(); !failed.empty()) {
                return failed;
            }
        }
        if (std::string failed = activate(); !failed.empty()) {
            return failed;
        }
        // The field's text, the caret at its end, nothing selected; the window shows the
        // file (not a buffer of Emacs's own) and no question is open.
        const QString set = QStringLiteral("(with-selected-window (get-buffer-window (get-file-buffer \"%1\") t)"
                                           " (deactivate-mark) (erase-buffer) (insert (decode-coding-string (base64-decode-string \"%2\") 'utf-8))"
                                           " (set-buffer-modified-p nil) t)")
                                .arg(file(), QString::fromLatin1(c.text.toUtf8().toBase64()));
        if (!eval(set)) {
            return "Emacs's server did not set the text: " + state().describe();
        }
        _forbiddenBefore = state().forbidden;
        const QString word = c.text.mid(c.text.lastIndexOf(u' ') + 1);
        const auto ready = [&](bool selected) {
            return [&, selected] {
                const State now = state();
                return now.focused && now.showsTheFile && !now.asking && now.text == c.text
                    && (selected ? now.regionActive && now.region == word : !now.regionActive && now.point == now.end);
            };
        };
        if (!pumpUntil(ready(false), kLimit)) {
            return "Emacs is not ready for the user's keys: " + state().describe();
        }
        if (c.selectLastWord) {
            if (!keys({QStringLiteral("shift+ctrl+Left")})) {
                return "selecting in Emacs failed";
            }
            // Selected as the user sees it.
            if (!pumpUntil(ready(true), kLimit)) {
                return "Emacs did not select \"" + word.toStdString() + "\": " + state().describe();
            }
            if (c.movesOnAfterSelecting) {
                // Then left: the caret at the end, nothing selected.
                if (!keys({QStringLiteral("End")}) || !pumpUntil(ready(false), kLimit)) {
                    return "moving on in Emacs failed: " + state().describe();
                }
            }
        }
        return {};
    }

    std::string readBack(const Case &c, QString &text) override
    {
        if (!type(kLetter)) {
            return "typing into Emacs failed";
        }
        const bool typed = pumpUntil([&] {
            const QString now = state().text;
            return now != c.text && now.contains(kLetter);
        }, kLimit);
        text = state().text;
        return typed ? std::string() : "Emacs did not take the letter: " + state().describe();
    }

    std::string harm() override
    {
        const int ran = state().forbidden - _forbiddenBefore;
        return ran != 0 ? "Emacs ran the command of Control-C or Control-V " + std::to_string(ran) + " times" : std::string();
    }

private:
    // What Emacs says of its frame and the file's buffer.
    struct State {
        bool answered = false;
        bool focused = false;
        bool showsTheFile = false;
        bool asking = false;
        bool regionActive = false;
        int point = 0;
        int end = 0;
        QString text;
        QString region;
        int forbidden = 0;

        std::string describe() const
        {
            if (!answered) {
                return "its server did not answer";
            }
            return QStringLiteral("focused %1, showing the file %2, a question open %3, text \"%4\", caret %5 of %6, "
                                  "selected %7, Control-C or Control-V %8 times")
                .arg(focused)
                .arg(showsTheFile)
                .arg(asking)
                .arg(text)
                .arg(point)
                .arg(end)
                .arg(regionActive ? QStringLiteral("\"") + region + QStringLiteral("\"") : QStringLiteral("nothing"))
                .arg(forbidden)
                .toStdString();
        }
    };

    QString file() const { return home().path(QStringLiteral("emacs.txt")); }
    QString socket() const { return home().path(QStringLiteral("emacs-server/test")); }

    std::string start()
    {
        const QString setup = home().path(QStringLiteral("emacs-setup.el"));
        const QString serverDir = QFileInfo(socket()).path();
        if (!writeWhole(file(), {}) || !QDir().mkpath(serverDir)
            || !QFile(serverDir).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)
            || !writeWhole(setup, kSetup.arg(serverDir, QFileInfo(socket()).fileName(), kTitle).toUtf8())) {
            return "cannot write Emacs's setup";
        }
        _program->start(QStringLiteral("emacs-gtk"), {QStringLiteral("-Q"), QStringLiteral("--load"), setup, file()},
                        applicationEnvironment());
        // Its frame takes the title once the setup has run and the server listens.
        _window = visibleWindow({QStringLiteral("--all"), QStringLiteral("--pid"), QString::number(_program->pid()),
                                 QStringLiteral("--name"), kTitle},
                                kLimit, [&] { return !_program->running(); });
        if (!_window) {
            return "Emacs showed no window:\n" + _program->output().toStdString();
        }
        if (!pumpUntil([&] { return state().answered; }, kLimit)) {
            return "Emacs's server did not answer:\n" + _program->output().toStdString();
        }
        return {};
    }

    bool eval(const QString &expression, QString *said = nullptr) const
    {
        const auto output = runTool(QStringLiteral("emacsclient"), {QStringLiteral("--socket-name"), socket(), QStringLiteral("--eval"), expression});
        if (output && said) {
            *said = *output;
        }
        return output.has_value();
    }

    State state() const
    {
        // Texts in base64: nothing in them is read as Lisp's quoting.
        const QString ask = QStringLiteral(
                                "(let* ((b (get-file-buffer \"%1\")) (w (and b (get-buffer-window b t))))"
                                " (if (not w) \"none\""
                                "  (let ((shown (if (eq w (frame-selected-window (window-frame w))) 1 0)))"
                                "  (with-selected-window w"
                                "   (format \"%s %s %s %s %d %d %s %s %d\" (if (frame-focus-state) 1 0) shown"
                                "    (if (active-minibuffer-window) 1 0) (if (region-active-p) 1 0) (point) (point-max)"
                                "    (base64-encode-string (encode-coding-string (buffer-string) 'utf-8) t)"
                                "    (base64-encode-string (encode-coding-string (if (region-active-p) (buffer-substring (region-beginning) (region-end)) \"\") 'utf-8) t)"
                                "    quorvane-test-forbidden-keys)))))")
                                .arg(file());
        State state;
        QString said;
        if (!eval(ask, &said)) {
            return state;
        }
        const QStringList parts = said.remove(u'"').split(u' ');
        if (parts.size() != 9) {
            return state;
        }
        const auto decoded = [](const QString &base64) { return QString::fromUtf8(QByteArray::fromBase64(base64.toLatin1())); };
        state.answered = true;
        state.focused = parts[0] == u"1";
        state.showsTheFile = parts[1] == u"1";
        state.asking = parts[2] == u"1";
        state.regionActive = parts[3] == u"1";
        state.point = parts[4].toInt();
        state.end = parts[5].toInt();
        state.text = decoded(parts[6]);
        state.region = decoded(parts[7]);
        state.forbidden = parts[8].toInt();
        return state;
    }

    static constexpr QLatin1StringView kTitle{"emacs-for-the-dictation-test"};
    // %1 the server's folder, %2 its socket's name, %3 the frame's title.
    inline static const QString kSetup = QStringLiteral(
        "(setq make-backup-files nil create-lockfiles nil auto-save-default nil confirm-kill-emacs nil\n"
        "      confirm-kill-processes nil inhibit-startup-screen t require-final-newline nil\n"
        "      mode-require-final-newline nil)\n"
        "(defvar quorvane-test-forbidden-keys 0)\n"
        "(defun quorvane-test-forbidden-key () (interactive)\n"
        "  (setq quorvane-test-forbidden-keys (1+ quorvane-test-forbidden-keys)))\n"
        "(defvar quorvane-test-forbidden-map\n"
        "  (let ((map (make-sparse-keymap)))\n"
        "    (define-key map (kbd \"C-c\") #'quorvane-test-forbidden-key)\n"
        "    (define-key map (kbd \"C-v\") #'quorvane-test-forbidden-key)\n"
        "    map))\n"
        "(push (list (cons t quorvane-test-forbidden-map)) emulation-mode-map-alists)\n"
        "(setq server-socket-dir \"%1\" server-name \"%2\")\n"
        "(server-start)\n"
        "(setq frame-title-format \"%3\")\n");

    int _forbiddenBefore = 0;
};

// zenity asking for a password, its text selected: the GTK password entry. What was
// entered is printed when the user presses Return, and zenity ends.
class PasswordEntry : public Application {
public:
    std::string name() const override { return "zenity"; }

    std::string prepare(const Case &c) override
    {
        _program = std::make_unique<Program>();
        _program->start(QStringLiteral("zenity"),
                       {QStringLiteral("--entry"), QStringLiteral("--hide-text"), QStringLiteral("--text=Password"),
                        QStringLiteral("--entry-text=") + c.text},
                       home().environment, QProcess::ForwardedErrorChannel);
        if (!(_window = windowOf(*_program))) {
            return "zenity showed no window:\n" + _program->output().toStdString();
        }
        // GTK selects an entry's text when it takes the focus.
        return activate();
    }

    std::string readBack(const Case &, QString &text) override
    {
        if (!type(kLetter) || !keys({QStringLiteral("Return")})) {
            return "typing into zenity failed";
        }
        const bool ended = pumpUntil([&] { return !_program->running(); }, kLimit);
        text = QString::fromUtf8(_program->output()).trimmed();
        return ended ? std::string() : "zenity did not end";
    }
};

// Everything the table runs on, made once the application object exists and ended
// before it goes: the user's home, the window manager, devcloud and quorvane, and the
// applications dictated into.
struct Desktop {
    Desktop()
    {
        windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        windowManager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        // openbox has taken the screen once it names itself on the root window.
        managing = windowManager.waitForStarted(10000) && pumpUntil([] {
                       const auto said = runTool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
                       return said && said->contains(QStringLiteral("window id"));
                   }, kLimit);
    }
    ~Desktop()
    {
        applications.clear();
        quorvane.stop();
        windowManager.terminate();
        windowManager.waitForFinished(10000);
    }

    Home home;
    QProcess windowManager;
    bool managing = false;
    bool accessibilityOn = false;
    Quorvane quorvane;
    std::map<std::string, std::unique_ptr<Application>> applications;
};

Home &home()
{
    return gDesktop->home;
}

bool desktopAccessibilityOn()
{
    return gDesktop->accessibilityOn;
}

Application &application(const std::string &name)
{
    auto &slot = gDesktop->applications[name];
    if (!slot) {
        if (name == "xterm") {
            slot = std::make_unique<Terminal>(name, QStringLiteral("xterm"), QStringList{QStringLiteral("-e")});
        } else if (name == "gnome-terminal") {
            slot = std::make_unique<Terminal>(name, QStringLiteral("gnome-terminal"),
                                              QStringList{QStringLiteral("--hide-menubar"), QStringLiteral("--")},
                                              QStringLiteral("gnome-terminal-server"));
        } else if (name == "konsole") {
            slot = std::make_unique<Terminal>(name, QStringLiteral("konsole"),
                                              QStringList{QStringLiteral("--separate"), QStringLiteral("--hide-menubar"),
                                                          QStringLiteral("--hide-tabbar"), QStringLiteral("-e")});
        } else if (name == "xfce4-terminal") {
            slot = std::make_unique<Terminal>(name, QStringLiteral("xfce4-terminal"),
                                              QStringList{QStringLiteral("--disable-server"), QStringLiteral("--hide-menubar"),
                                                          QStringLiteral("--hide-toolbar"), QStringLiteral("-x")});
        } else if (name == "zenity") {
            slot = std::make_unique<PasswordEntry>();
        } else if (name == "kwrite") {
            // KWrite keeps the text as typed: no line end added, no spaces removed, no
            // completion offered.
            auto kwrite = std::make_unique<Editor>(QStringLiteral("kwrite"), QStringLiteral("config/kwriterc"),
                                                   "[KTextEditor Document]\nNewline at End of File=false\nRemove Spaces=0\n"
                                                   "[KTextEditor View]\nAuto Completion=false\n");
            kwrite->takingNoCopyKeystroke().followingTheDesktopsAccessibility();
            slot = std::move(kwrite);
        } else if (name == "kate") {
            // Kate's default window, with its side panels, as a new instance; its text kept
            // as typed, as KWrite's.
            auto kate = std::make_unique<Editor>(QStringLiteral("kate"), QStringLiteral("config/katerc"),
                                                 "[KTextEditor Document]\nNewline at End of File=false\nRemove Spaces=0\n"
                                                 "[KTextEditor View]\nAuto Completion=false\n");
            kate->startedWith({QStringLiteral("-n")}).takingNoCopyKeystroke().followingTheDesktopsAccessibility();
            slot = std::move(kate);
        } else if (name == "gnome-text-editor") {
            // GTK 4 on the X server, a fresh window each time the desktop's accessibility
            // changes, no earlier session restored; it ends the saved text with a line end.
            auto editor = std::make_unique<Editor>(QStringLiteral("gnome-text-editor"), QStringLiteral("config/glib-2.0/settings/keyfile"),
                                                   "[org/gnome/TextEditor]\nrestore-session=false\n");
            editor
                ->startedWith({QStringLiteral("--standalone")},
                              {{QStringLiteral("GDK_BACKEND"), QStringLiteral("x11")}, {QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile")}})
                .endingTheSavedTextWithALineEnd()
                .followingTheDesktopsAccessibility();
            slot = std::move(editor);
        } else if (name == "emacs") {
            slot = std::make_unique<Emacs>();
        } else if (name == "lowriter") {
            slot = std::make_unique<Writer>();
        } else if (name == "firefox") {
            slot = std::make_unique<Browser>();
        } else if (name == "featherpad") {
            // FeatherPad adds a line end to the text itself when it saves, unless told not to.
            slot = std::make_unique<Editor>(QStringLiteral("featherpad"), QStringLiteral("config/featherpad/fp.conf"),
                                            "[text]\nappendEmptyLine=false\n");
        } else {
            slot = std::make_unique<Editor>(QString::fromStdString(name));
        }
    }
    return *slot;
}

// ---------------------------------------------------------------------------------------
// The user's hands.

const char *heldKey(Held held)
{
    switch (held) {
    case Held::shift:
        return "Shift_L";
    case Held::alt:
        return "Alt_L";
    case Held::nothing:
        break;
    }
    return nullptr;
}

// One of the analytics events quorvane writes to its log, after `from`.
qsizetype logged(const Program &quorvane, const char *event, qsizetype from)
{
    return quorvane.said(QByteArray("[Analytics] ") + event, from);
}

// The dictation's end, whatever it was: text inserted or not, nothing heard, thrown away.
bool dictationEnded(const Program &quorvane, qsizetype from)
{
    for (const char *event : {"text_inserted", "text_insertion_failed", "dictation_empty", "dictation_failed", "dictation_cancelled"}) {
        if (logged(quorvane, event, from) >= 0) {
            return true;
        }
    }
    return false;
}

class Hands {
public:
    bool usable() const { return _keyboard.usable() && _keys.usable(); }
    // Every key down on any keyboard device, for a failure message; empty when none is.
    std::string keysDown() const
    {
        std::string down;
        for (const std::string &key : _keyboard.keysDown()) {
            down += (down.empty() ? "" : ", ") + key;
        }
        return down;
    }

    // Whether a copy keystroke (the C key) went out during the last dictation.
    bool copyKeystrokeSeen() const { return _copied; }
    // Runs once the recording of a held dictation has started, the keys still down.
    void onceRecording(std::function<void()> step) { _onceRecording = std::move(step); }

    // Performs the gesture and waits until quorvane is done with the dictation it ended.
    std::string dictate(Program &quorvane, const Case &c)
    {
        _keys.reset();
        _copied = false;
        const qsizetype from = quorvane.output().size();
        qsizetype ending = from;
        const char *held = heldKey(c.held);
        if (held) {
            _keyboard.press(held);
        }
        _keyboard.press("Control_L");
        switch (c.gesture) {
        case Gesture::tap:
            press();
            release();
            break;
        case Gesture::hold:
            press();
            holdOn(quorvane, from);
            ending = quorvane.output().size();
            release();
            break;
        case Gesture::releaseAsTheCopyGoes:
            press();
            _keys.reset();
            // The first key the user did not press is the host's keystroke on its way.
            pumpUntil([&] { return _keys.sawKey() || dictationEnded(quorvane, from) || !quorvane.running(); }, kLimit);
            _copied = _keys.sawPress("c");
            release();
            break;
        case Gesture::doubleTapLock:
            press();
            release();
            press();
            release();
            holdOn(quorvane, from);
            // A double press ends the locked dictation.
            ending = quorvane.output().size();
            press();
            release();
            press();
            release();
            break;
        }
        _keyboard.release("Control_L");
        const bool ended = pumpUntil([&] { return dictationEnded(quorvane, ending) || !quorvane.running(); }, kLimit);
        _copied = _copied || _keys.sawPress("c");
        // The user lets go of the modifier once the text is there.
        if (held) {
            _keyboard.release(held);
        }
        return ended && quorvane.running() ? std::string() : "the dictation did not end:\n" + quorvane.output().mid(from).toStdString();
    }

private:
    void press() { _keyboard.press("Super_L"); }
    void release() { _keyboard.release("Super_L"); }

    // A dictation the user speaks into: the keys are held until quorvane has taken the
    // press (its recording started) and a while after, as people hold them.
    void holdOn(const Program &quorvane, qsizetype from)
    {
        pumpUntil([&] { return logged(quorvane, "dictation_started", from) >= 0 || !quorvane.running(); }, kLimit);
        if (_onceRecording) {
            std::exchange(_onceRecording, nullptr)();
        }
        QElapsedTimer held;
        held.start();
        pumpUntil([&] { return held.elapsed() >= kHold.count(); }, kLimit);
    }

    XTestKeyboard _keyboard;
    XKeyWatch _keys;
    bool _copied = false;
    std::function<void()> _onceRecording;
};

// ---------------------------------------------------------------------------------------
// The table.

struct Row {
    bool onBus;
    std::string application;
    Case c;
};

void PrintTo(const Row &row, std::ostream *out)
{
    *out << (row.onBus ? "quorvane on the accessibility bus, " : "quorvane off the accessibility bus, ") << row.application << ", "
         << row.c.name;
}

std::string rowName(const ::testing::TestParamInfo<Row> &info)
{
    std::string application = info.param.application;
    std::replace(application.begin(), application.end(), '-', '_');
    return std::string(info.param.onBus ? "on_bus_" : "off_bus_") + application + "_" + info.param.c.name;
}

std::vector<Row> table()
{
    std::vector<Row> rows;
    for (bool onBus : {true, false}) {
        for (const char *app : {"mousepad", "featherpad", "abiword", "xterm", "gnome-terminal", "konsole", "xfce4-terminal"}) {
            for (const Case &c : kCases) {
                rows.push_back({onBus, app, c});
            }
        }
        for (const char *app : {"kwrite", "lowriter", "firefox"}) {
            for (const Case &c : kCases) {
                rows.push_back({onBus, app, c});
            }
        }
        rows.push_back({onBus, "firefox", kPasswordField});
        for (const char *terminal : {"xterm", "gnome-terminal", "konsole", "xfce4-terminal"}) {
            rows.push_back({onBus, terminal, kStaleSelection});
        }
        rows.push_back({onBus, "abiword", kReleaseAsTheCopyGoes});
        for (const char *editor : {"kate", "gnome-text-editor"}) {
            for (const Case &c : kCases) {
                rows.push_back({onBus, editor, c});
            }
            rows.push_back({onBus, editor, kEditorsStaleSelection});
        }
        rows.push_back({onBus, "zenity", kPasswordField});
    }
    // Emacs publishes nothing on the accessibility bus: the cases without a selection, and
    // a selection the user has moved on from, which is left alone. Its live selection is
    // not read: Emacs takes the X selection again at the key that ends it (the window
    // system cannot tell a live one from one left behind), and its yank does not replace
    // what is selected.
    for (const Case &c : kCases) {
        if (!c.selectLastWord) {
            rows.push_back({false, "emacs", c});
        }
    }
    rows.push_back({false, "emacs", kEditorsStaleSelection});
    return rows;
}

class RealApplications : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        if (!gDesktop || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
            QV_SKIP_MISSING() << "no private X server and session bus (Xvfb, dbus-daemon, at-spi2-core)";
        }
        ASSERT_TRUE(gDesktop->home.valid());
        ASSERT_EQ(gDesktop->home.browserFailure, "");
        ASSERT_TRUE(gDesktop->managing) << "openbox did not take the screen (scripts/setup --tests installs it)";
        ASSERT_TRUE(hands.usable()) << "the X server has no test extension";
    }

    Hands hands;
};

TEST_P(RealApplications, TheFieldHoldsWhatTheUserMeantTheFocusStaysAndTheClipboardIsTheUsers)
{
    const Row &row = GetParam();
    Quorvane &quorvane = gDesktop->quorvane;
    const std::string started = quorvane.ensure(row.onBus);
    ASSERT_EQ(started, "");
    gDesktop->accessibilityOn = row.onBus;
    Application &app = application(row.application);
    const qsizetype logFrom = quorvane.program().output().size();
    const auto logOfTheRow = [&] { return "quorvane said:\n" + quorvane.program().output().mid(logFrom).toStdString(); };

    // The user's own clipboard, one of this row's.
    const QString users = QStringLiteral("the user's clipboard of ") + QString::fromStdString(rowName({row, 0}));
    QGuiApplication::clipboard()->setText(users);

    const std::string prepared = app.prepare(row.c);
    ASSERT_EQ(prepared, "") << "keys down now: " << hands.keysDown() << "\n" << logOfTheRow();
    const std::string dictated = hands.dictate(quorvane.program(), row.c);
    ASSERT_EQ(dictated, "");
    QString text;
    const std::string read = app.readBack(row.c, text);
    EXPECT_EQ(read, "");
    EXPECT_EQ(text.toStdString(), (row.c.result + kLetter).toStdString());
    EXPECT_EQ(app.harm(), "");
    if (app.takesNoCopyKeystroke()) {
        EXPECT_FALSE(hands.copyKeystrokeSeen()) << "a copy keystroke went to " << row.application;
    }
    // quorvane puts the user's clipboard back once the application has read the paste.
    QString clipboard;
    pumpUntil([&] { return (clipboard = QGuiApplication::clipboard()->text()) == users; }, kLimit);
    EXPECT_EQ(clipboard.toStdString(), users.toStdString());
    // Whatever the host lifted, pressed and put back for its keystrokes is up again.
    EXPECT_EQ(hands.keysDown(), "");
    if (HasFailure()) {
        ADD_FAILURE() << logOfTheRow();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RealApplications, ::testing::ValuesIn(table()), rowName);

// ---------------------------------------------------------------------------------------
// An application that answers the copy late.

// A busy application off the bus (the test's own line edit, told to copy 900 ms after the
// copy keystroke) answers quorvane's Ctrl+C only after quorvane has given up on the copy,
// when the user's clipboard is back in place: its copy must not stay there. The
// selection counts as none (it came too late), so the dictation replaces it.
TEST(RealApplicationsThatAreBusy, ACopyAnsweredAfterQuorvanesRestoreLeavesTheUsersClipboardTheirs)
{
    if (!gDesktop || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        QV_SKIP_MISSING() << "no private X server and session bus (Xvfb, dbus-daemon, at-spi2-core)";
    }
    ASSERT_TRUE(gDesktop->managing) << "openbox did not take the screen (scripts/setup --tests installs it)";
    Hands hands;
    ASSERT_TRUE(hands.usable()) << "the X server has no test extension";
    Quorvane &quorvane = gDesktop->quorvane;
    ASSERT_EQ(quorvane.ensure(false), "");
    gDesktop->accessibilityOn = false;
    const qsizetype logFrom = quorvane.program().output().size();
    const auto logOfTheRow = [&] { return "quorvane said:\n" + quorvane.program().output().mid(logFrom).toStdString(); };

    const QString users = QStringLiteral("the user's clipboard before a late copy");
    QGuiApplication::clipboard()->setText(users);
    QProcessEnvironment environment = home().environment;
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    Program field;
    // "keep hello" with "hello" selected, as the user left it.
    field.start(QStringLiteral(TEXT_FIELD_BINARY),
                {QStringLiteral("--copy-late"), QStringLiteral("900"), QStringLiteral("keep hello"), QStringLiteral("5"),
                 QStringLiteral("5")},
                environment);
    ASSERT_TRUE(field.waitForOutput("ready")) << field.output().toStdString();

    const Case hold{"late_copy", QStringLiteral("keep hello"), true, Held::nothing, Gesture::hold,
                    QStringLiteral("keep ") + kTranscript};
    ASSERT_EQ(hands.dictate(quorvane.program(), hold), "");
    EXPECT_TRUE(field.waitForOutput("copied\n")) << "the copy keystroke reached the field: " << field.output().toStdString();
    EXPECT_TRUE(field.waitForOutput("text:" + hold.result.toUtf8() + "\n")) << field.output().toStdString() << logOfTheRow();
    QString clipboard;
    pumpUntil([&] { return (clipboard = QGuiApplication::clipboard()->text()) == users; }, kLimit);
    EXPECT_EQ(clipboard.toStdString(), users.toStdString()) << logOfTheRow();
    EXPECT_EQ(hands.keysDown(), "");
}

// ---------------------------------------------------------------------------------------
// An application holding the user's clipboard that stops answering.

// Whether a window's owner keeps drawing, judged on the X server: at each look the test
// scribbles a square into each window and has the server ask for it to be drawn again;
// the next look finds it gone where the owner's UI thread handled that. A thread held up
// leaves its squares on the screen for as long as it is held.
class DrawingWatch {
public:
    DrawingWatch(XWindowTree &screen, QList<unsigned long> windows) : _screen(screen)
    {
        for (unsigned long window : windows) {
            _windows.push_back({window});
        }
        QObject::connect(&_looks, &QTimer::timeout, [this] { look(); });
    }

    void start() { _looks.start(100); }
    void stop() { _looks.stop(); }

    // Per window: in how many looks its last square had been drawn over, of how many.
    std::string tally() const
    {
        std::string said;
        for (const Watched &watched : _windows) {
            said += "window " + std::to_string(watched.window) + ": " + std::to_string(watched.drawn) + " of "
                    + std::to_string(watched.looks) + " squares drawn over by the next look, at most "
                    + std::to_string(watched.longestStanding) + " in a row left standing; ";
        }
        return said;
    }
    // Each window drew over at least half of its squares by the next look, over `least`
    // looks, and left no ten in a row standing (a second at the looks' pace).
    bool keptDrawing(int least) const
    {
        return std::all_of(_windows.begin(), _windows.end(), [least](const Watched &w) {
            return w.looks >= least && w.drawn * 2 >= w.looks && w.longestStanding < 10;
        });
    }

private:
    struct Watched {
        unsigned long window;
        QRect square;
        bool scribbled = false;
        int looks = 0;
        int drawn = 0;
        int standing = 0;
        int longestStanding = 0;
    };

    void look()
    {
        static const QColor kSquare(255, 0, 255);
        for (Watched &watched : _windows) {
            if (watched.scribbled) {
                const QColor shown = _screen.pixelAt(_screen.frameOf(watched.window).topLeft() + watched.square.center());
                ++watched.looks;
                if (shown != kSquare) {
                    ++watched.drawn;
                    watched.standing = 0;
                } else {
                    watched.longestStanding = std::max(watched.longestStanding, ++watched.standing);
                }
            }
            // Inside the window's shape as it is now (the pill's follows its state), where
            // the square shows.
            const QRect shape = _screen.boundingExtents(watched.window);
            const QRect inside = shape.isEmpty() ? QRect(QPoint(), _screen.frameOf(watched.window).size()) : shape;
            watched.square = QRect(inside.center() - QPoint(2, 2), QSize(4, 4)).intersected(inside);
            _screen.scribble(watched.window, watched.square, kSquare);
            watched.scribbled = true;
        }
    }

    XWindowTree &_screen;
    std::vector<Watched> _windows;
    QTimer _looks;
};

// An application holding the user's clipboard is stopped (SIGSTOP) while the user holds
// the keys: another one (the test's own field, off the bus) that had it before, or the
// field dictated into, just after it took the clipboard with the copy of its selection.
// quorvane's main window and pill go on drawing meanwhile, the dictation ends within its
// bound, and once the application goes on the clipboard holds the user's content.
TEST(RealApplicationsWhoseClipboardOwnerStops, TheWindowsKeepDrawingAndTheDictationEndsWithTheClipboardTheUsers)
{
    if (!gDesktop || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        QV_SKIP_MISSING() << "no private X server and session bus (Xvfb, dbus-daemon, at-spi2-core)";
    }
    ASSERT_TRUE(gDesktop->managing) << "openbox did not take the screen (scripts/setup --tests installs it)";
    struct Row {
        const char *name;
        // The field's text and selection; whether it stops itself after its copy.
        QStringList field;
        bool fieldStops;
    };
    const Row rows[] = {
        {"another application holding the clipboard, stopped during the hold",
         {QString(), QStringLiteral("0"), QStringLiteral("0")}, false},
        {"the field, stopped once its copy of the selection took the clipboard",
         {QStringLiteral("--stop-after-copy"), QStringLiteral("keep hello"), QStringLiteral("5"), QStringLiteral("5")}, true},
    };
    Hands hands;
    ASSERT_TRUE(hands.usable()) << "the X server has no test extension";
    XWindowTree screen;
    ASSERT_TRUE(screen.usable());
    Quorvane &quorvane = gDesktop->quorvane;
    ASSERT_EQ(quorvane.ensure(false), "");
    gDesktop->accessibilityOn = false;
    QProcessEnvironment environment = home().environment;
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const qsizetype logFrom = quorvane.program().output().size();
        const auto logOfTheRow = [&] { return "quorvane said:\n" + quorvane.program().output().mid(logFrom).toStdString(); };
        const QString users = QStringLiteral("the user's clipboard of the row with ") + QLatin1StringView(row.name);
        // Goes on whatever the row's end, before the program is ended.
        struct Resume {
            ~Resume()
            {
                if (pid > 0) {
                    ::kill(pid_t(pid), SIGCONT);
                }
            }
            qint64 pid = 0;
        };
        Program owner;
        Resume ownerGoesOn;
        if (row.fieldStops) {
            QGuiApplication::clipboard()->setText(users);
        } else {
            owner.start(QStringLiteral(TEXT_FIELD_BINARY),
                        {QStringLiteral("--clipboard"), users, QStringLiteral("notes"), QStringLiteral("0"), QStringLiteral("0")},
                        environment);
            ASSERT_TRUE(owner.waitForOutput("ready")) << owner.output().toStdString();
        }
        ASSERT_TRUE(pumpUntil([&] { return QGuiApplication::clipboard()->text() == users; }, kLimit));
        Program field;
        Resume fieldGoesOn;
        field.start(QStringLiteral(TEXT_FIELD_BINARY), row.field, environment);
        fieldGoesOn.pid = field.pid();
        ASSERT_TRUE(field.waitForOutput("ready")) << field.output().toStdString();

        const qint64 pid = quorvane.program().pid();
        QList<unsigned long> windows = screen.managedWindowsOf(pid);
        ASSERT_FALSE(windows.isEmpty()) << "quorvane's main window is not shown";
        const QList<unsigned long> pill = screen.popupsOf(pid);
        ASSERT_FALSE(pill.isEmpty()) << "quorvane's pill is not shown";
        windows += pill;
        DrawingWatch drawing(screen, windows);
        bool stopped = false;
        // The watch starts once the application has stopped.
        QTimer stopping;
        QObject::connect(&stopping, &QTimer::timeout, [&] {
            if (row.fieldStops && field.said("stopped\n") >= 0) {
                stopped = true;
            }
            if (stopped) {
                stopping.stop();
                drawing.start();
            }
        });
        stopping.start(10);
        if (!row.fieldStops) {
            hands.onceRecording([&] {
                stopped = ::kill(pid_t(owner.pid()), SIGSTOP) == 0;
                ownerGoesOn.pid = owner.pid();
            });
        }
        const Case hold{"stopped_owner", QString(), false, Held::nothing, Gesture::hold, kTranscript};
        const std::string dictated = hands.dictate(quorvane.program(), hold);
        drawing.stop();
        ASSERT_TRUE(stopped) << field.output().toStdString() << logOfTheRow();
        EXPECT_EQ(dictated, "") << logOfTheRow();
        // The dictation's time covers the rest of the hold, its transcription and the
        // bounded wait for the owner: a few looks at least on a loaded machine.
        EXPECT_TRUE(drawing.keptDrawing(3)) << drawing.tally() << logOfTheRow();
        if (!row.fieldStops) {
            EXPECT_FALSE(field.output().contains("key:Ctrl+V")) << "a paste went out over a clipboard nobody could read\n"
                                                               << field.output().toStdString();
            EXPECT_GE(logged(quorvane.program(), "text_insertion_failed", logFrom), 0) << "the text was not offered otherwise\n"
                                                                                      << logOfTheRow();
        }

        ::kill(pid_t(row.fieldStops ? field.pid() : owner.pid()), SIGCONT);
        QString clipboard;
        pumpUntil([&] { return (clipboard = QGuiApplication::clipboard()->text()) == users; }, kLimit);
        EXPECT_EQ(clipboard.toStdString(), users.toStdString()) << logOfTheRow();
        EXPECT_EQ(hands.keysDown(), "");
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const qv::test::PrivateDesktop session;
    ::setenv("QT_QPA_PLATFORM", session.hasDisplay() ? "xcb" : "offscreen", 1);
    // The test itself stays off the accessibility bus, as the user's hands are.
    ::unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    QApplication app(argc, argv);
    std::unique_ptr<Desktop> desktop;
    if (session.hasDisplay()) {
        desktop = std::make_unique<Desktop>();
        gDesktop = desktop.get();
    }
    const int status = RUN_ALL_TESTS();
    gDesktop = nullptr;
    desktop.reset();
    return status;
}

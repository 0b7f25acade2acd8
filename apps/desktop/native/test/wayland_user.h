#pragma once

// The user of a Wayland desktop, as a test (or a benchmark) has one, whichever the
// compositor: the user's home, the accessibility bus's view of the programs, devcloud and
// the real quorvane (a simulated microphone playing a tone) started as the user starts it,
// with no platform chosen, and signed in. The program that uses it starts its session
// buses and its compositor first, and names them in the home's environment.

#include "apps/desktop/native/test/accessibility_reader.h"
#include "apps/desktop/native/test/x_test_pointer.h"
#include "testkit/test_browser.h"
#include "testkit/testkit.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <optional>
#include <string>

#ifndef BUILD_FOLDER
#error "BUILD_FOLDER names the build folder whose programs run"
#endif

namespace qv::test::wayland {

using namespace std::chrono_literals;

inline const QString kTranscript = QStringLiteral("This is a dictation from devcloud.");
inline const QString kUsersClipboard = QStringLiteral("USERCLIP-WL");
inline const QString kLetter = QStringLiteral("q");
// Generous: a loaded machine takes seconds for what takes milliseconds when idle.
inline constexpr auto kLimit = 60s;
inline constexpr auto kHold = 400ms;
inline QString runTool(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
                const QByteArray &input = {})
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        return {};
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

inline quint16 freeLoopbackPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// A program and its output, kept as it comes.
class Program {
public:
    ~Program() { stop(); }

    void start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
    {
        _process.setProcessEnvironment(environment);
        _process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] { _output += _process.readAllStandardOutput(); });
        _process.start(program, arguments);
        if (!_process.waitForStarted(10000)) {
            _output += QStringLiteral("cannot start %1: %2\n").arg(program, _process.errorString()).toUtf8();
        }
    }
    bool running() const { return _process.state() != QProcess::NotRunning; }
    qint64 pid() const { return _process.processId(); }
    QProcess &process() { return _process; }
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

// The user's home and session: private folders, the desktop's names, English texts, the
// desktop's accessibility switched on (Qt programs and GTK join the bus).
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
        environment.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("GDK_BACKEND"));
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        environment.insert(QStringLiteral("GNOME_ACCESSIBILITY"), QStringLiteral("1"));
        environment.insert(QStringLiteral("GTK_A11Y"), QStringLiteral("atspi"));
        browserFailure = browser().steerToFile(environment, loginAddress()).toStdString();
    }
    QString path(const QString &name) const { return _dir.filePath(name); }
    QString loginAddress() const { return path(QStringLiteral("login-address")); }
    qv::test::TestBrowser browser() const { return qv::test::TestBrowser(path(QStringLiteral("browser"))); }

    QProcessEnvironment environment;
    std::string browserFailure;

private:
    QTemporaryDir _dir;
};

// The user and the programs the user runs.
struct User {
    ~User()
    {
        quorvane.stop();
        devcloud.stop();
    }

    Home home;
    AccessibilityReader reader;
    Program devcloud;
    Program quorvane;
    std::string quorvaneFailure = "not started";
};

// quorvane as the user starts it, signed in against devcloud and past the first-run
// questions; empty when so, else what went wrong.
inline std::string startQuorvane(User &desktop)
{
    QProcessEnvironment &environment = desktop.home.environment;
    const QString port = QString::number(freeLoopbackPort());
    environment.insert(QStringLiteral("DEVCLOUD_PORT"), port);
    desktop.devcloud.start(QStringLiteral(BUILD_FOLDER "/bin/devcloud"), {QStringLiteral("--port"), port}, environment);
    if (!desktop.devcloud.waitForOutput("listening on")) {
        return "devcloud did not start: " + desktop.devcloud.output().toStdString();
    }
    Program &quorvane = desktop.quorvane;
    quorvane.start(QStringLiteral(BUILD_FOLDER "/bin/quorvane"), {QStringLiteral("--microphone"), QStringLiteral("tone")},
                   environment);
    const auto said = [&] { return quorvane.output().toStdString(); };
    if (!quorvane.waitForOutput("MainWindow: shown")) {
        return "quorvane showed no window:\n" + said();
    }
    // The user has bound the desktop's shortcut to the command, as the permissions screen
    // asks on Wayland, and tried it once: from then on it counts as seeing the keys.
    QProcess tried;
    tried.setProcessEnvironment(environment);
    tried.start(QStringLiteral(BUILD_FOLDER "/bin/quorvane"), {QStringLiteral("--push-to-talk"), QStringLiteral("release")});
    if (!tried.waitForFinished(30000) || tried.exitCode() != 0) {
        return "the desktop's shortcut did not reach quorvane: " + tried.readAllStandardError().toStdString();
    }
    std::optional<UiElement> app;
    if (!pumpUntil([&] { return (app = desktop.reader.application(quorvane.pid())).has_value() || !quorvane.running(); }, 120s)
        || !app) {
        return "quorvane did not come up on the accessibility bus:\n" + said();
    }
    std::optional<UiElement> logIn;
    if (!pumpUntil([&] { return (logIn = desktop.reader.find(*app, QStringLiteral("Log in"))).has_value(); }, 120s)
        || !desktop.reader.press(*logIn)) {
        return "no \"Log in\" to press: " + desktop.reader.describe(*app) + "\n" + said();
    }
    const QString loginAddress = desktop.home.loginAddress();
    pumpUntil([&] { return QFile::exists(loginAddress); }, kLimit);
    QFile address(loginAddress);
    if (!address.open(QIODevice::ReadOnly) || !signInThroughTheLoginPage(QUrl(QString::fromUtf8(address.readAll())))) {
        return "the login page did not sign in (" + desktop.home.browser().whereLinksWent().toStdString() + "):\n" + said();
    }
    XTestPointer pointer;
    const auto click = [&](const UiElement &element) {
        pointer.moveTo(desktop.reader.extents(element).center());
        pointer.click();
    };
    if (!onboardUntil(desktop.reader, *app, QStringLiteral("Settings"), click, 300s)) {
        return "the first-run questions did not end: " + desktop.reader.describe(*app) + "\n" + said();
    }
    if (!quorvane.waitForOutput("IndicatorWindow: shown", 0, 120s)) {
        return "no indicator after the sign-in:\n" + said();
    }
    return {};
}

// One of the analytics events quorvane writes to its log, after `from`.
inline bool logged(const Program &quorvane, const char *event, qsizetype from)
{
    return quorvane.said(QByteArray("[Analytics] ") + event, from) >= 0;
}

inline bool dictationEnded(const Program &quorvane, qsizetype from)
{
    for (const char *event : {"text_inserted", "text_insertion_failed", "dictation_empty", "dictation_failed", "dictation_cancelled"}) {
        if (logged(quorvane, event, from)) {
            return true;
        }
    }
    return false;
}

} // namespace qv::test::wayland

// The real quorvane on a display of its own, signed in against devcloud, for the
// benchmarks that look at the program as a user runs it: Xvfb, devcloud on loopback
// and quorvane with the simulated desktop, whose commands go to its standard input.
//
// The app reaches devcloud at the local deployment's fixed port. So that this never
// meets another devcloud on the machine, a bench runs in a network namespace of its
// own (a private loopback) when it may create one (as root, with unshare and ip).
//
// Signing in goes the way a user goes: "Log in" is clicked on the display (through the X
// server's test extension, at quorvane's window as the server places it),
// the app opens the login page with the session's browser (the bench's own, see
// testkit/test_browser.h), and a small script answers devcloud's form with the dev
// account and follows its redirect back to the app.

#pragma once

#include "apps/desktop/native/test/x_test_pointer.h"
#include "apps/desktop/native/test/x_window_tree.h"
#include "testkit/session_bus.h"

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

namespace qv::bench {

// Stops every child that is still running, then ends the bench.
[[noreturn]] void fail(const char *bench, const QString &why);

// Starts the calling program again inside a private network namespace; returns only
// when it cannot (not root, no unshare or ip) or when it already runs in one.
void enterPrivateLoopback(int argc, char **argv);
// False when the bench runs on the shared loopback.
bool onPrivateLoopback();

// Runs the event loop until `condition` holds or `limitMs` has passed.
bool waitFor(const std::function<bool()> &condition, int limitMs);

// A child that is stopped with SIGTERM (then SIGKILL) when the bench ends. Its standard
// output and error are kept apart: `output` collects both, `replies` only the output.
class Child {
public:
    explicit Child(QString name);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    QProcess process;
    QByteArray output;
    QByteArray replies;
    qint64 started = 0; // the order of the starts

    void start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment);
    bool said(const QByteArray &text) const { return output.contains(text); }
    void stop();

private:
    void take();

    QString _name;
};

struct SessionOptions {
    QString display = QStringLiteral(":75");
    int port = 47800; // the local deployment's, which the app talks to
    QString bin;      // where quorvane and devcloud are; beside the bench unless told
    QStringList quorvaneArguments;
    // The real platform instead of the simulated desktop: the X server's keys, its
    // clipboard, and other applications read over the accessibility bus of a private
    // session bus (dbus-daemon and at-spi-bus-launcher).
    bool realDesktop = false;
    // With the real platform: quorvane itself on the accessibility bus too, as when the
    // desktop's accessibility is switched on.
    bool quorvaneAccessible = false;
};

// Takes one of the session's own options (--display, --port, --bin, --desktop
// simulated|real, --accessibility on|off) into <session>; false for any other name.
bool takeSessionOption(const QString &name, const QString &value, SessionOptions &session);

// Xvfb, devcloud and quorvane --simulated-desktop (or on the real platform, see
// SessionOptions), signed in; stopped in reverse order.
class DesktopSession {
public:
    DesktopSession(const char *bench, SessionOptions options);
    ~DesktopSession();

    qint64 quorvanePid() const { return _quorvane.process.processId(); }
    Child &quorvane() { return _quorvane; }
    // What the session's programs run with (display, buses, a home of their own).
    const QProcessEnvironment &environment() const { return _environment; }
    // What the display's X server says about its windows, on the bench's own connection.
    XWindowTree &windows() { return *_windows; }

    // Clicks at a place of the main window (in its coordinates).
    void click(int x, int y);

    // Sends one command of the simulated desktop and returns its reply line, waiting
    // for it without the event loop's pauses (a reply takes well under a millisecond).
    QByteArray command(const QByteArray &line);

private:
    const char *_bench;
    SessionOptions _options;
    QTemporaryDir _home;
    QProcessEnvironment _environment;
    Child _xvfb{QStringLiteral("Xvfb")};
    std::unique_ptr<XWindowTree> _windows;
    std::unique_ptr<XTestPointer> _pointer;
    Child _devcloud{QStringLiteral("devcloud")};
    // The machine's own services (a keyring asking for a password) stay out of it.
    std::unique_ptr<qv::test::BusDaemon> _sessionBus;
    Child _accessibilityBus{QStringLiteral("at-spi-bus-launcher")};
    Child _quorvane{QStringLiteral("quorvane")};
};

// A process's CPU time, context switches and memory from /proc.
struct ProcessSample {
    double cpuSeconds = 0;
    qint64 switches = 0;
    QMap<QString, qint64> switchesByThread; // "tid name"
    int threads = 0;
    qint64 rssKb = 0;
    qint64 anonKb = 0;
    qint64 fileKb = 0;

    static ProcessSample of(qint64 pid);
};

// Median, fastest and slowest of a series of milliseconds, on one line.
void printMilliseconds(const char *name, std::vector<double> milliseconds);

} // namespace qv::bench

#pragma once

#include "runtime/async/clock.h"
#include "runtime/async/serial_queue.h"

#include <qcoro/qcorotask.h>

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace qv::platform {

// Where the RemoteDesktop portal's restore token is kept between runs: a portal that
// offers tokens (version 2 and later) asks the user once, and the token lets later
// sessions start without asking again.
struct RestoreTokenStore {
    std::function<QString()> load;
    std::function<void(const QString &)> save;

    // The token in `path`, a private file (0600 in a 0700 folder); nothing is kept when
    // the file cannot be written.
    static RestoreTokenStore inFile(const QString &path);
    // The file in the user's configuration folder.
    static QString defaultPath();
};

// Keystrokes into whatever window has the keyboard focus, through the desktop's
// RemoteDesktop portal (KDE Plasma 5.27: no dialog; GNOME: a dialog at every new session
// before portal version 2). One session with a keyboard serves the application's whole
// life: it is started at the first keystroke (so that the dialog, where there is one,
// comes when the user first dictates into a Wayland window) and kept.
class RemoteDesktopPortal final : public QObject {
    Q_OBJECT
public:
    enum class State {
        NotStarted,
        Starting,
        Started,
        // The user declined, the desktop has no such portal, or it failed: a later
        // keystroke tries again.
        Refused,
    };

    RemoteDesktopPortal(QDBusConnection connection, Clock &clock, RestoreTokenStore tokens, QObject *parent = nullptr);
    ~RemoteDesktopPortal() override;

    // Whether a RemoteDesktop portal runs on this desktop (cheap; no session is made).
    QCoro::Task<bool> isOffered();

    // Starts the session where none runs; true once it has a keyboard.
    QCoro::Task<bool> start();

    // Presses `keys` (Linux input key codes, the modifiers first) in order and lets them go
    // in reverse order: the paste keystroke is {KEY_LEFTCTRL, KEY_V}. Starts the session
    // first where needed. False when the portal refused, and then nothing was typed.
    QCoro::Task<bool> sendKeystroke(QList<int> keys);

    State state() const { return _state; }

private slots:
    void onSessionClosed(const QVariantMap &details);

private:
    enum class Start { started, declined, failed };
    QCoro::Task<Start> startSession();
    QCoro::Task<bool> ensureStarted();
    void forgetSession();

    QDBusConnection _connection;
    Clock &_clock;
    RestoreTokenStore _tokens;
    State _state = State::NotStarted;
    QString _session;
    QDBusServiceWatcher _portalWatcher;
    // Starts and keystrokes one at a time: a second dictation's paste waits for the first
    // one's session rather than starting another.
    SerialQueue _queue;
};

} // namespace qv::platform

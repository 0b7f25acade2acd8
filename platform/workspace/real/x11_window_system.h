#pragma once

#include "platform/workspace/workspace.h"

#include <QObject>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace qv::platform {

class ProcessInfo;

// What an X11 session's window system says about its windows, on a connection of its
// own (Xlib stays in the source file), kept current from the server's events rather
// than asked again and again: which window has the keyboard focus (the input focus, or
// the window manager's `_NET_ACTIVE_WINDOW` where the focus names no application
// window) and whose it is (`WM_CLASS`, `_NET_WM_PID`); the managed windows in stacking
// order (`_NET_CLIENT_LIST_STACKING`) with their frames; and when the user last pressed
// a key or clicked into each window. An answer is worked out again only after an event said it changed, so nothing
// is asked of the server while the desktop stands still.
class X11WindowSystem final : public QObject {
    Q_OBJECT
public:
    // Connects to $DISPLAY; without it nothing is ever known.
    explicit X11WindowSystem(const ProcessInfo &processes, QObject *parent = nullptr);
    ~X11WindowSystem() override;

    bool usable() const { return _display != nullptr; }
    // None when no application window has the focus (or there is no X server).
    std::optional<FrontWindow> frontWindow() const;
    // Managed windows on screen, front to back (desktop windows left out).
    std::vector<WindowInfo> onScreenWindows() const;
    // Calls `done` once, at once or on a later turn, with whether the application of
    // `window` holds the PRIMARY selection and took it since the user's last key press or
    // click into the window (the window in front, or under the pointer for a click) up to
    // this call, by the owner's own word on when it took it, given within a second. An
    // owner that gives no time (GTK 4 answers 0) is judged by when the server saw it take
    // the selection last. A selection taken before this object watched counts as left
    // behind.
    void primarySelectionIsCurrent(quint64 window, std::function<void(bool)> done);
    // Asks the window manager to bring the front-most window of process `pid` forward
    // with the keyboard focus; false when that process has no window on screen.
    bool activate(qint64 pid);
    // The application behind the focused window, each time it changes (on this thread,
    // as the server's event is read); none when no application window has the focus.
    Stream<std::optional<RunningApplication>> frontApplicationChanges() const { return _frontChanges.stream(); }

private:
    struct Managed {
        quint64 window = 0;
        WindowInfo info;
    };

    void readEvents();
    void readQueuedLater() const;
    void frontMayHaveChanged();
    void refreshFront() const;
    void refreshWindows() const;
    std::optional<FrontWindow> readFront() const;
    void watchFocus(quint64 window) const;
    quint64 frontId() const;
    quint64 windowUnderPointer() const;
    void readModifierKeys();
    void rememberInput(quint64 window, unsigned long time);
    void readOwnerAnswer(unsigned long property);
    void ownerAnswered(std::optional<unsigned long> taken);

    const ProcessInfo &_processes;
    void *_display = nullptr;
    QSocketNotifier *_notifier = nullptr;
    QString _hostName;
    int _xiOpcode = -1;
    // An unmapped window of ours: where the selection's owner answers.
    unsigned long _requestor = 0;
    // The server time this connection began to watch keys and clicks.
    unsigned long _watchStart = 0;
    // The requests waiting for the selection owner's word on when it took it, each with
    // the time of the last key or click into its window.
    struct OwnerAnswer {
        unsigned long lastInput = 0;
        // The owner's client (its resource bits), for the server's record below.
        unsigned long ownerClient = 0;
        std::function<void(bool)> done;
    };
    // The first event number of the server's fixes extension; none without it.
    int _fixesEventBase = -1;
    // When the server last saw PRIMARY taken, and by which client (its resource bits);
    // only takings since this object watched.
    std::optional<std::pair<unsigned long, unsigned long>> _primaryTaken;
    std::vector<OwnerAnswer> _ownerAnswers;
    bool _ownerAsked = false;
    QTimer *_ownerDeadline = nullptr;

    mutable bool _frontStale = true;
    mutable std::optional<FrontWindow> _front;
    // The window whose focus changes this connection is told of.
    mutable quint64 _focusWatched = 0;
    mutable bool _windowsStale = true;
    mutable std::vector<Managed> _windows;
    bool _refreshScheduled = false;
    mutable bool _readScheduled = false;
    std::optional<qint64> _lastFrontPid;
    StreamController<std::optional<RunningApplication>> _frontChanges =
        StreamController<std::optional<RunningApplication>>::broadcast();

    // Server time of the user's last key press (counted once the key is let go, so the
    // keys still held for the push-to-talk combination do not count) or click, by the
    // window in front then.
    std::map<quint64, unsigned long> _lastInput;
    std::map<unsigned, std::pair<unsigned long, quint64>> _keysDown;
    std::set<unsigned> _modifierKeys;
};

} // namespace qv::platform

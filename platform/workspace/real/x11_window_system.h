#pragma once

#include "platform/workspace/workspace.h"

#include <QObject>

#include <map>
#include <optional>
#include <set>
#include <vector>

class QSocketNotifier;

namespace qv::platform {

class ProcessInfo;

// What an X11 session's window system says about its windows, on a connection of its
// own (Xlib stays in the source file), kept current from the server's events rather
// than asked again and again: which window has the keyboard focus (the input focus, or
// the window manager's `_NET_ACTIVE_WINDOW` where the focus names no application
// window) and whose it is (`WM_CLASS`, `_NET_WM_PID`); the managed windows in stacking
// order (`_NET_CLIENT_LIST_STACKING`) with their frames; who holds the PRIMARY selection
// since when; and when the user last pressed a key or clicked while each window was in
// front. An answer is worked out again only after an event said it changed, so nothing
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
    void frontMayHaveChanged();
    void refreshFront() const;
    void refreshWindows() const;
    std::optional<FrontWindow> readFront() const;
    void watchFocus(quint64 window) const;
    quint64 frontId() const;
    quint64 windowUnderPointer() const;
    void readModifierKeys();
    void rememberInput(quint64 window, unsigned long time);
    bool holdsCurrentPrimarySelection(quint64 window) const;

    const ProcessInfo &_processes;
    void *_display = nullptr;
    QSocketNotifier *_notifier = nullptr;
    QString _hostName;
    int _xiOpcode = -1;
    int _xfixesEvent = -1;

    mutable bool _frontStale = true;
    mutable std::optional<FrontWindow> _front;
    // The window whose focus changes this connection is told of.
    mutable quint64 _focusWatched = 0;
    mutable bool _windowsStale = true;
    mutable std::vector<Managed> _windows;
    bool _refreshScheduled = false;
    std::optional<qint64> _lastFrontPid;
    StreamController<std::optional<RunningApplication>> _frontChanges =
        StreamController<std::optional<RunningApplication>>::broadcast();

    // PRIMARY's owner window and the server time it took the selection at; the time is
    // unknown for an owner that took it before this connection watched.
    quint64 _primaryOwner = 0;
    std::optional<unsigned long> _primaryTime;
    // Server time of the user's last key press (counted once the key is let go, so the
    // keys still held for the push-to-talk combination do not count) or click, by the
    // window in front then.
    std::map<quint64, unsigned long> _lastInput;
    std::map<unsigned, std::pair<unsigned long, quint64>> _keysDown;
    std::set<unsigned> _modifierKeys;
};

} // namespace qv::platform

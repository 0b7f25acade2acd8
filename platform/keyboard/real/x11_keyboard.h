#pragma once

#include "platform/keyboard/key_monitors.h"
#include "platform/keyboard/keyboard.h"
#include "runtime/async/clock.h"

#include <QObject>

#include <deque>
#include <set>

class QSocketNotifier;

namespace qv::platform {

// The keyboard of an X11 session through a connection of its own (Xlib stays in the
// source file). The monitors see every key of the session as raw XInput2 events,
// whichever window has the focus: while this application is the active one they go to
// the local monitors, otherwise to the global ones. Synthetic keystrokes go through
// the XTEST extension to the focused window, with the keys held at that moment lifted
// around them and no lone modifier tap left behind; the monitors see none of it.
//
// A Linux desktop has no Command key: the shortcuts Command stands for are made with
// Control there, so Command in a synthetic keystroke is sent as Control. In monitored
// events the Super (Windows) keys report as Command and a key mapped to XF86Fn as fn.
class X11Keyboard final : public QObject, public Keyboard {
    Q_OBJECT
public:
    // Connects to $DISPLAY; without it (or without XInput2 and XTEST) every monitor is
    // refused and no keystroke can be made.
    explicit X11Keyboard(Clock &clock, QObject *parent = nullptr);
    ~X11Keyboard() override;

    bool canMonitor() const { return _display && _xiOpcode >= 0; }
    bool canPost() const { return _display && _hasXTest; }
    // True while keystrokes this keyboard posted have not come back from the server yet.
    bool awaitsOwnEchoes() const { return !_echoes.empty(); }

    std::optional<Stream<KeyEvent>> globalMonitor(KeyEventTypes types) override;
    std::optional<Stream<KeyEvent>> localMonitor(KeyEventTypes types) override;
    bool postKeystroke(quint16 keyCode, ModifierFlags flags) override;
    void catchUp() override;
    QString windowSystem() const override { return QStringLiteral("x11"); }

private:
    struct Echo {
        unsigned keycode;
        bool press;
        Clock::TimePoint postedAt;
    };

    void startListening();
    void stopListening();
    void readEvents();
    void handleRawKey(unsigned keycode, bool press, int source);
    bool isOwnEcho(unsigned keycode, bool press);
    void forgetRestored(unsigned keycode, int source);
    ModifierFlags heldFlags() const;

    Clock &_clock;
    void *_display = nullptr;
    int _xiOpcode = -1;
    bool _hasXTest = false;
    int _xtestDevice = -1;
    // Keys this keyboard put back down for the user after a keystroke.
    std::set<unsigned> _restored;
    bool _listening = false;
    QSocketNotifier *_notifier = nullptr;
    std::set<unsigned> _heldKeycodes;
    std::deque<Echo> _echoes;
    KeyMonitorList _global;
    KeyMonitorList _local;
};

} // namespace qv::platform

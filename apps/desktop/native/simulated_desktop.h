#pragma once

#include "apps/desktop/native/native_platform.h"
#include "platform/accessibility/sim/sim_text_application.h"
#include "platform/keyboard/sim/sim_keyboard.h"
#include "platform/pasteboard/sim/sim_pasteboard.h"
#include "platform/workspace/sim/sim_workspace.h"

#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;

namespace qv {

// For a local run without a desktop to dictate into: the keyboard, the clipboard, the
// session's applications and one other application with a text field are simulated,
// and a developer drives them with text commands (see `help`).
class SimulatedDesktop {
public:
    SimulatedDesktop(platform::RunningApplication self, Clock &clock);

    // `real` with the simulated keyboard, accessibility, clipboard and workspace in place.
    NativePlatform facilities(const NativePlatform &real);

    // Runs one command line; the reply (may be several lines), or an error text that
    // starts with "error: ".
    QString execute(const QString &line);

    platform::SimKeyboard &keyboard() { return _keyboard; }
    platform::SimTextApplication &editor() { return _editor; }

private:
    platform::RunningApplication _self;
    platform::SimKeyboard _keyboard;
    platform::SimPasteboard _pasteboard;
    platform::SimWorkspace _workspace;
    platform::SimAccessibility _accessibility;
    platform::SimTextApplication _editor;
};

// Feeds the lines of a file descriptor (standard input in the program) to a desktop
// and writes each reply to `reply`.
class SimulatedDesktopConsole : public QObject {
    Q_OBJECT
public:
    SimulatedDesktopConsole(SimulatedDesktop &desktop, int fd, std::function<void(const QString &)> reply,
                            QObject *parent = nullptr);

private:
    void readLines();

    SimulatedDesktop &_desktop;
    int _fd;
    std::function<void(const QString &)> _reply;
    QSocketNotifier *_notifier;
    QByteArray _pending;
};

} // namespace qv

#pragma once

#include "platform/workspace/workspace.h"

#include <optional>

namespace qv::platform {

class ProcessInfo;

// Which window of an X11 session has the keyboard focus, and whose it is, asked of the
// X server on a connection of its own (Xlib stays in the source file): the input focus,
// or the window manager's active window (`_NET_ACTIVE_WINDOW`) where the focus names no
// application window, its `WM_CLASS`, and the process behind it from `_NET_WM_PID`.
class X11FrontWindow {
public:
    // Connects to $DISPLAY; without it nothing is ever known.
    explicit X11FrontWindow(const ProcessInfo &processes);
    ~X11FrontWindow();
    X11FrontWindow(const X11FrontWindow &) = delete;
    X11FrontWindow &operator=(const X11FrontWindow &) = delete;

    bool usable() const { return _display != nullptr; }
    // None when no application window has the focus (or there is no X server).
    std::optional<FrontWindow> read() const;

private:
    const ProcessInfo &_processes;
    void *_display = nullptr;
    QString _hostName;
};

} // namespace qv::platform

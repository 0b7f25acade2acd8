#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace qv::platform {

// Tells when the pointer moves anywhere on an X11 display, from the server's raw
// XInput2 motion events on a connection of its own (Xlib stays in the source file).
// Nothing runs while the pointer rests, unlike polling its position.
class X11PointerMotion final : public QObject {
    Q_OBJECT
public:
    // Connects to $DISPLAY; without it or without XInput2 it is not available.
    explicit X11PointerMotion(std::function<void()> onMotion, QObject *parent = nullptr);
    ~X11PointerMotion() override;

    bool isAvailable() const { return _display && _xiOpcode >= 0; }

    // Starts or stops asking the server for motion events. `onMotion` runs once per
    // batch of events read, so a fast move costs one call per event-loop wake.
    void setWatching(bool watching);
    bool isWatching() const { return _watching; }

private:
    void readEvents();

    std::function<void()> _onMotion;
    void *_display = nullptr;
    int _xiOpcode = -1;
    bool _watching = false;
    QSocketNotifier *_notifier = nullptr;
};

} // namespace qv::platform

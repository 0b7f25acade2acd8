#pragma once

#include "platform/keyboard/key_monitors.h"
#include "platform/keyboard/keyboard.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

class QSocketNotifier;

namespace qv::platform {

// The keys of the computer's keyboards as the kernel reports them (input_event records of
// /dev/input/event*), turned into the host's key events: modifiers as flags-changed
// events, other keys as key-down (repeats marked) and key-up. One instance per device;
// the held modifiers of all devices count together (see EvdevKeyboard).
//
// Keys are read by their unshifted keysym in the keyboard layout libxkbcommon takes from
// XKB_DEFAULT_LAYOUT and friends (US when none is set): the layout the desktop gives its
// windows is not readable from the device.
class EvdevKeyDecoder {
public:
    using Sink = std::function<void(const KeyEvent &)>;
    // `heldFlags` answers the modifiers held on every device after an event.
    EvdevKeyDecoder(Sink sink, std::function<ModifierFlags()> heldFlags);
    ~EvdevKeyDecoder();
    EvdevKeyDecoder(const EvdevKeyDecoder &) = delete;
    EvdevKeyDecoder &operator=(const EvdevKeyDecoder &) = delete;

    // Takes bytes as read from the device: whole records only count; a partial record
    // waits for the rest.
    void feed(const char *bytes, std::size_t size);
    // The device is gone or reported lost events: every key it held is let go.
    void releaseAll();

    // The modifiers this device holds.
    ModifierFlags heldFlags() const;

private:
    void key(unsigned code, int value);

    struct Keymap;
    std::unique_ptr<Keymap> _keymap;
    Sink _sink;
    std::function<ModifierFlags()> _allHeldFlags;
    std::string _partial;
    // Between a SYN_DROPPED and the next SYN_REPORT the device's events are incomplete.
    bool _dropping = false;
    std::set<unsigned> _held;
};

// The keyboards of the computer (every /dev/input/event* device with letter keys), read
// directly. On Wayland it is the only way to watch a combination of modifiers alone in
// other applications' windows; the devices are readable by the `input` group only, so it
// works for users in that group and is used only when the user turns it on. Posts no
// keystrokes.
class EvdevKeyboard final : public QObject, public Keyboard {
    Q_OBJECT
public:
    // Opens the keyboards under `folder` (the system's: /dev/input).
    explicit EvdevKeyboard(QString folder = QStringLiteral("/dev/input"), QObject *parent = nullptr);
    ~EvdevKeyboard() override;

    // Whether some keyboard could be opened.
    bool canMonitor() const { return !_devices.empty(); }

    std::optional<Stream<KeyEvent>> globalMonitor(KeyEventTypes types) override;
    std::optional<Stream<KeyEvent>> localMonitor(KeyEventTypes types) override;
    bool postKeystroke(quint16, ModifierFlags) override { return false; }

    // Whether `path` is a device with the keys of a keyboard.
    static bool isKeyboard(int fd);

private:
    struct Device {
        int fd = -1;
        QSocketNotifier *notifier = nullptr;
        std::unique_ptr<EvdevKeyDecoder> decoder;
    };
    void read(Device &device);
    void close(Device &device);
    ModifierFlags heldFlags() const;
    void send(const KeyEvent &event);

    std::vector<std::unique_ptr<Device>> _devices;
    KeyMonitorList _global;
    KeyMonitorList _local;
};

} // namespace qv::platform

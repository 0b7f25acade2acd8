#pragma once

#include <QString>

#include <cstdint>

struct wl_display;
struct wl_interface;
struct wl_proxy;
struct wl_registry;
struct wl_seat;

namespace qv::platform {

// A connection of quorvane's own to the compositor: its first seat and one global a
// client without the keyboard focus works through (a clipboard manager, a virtual
// keyboard manager). Torn down in the order Wayland wants: the global, the seat, then
// the connection; objects made from them go first, by their owner.
class WaylandSeatConnection {
public:
    // `display` empty: the session's own (WAYLAND_DISPLAY).
    WaylandSeatConnection(const QString &display, const wl_interface &global, std::uint32_t version);
    ~WaylandSeatConnection();
    WaylandSeatConnection(const WaylandSeatConnection &) = delete;
    WaylandSeatConnection &operator=(const WaylandSeatConnection &) = delete;

    // Connected, with a seat and the global.
    bool usable() const { return _seat && _global; }
    wl_display *display() const { return _display; }
    wl_seat *seat() const { return _seat; }
    template <typename Global> Global *global() const { return reinterpret_cast<Global *>(_global); }

private:
    struct Binder;

    const wl_interface &_interface;
    std::uint32_t _version;
    wl_display *_display = nullptr;
    wl_registry *_registry = nullptr;
    wl_seat *_seat = nullptr;
    wl_proxy *_global = nullptr;
};

} // namespace qv::platform

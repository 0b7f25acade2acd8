/*
 * Connects to a compositor and collects one seat and one global of the interface the caller names.
 * The constructor adds a registry listener, and a single round trip runs its callback for each
 * global announced, which fills the two pointers usable() tests. When the connection fails, every
 * pointer stays null, and the destructor tests each one before freeing it.
 */
#include "seat_connection.h"

#include <wayland-client.h>

#include <cstring>

namespace qv::platform {

struct WaylandSeatConnection::Binder {
    static void global(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t)
    {
        auto *self = static_cast<WaylandSeatConnection *>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->_seat) {
            // Bound at version 1, which has no release request, so wl_seat_destroy is the whole
            // teardown.
            self->_seat = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        } else if (std::strcmp(interface, self->_interface.name) == 0 && !self->_global) {
            self->_global = static_cast<wl_proxy *>(wl_registry_bind(registry, name, &self->_interface, self->_version));
        }
    }
    // libwayland aborts on an event whose listener entry is null, so removals need this empty
    // handler.
    static void globalRemoved(void *, wl_registry *, uint32_t) {}
    static constexpr wl_registry_listener listener{global, globalRemoved};
};

WaylandSeatConnection::WaylandSeatConnection(const QString &display, const wl_interface &global, std::uint32_t version)
    : _interface(global)
    , _version(version)
{
    _display = wl_display_connect(display.isEmpty() ? nullptr : display.toLocal8Bit().constData());
    if (!_display) {
        return;
    }
    _registry = wl_display_get_registry(_display);
    wl_registry_add_listener(_registry, &Binder::listener, this);
    wl_display_roundtrip(_display);
}

WaylandSeatConnection::~WaylandSeatConnection()
{
    // A global's own destroy request would reach the compositor just before the
    // connection closes, which frees it there anyway: only the proxy goes.
    if (_global) {
        wl_proxy_destroy(_global);
    }
    if (_seat) {
        wl_seat_destroy(_seat);
    }
    if (_registry) {
        wl_registry_destroy(_registry);
    }
    if (_display) {
        wl_display_disconnect(_display);
    }
}

} // namespace qv::platform

#include "virtual_keyboard_paste_route.h"

#include "platform/keyboard/evdev_key_codes.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qv::platform {

namespace {

// Wayland's keymap format for an XKB keymap as text.
constexpr uint32_t kKeymapFormatXkbV1 = 1;
constexpr unsigned kXkbKeycodeOffset = 8;

} // namespace

struct VirtualKeyboardPasteRoute::Keyboard {
    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    wl_seat *seat = nullptr;
    zwp_virtual_keyboard_manager_v1 *manager = nullptr;
    zwp_virtual_keyboard_v1 *keyboard = nullptr;
    xkb_context *context = nullptr;
    xkb_keymap *keymap = nullptr;
    xkb_state *state = nullptr;

    ~Keyboard()
    {
        if (keyboard) {
            zwp_virtual_keyboard_v1_destroy(keyboard);
        }
        if (manager) {
            wl_proxy_destroy(reinterpret_cast<wl_proxy *>(manager));
        }
        if (seat) {
            wl_seat_destroy(seat);
        }
        if (registry) {
            wl_registry_destroy(registry);
        }
        if (display) {
            wl_display_disconnect(display);
        }
        xkb_state_unref(state);
        xkb_keymap_unref(keymap);
        xkb_context_unref(context);
    }

    static void global(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t)
    {
        auto *self = static_cast<Keyboard *>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat) {
            self->seat = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
            self->manager = static_cast<zwp_virtual_keyboard_manager_v1 *>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        }
    }
    static void globalRemoved(void *, wl_registry *, uint32_t) {}
    static constexpr wl_registry_listener registryListener{global, globalRemoved};

    // The whole keymap, handed to the compositor in a sealed memory file.
    bool uploadKeymap()
    {
        context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        keymap = context ? xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
        state = keymap ? xkb_state_new(keymap) : nullptr;
        char *text = state ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
        if (!text) {
            return false;
        }
        const std::size_t size = std::strlen(text) + 1;
        const int fd = ::memfd_create("quorvane-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        bool written = fd >= 0 && ::write(fd, text, size) == ssize_t(size);
        std::free(text);
        if (written) {
            ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
            zwp_virtual_keyboard_v1_keymap(keyboard, kKeymapFormatXkbV1, fd, uint32_t(size));
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return written;
    }

    void key(int code, bool press)
    {
        xkb_state_update_key(state, code + kXkbKeycodeOffset, press ? XKB_KEY_DOWN : XKB_KEY_UP);
        zwp_virtual_keyboard_v1_key(keyboard, 0, uint32_t(code), press ? 1 : 0);
        zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                          xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                          xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                                          xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
    }
};

VirtualKeyboardPasteRoute::VirtualKeyboardPasteRoute(Pasteboard &clipboard, const QString &display) : _clipboard(clipboard)
{
    auto keyboard = std::make_unique<Keyboard>();
    keyboard->display = wl_display_connect(display.isEmpty() ? nullptr : display.toLocal8Bit().constData());
    if (!keyboard->display) {
        return;
    }
    keyboard->registry = wl_display_get_registry(keyboard->display);
    wl_registry_add_listener(keyboard->registry, &Keyboard::registryListener, keyboard.get());
    wl_display_roundtrip(keyboard->display);
    if (!keyboard->seat || !keyboard->manager) {
        return;
    }
    keyboard->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard->manager, keyboard->seat);
    if (!keyboard->uploadKeymap() || wl_display_roundtrip(keyboard->display) < 0) {
        return;
    }
    _keyboard = std::move(keyboard);
}

VirtualKeyboardPasteRoute::~VirtualKeyboardPasteRoute() = default;

QCoro::Task<bool> VirtualKeyboardPasteRoute::prepare()
{
    co_return isReady();
}

bool VirtualKeyboardPasteRoute::postKeystroke(quint16 keyCode, ModifierFlags flags)
{
    const std::optional<QList<int>> keys = evdevKeystroke(keyCode, flags);
    if (!keys || !_keyboard) {
        return false;
    }
    for (int key : *keys) {
        _keyboard->key(key, true);
    }
    for (auto key = keys->crbegin(); key != keys->crend(); ++key) {
        _keyboard->key(*key, false);
    }
    // The compositor has them all before this returns.
    if (wl_display_roundtrip(_keyboard->display) < 0) {
        _keyboard.reset();
        return false;
    }
    return true;
}

} // namespace qv::platform

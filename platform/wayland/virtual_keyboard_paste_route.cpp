/*
 * Sends keystrokes as a virtual keyboard on a private Wayland connection. The constructor
 * connects, creates the keyboard and uploads its keymap, and fills _keyboard only once all of that
 * has worked. postKeystroke() turns a key and its modifiers into evdev codes and plays them
 * through key(). A connection that fails there drops _keyboard, and nothing sets it again.
 */
#include "virtual_keyboard_paste_route.h"

#include "platform/keyboard/evdev_key_codes.h"
#include "seat_connection.h"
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
// XKB numbers a key eight above its evdev code: V, 47 in evdev, is 55 in the keymap.
constexpr unsigned kXkbKeycodeOffset = 8;

} // namespace

struct VirtualKeyboardPasteRoute::Keyboard {
    explicit Keyboard(const QString &display)
        : connection(display, zwp_virtual_keyboard_manager_v1_interface, 1)
    {
    }

    WaylandSeatConnection connection;
    zwp_virtual_keyboard_v1 *keyboard = nullptr;
    xkb_context *context = nullptr;
    xkb_keymap *keymap = nullptr;
    xkb_state *state = nullptr;

    // The keyboard proxy goes before its connection, a member closed after this body. The xkb
    // unref calls accept null, so a half-finished upload is freed here too.
    ~Keyboard()
    {
        if (keyboard) {
            zwp_virtual_keyboard_v1_destroy(keyboard);
        }
        xkb_state_unref(state);
        xkb_keymap_unref(keymap);
        xkb_context_unref(context);
    }

    // The whole keymap, handed to the compositor in a sealed memory file.
    bool uploadKeymap()
    {
        // A null at one step carries through the later ones, so the test of text covers all four.
        context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        keymap = context ? xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
        state = keymap ? xkb_state_new(keymap) : nullptr;
        char *text = state ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
        if (!text) {
            return false;
        }
        // The closing zero byte counts: 40000 characters of keymap are sent as size 40001.
        const std::size_t size = std::strlen(text) + 1;
        const int fd = ::memfd_create("quorvane-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        bool written = fd >= 0 && ::write(fd, text, size) == ssize_t(size);
        std::free(text);
        // Sealing comes after the write, which F_SEAL_WRITE would refuse.
        if (written) {
            ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
            zwp_virtual_keyboard_v1_keymap(keyboard, kKeymapFormatXkbV1, fd, uint32_t(size));
        }
        // libwayland duplicates the descriptor when it queues the request, so this one can be
        // closed at once.
        if (fd >= 0) {
            ::close(fd);
        }
        return written;
    }

    // The protocol takes modifiers apart from keys, so a local state tracks them. It is updated
    // first: pressing left Ctrl, 29, sends the key and then a mask that already holds Control.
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
    auto keyboard = std::make_unique<Keyboard>(display);
    if (!keyboard->connection.usable()) {
        return;
    }
    keyboard->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
        keyboard->connection.global<zwp_virtual_keyboard_manager_v1>(), keyboard->connection.seat());
    // A protocol error makes the round trip return -1; the local keyboard is then freed and
    // _keyboard stays null.
    if (!keyboard->uploadKeymap() || wl_display_roundtrip(keyboard->connection.display()) < 0) {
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
    // Released in reverse: 29, 47 goes 29 down, 47 down, 47 up, 29 up.
    for (auto key = keys->crbegin(); key != keys->crend(); ++key) {
        _keyboard->key(*key, false);
    }
    // The compositor has them all before this returns.
    if (wl_display_roundtrip(_keyboard->connection.display()) < 0) {
        _keyboard.reset();
        return false;
    }
    return true;
}

} // namespace qv::platform

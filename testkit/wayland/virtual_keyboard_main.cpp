// The tests' keyboard on a wlroots compositor: a virtual keyboard (the compositor's
// virtual-keyboard protocol) that presses and releases keys as a user's keyboard would,
// into whatever window the compositor has given the focus (Xwayland's windows included).
// It uploads a US keymap first, as the protocol asks, and keeps the modifier state
// itself, since the compositor takes it from the client.
//
// Commands on standard input, one a line; each is answered "ok" once the compositor has
// taken it in, or "error <why>":
//   down <keysym>    presses the key of an X keysym name (Control_L, Super_L, a, Return)
//   up <keysym>      releases it
//   type <text>      types printable ASCII text, with Shift where a character needs it

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <string>

namespace {

// Linux input key codes are X key codes less 8.
constexpr xkb_keycode_t kEvdevOffset = 8;
constexpr uint32_t kKeymapFormatXkbV1 = 1;

struct Globals {
    wl_seat *seat = nullptr;
    zwp_virtual_keyboard_manager_v1 *manager = nullptr;
};

void global(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    auto *globals = static_cast<Globals *>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals->seat) {
        globals->seat = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        globals->manager = static_cast<zwp_virtual_keyboard_manager_v1 *>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
    (void)version;
}

void globalRemove(void *, wl_registry *, uint32_t) {}

const wl_registry_listener kRegistryListener{global, globalRemove};

uint32_t nowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint32_t(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

class Keyboard {
public:
    Keyboard(wl_display *display, zwp_virtual_keyboard_v1 *keyboard, xkb_keymap *keymap)
        : _display(display), _keyboard(keyboard), _keymap(keymap), _state(xkb_state_new(keymap))
    {
        // Every keysym the keymap types at level 1 or 2 (Shift) of its first group.
        const xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= last; ++code) {
            for (xkb_level_index_t level = 0; level < 2; ++level) {
                const xkb_keysym_t *syms = nullptr;
                const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
                for (int i = 0; i < count; ++i) {
                    _keys.try_emplace(syms[i], Key{code, level == 1});
                }
            }
        }
    }

    bool key(const std::string &name, bool down)
    {
        const xkb_keysym_t sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
        const auto found = _keys.find(sym);
        if (sym == XKB_KEY_NoSymbol || found == _keys.end()) {
            return false;
        }
        send(found->second.code, down);
        return true;
    }

    bool type(const std::string &text)
    {
        for (const char c : text) {
            const auto found = _keys.find(xkb_utf32_to_keysym(uint32_t(static_cast<unsigned char>(c))));
            if (found == _keys.end()) {
                return false;
            }
            const xkb_keycode_t shift = _keys.at(XKB_KEY_Shift_L).code;
            if (found->second.shifted) {
                send(shift, true);
            }
            send(found->second.code, true);
            send(found->second.code, false);
            if (found->second.shifted) {
                send(shift, false);
            }
        }
        return true;
    }

private:
    struct Key {
        xkb_keycode_t code;
        bool shifted;
    };

    void send(xkb_keycode_t code, bool down)
    {
        zwp_virtual_keyboard_v1_key(_keyboard, nowMs(), code - kEvdevOffset, down ? 1 : 0);
        xkb_state_update_key(_state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        zwp_virtual_keyboard_v1_modifiers(_keyboard, xkb_state_serialize_mods(_state, XKB_STATE_MODS_DEPRESSED),
                                          xkb_state_serialize_mods(_state, XKB_STATE_MODS_LATCHED),
                                          xkb_state_serialize_mods(_state, XKB_STATE_MODS_LOCKED),
                                          xkb_state_serialize_layout(_state, XKB_STATE_LAYOUT_EFFECTIVE));
        wl_display_roundtrip(_display);
    }

    wl_display *_display;
    zwp_virtual_keyboard_v1 *_keyboard;
    xkb_keymap *_keymap;
    xkb_state *_state;
    std::map<xkb_keysym_t, Key> _keys;
};

} // namespace

int main()
{
    wl_display *display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "virtual keyboard: no Wayland display\n");
        return 1;
    }
    Globals globals;
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &globals);
    wl_display_roundtrip(display);
    if (!globals.seat || !globals.manager) {
        std::fprintf(stderr, "virtual keyboard: the compositor offers no seat or no virtual keyboards\n");
        return 1;
    }
    xkb_context *context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap *keymap = context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    char *text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    if (!text) {
        std::fprintf(stderr, "virtual keyboard: no keymap\n");
        return 1;
    }
    const size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != ssize_t(size)) {
        std::fprintf(stderr, "virtual keyboard: the keymap cannot be handed over\n");
        return 1;
    }
    zwp_virtual_keyboard_v1 *virtualKeyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals.manager, globals.seat);
    zwp_virtual_keyboard_v1_keymap(virtualKeyboard, kKeymapFormatXkbV1, fd, uint32_t(size));
    wl_display_roundtrip(display);
    close(fd);
    Keyboard keyboard(display, virtualKeyboard, keymap);
    std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        const size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
        bool ok = false;
        if (command == "down" || command == "up") {
            ok = keyboard.key(argument, command == "down");
        } else if (command == "type") {
            ok = keyboard.type(argument);
        }
        if (wl_display_get_error(display) != 0) {
            std::cout << "error the compositor closed the connection" << std::endl;
            return 1;
        }
        std::cout << (ok ? "ok" : "error unknown command or key: " + line) << std::endl;
    }
    return 0;
}

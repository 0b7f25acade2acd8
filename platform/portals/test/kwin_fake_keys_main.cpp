// Keys for a KWin session, as a keyboard would send them: through KWin's fake input
// protocol (allowed to any client when KWIN_WAYLAND_NO_PERMISSION_CHECKS=1). Reads one
// command a line from standard input and answers "ok" once KWin has handled it:
//   down <evdev key code>   up <evdev key code>   wait <milliseconds>
// Exits 2 without a Wayland display or without the protocol.

#include "fake-input-client-protocol.h"

#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

org_kde_kwin_fake_input *fakeInput = nullptr;

void announced(void *, wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
        fakeInput = static_cast<org_kde_kwin_fake_input *>(wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
    }
}

void removed(void *, wl_registry *, uint32_t) {}

const wl_registry_listener registryListener{announced, removed};

} // namespace

int main()
{
    wl_display *display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "kwin_fake_keys: no Wayland display\n");
        return 2;
    }
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, nullptr);
    wl_display_roundtrip(display);
    if (!fakeInput) {
        std::fprintf(stderr, "kwin_fake_keys: the compositor offers no fake input\n");
        return 2;
    }
    org_kde_kwin_fake_input_authenticate(fakeInput, "quorvane tests", "keys of a test");
    wl_display_roundtrip(display);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        long value = 0;
        words >> command >> value;
        if (command == "down" || command == "up") {
            org_kde_kwin_fake_input_keyboard_key(fakeInput, uint32_t(value), command == "down" ? 1 : 0);
        } else if (command == "wait") {
            std::this_thread::sleep_for(std::chrono::milliseconds(value));
        } else {
            std::fprintf(stderr, "kwin_fake_keys: unknown command %s\n", command.c_str());
            return 2;
        }
        if (wl_display_roundtrip(display) < 0) {
            return 1;
        }
        std::cout << "ok" << std::endl;
    }
    org_kde_kwin_fake_input_destroy(fakeInput);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return 0;
}

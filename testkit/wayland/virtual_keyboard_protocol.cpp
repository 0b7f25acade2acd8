// The protocol's interface tables, as wayland-scanner writes them (in C): compiled here
// after their declarations, which give them the linkage the client needs.
#include "virtual-keyboard-unstable-v1-client-protocol.h"

extern "C" {
#include "virtual-keyboard-unstable-v1-protocol.c"
}

#pragma once

#include <initializer_list>

// Xlib's connection type, named without its header.
struct _XDisplay;

namespace qv::platform::x11 {

// The XInput extension's opcode on the connection (the extension of its generic events),
// where the server has at least version `major`.`minor`; -1 where it has not.
int xinputOpcode(_XDisplay *display, int major = 2, int minor = 0);

// Asks for the raw events `types` (XI_RawKeyPress and alike) of every device, whichever
// window they go to, in place of those asked for before; none stops them.
void selectRawEvents(_XDisplay *display, std::initializer_list<int> types);

} // namespace qv::platform::x11

#pragma once

// Xlib's connection type, named without its header.
struct _XDisplay;

namespace qv::platform::x11 {

// The part of a resource id (a window's) that names the connection that made it: two
// windows with the same bits are one application's, on one connection to the server.
unsigned long clientBits(_XDisplay *display, unsigned long resource);

} // namespace qv::platform::x11

#include "platform/x11/x11_client.h"

#include <X11/Xlib.h>
// For the layout of the connection, where the server's split of resource ids into
// client and resource bits is kept.
#include <X11/Xlibint.h>

namespace qv::platform::x11 {

unsigned long clientBits(_XDisplay *display, unsigned long resource)
{
    return resource & ~display->resource_mask;
}

} // namespace qv::platform::x11

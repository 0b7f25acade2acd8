#include "platform/x11/x11_raw_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace qv::platform::x11 {

int xinputOpcode(_XDisplay *display, int major, int minor)
{
    int opcode = 0;
    int event = 0;
    int error = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
        return -1;
    }
    int serverMajor = major;
    int serverMinor = minor;
    if (XIQueryVersion(display, &serverMajor, &serverMinor) != Success
        || serverMajor < major || (serverMajor == major && serverMinor < minor)) {
        return -1;
    }
    return opcode;
}

void selectRawEvents(_XDisplay *display, std::initializer_list<int> types)
{
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : types) {
        XISetMask(bits, type);
    }
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof(bits);
    mask.mask = bits;
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
}

} // namespace qv::platform::x11

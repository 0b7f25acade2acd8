// The protocols' generated C code, compiled as C++ (this tree builds no C): each header's
// extern declarations come first, so that the interfaces keep their external linkage.
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

// Its interfaces are declared without the hidden visibility the code then gives them.
#pragma GCC diagnostic ignored "-Wattributes"
#include "wlr-data-control-unstable-v1-protocol.c"
#include "virtual-keyboard-unstable-v1-protocol.c"

// The protocol's generated C code, compiled as C++ (this tree builds no C): the header's
// extern declarations come first, so that the interface keeps its external linkage.
#include "fake-input-client-protocol.h"

// Its interfaces are declared without the hidden visibility the code then gives them.
#pragma GCC diagnostic ignored "-Wattributes"
#include "fake-input-protocol.c"

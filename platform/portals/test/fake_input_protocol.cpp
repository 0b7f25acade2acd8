// The protocol's generated C code, compiled as C++ (this tree builds no C): the header's
// extern declarations come first, so that the interface keeps its external linkage.
#include "fake-input-client-protocol.h"

#include "fake-input-protocol.c"

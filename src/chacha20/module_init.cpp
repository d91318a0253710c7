// The initialiser that a CPython extension module file must carry. The host
// binds the cipher functions by name instead, so there is no module object.
#include "chacha20.h"

extern "C" void *PyInit__chacha20(void) { return nullptr; }

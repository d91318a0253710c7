// Keystream positions and block counters, which reach 64 * (2^64 - 1) with
// an 8-byte nonce: 128-bit on the C side, Python ints on the other.
#pragma once

#include "extension.h"

__extension__ typedef unsigned __int128 position_t;

// operator.index(obj) as a position below `limit`; else -1 with the index's
// TypeError, or PositionError "NAME must be in 0 .. LIMIT - 1, not OBJ".
int position_in_range(extension_state *state, PyObject *obj, position_t limit, const char *name,
                      position_t *out);

// A new Python int.
PyObject *position_object(position_t position);

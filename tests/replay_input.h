// The input bytes of step `step` of a replayed session; replay_table.py
// builds the same pattern when it computes the table.
#pragma once

#include "hex.h"

inline Bytes replay_input(size_t step, size_t length) {
    Bytes in(length);
    for (size_t i = 0; i < length; ++i) in[i] = uint8_t(step * 29 + i * 7 + 1);
    return in;
}

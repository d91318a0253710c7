// XOR of a byte run with keystream bytes, for the scalar path and for the
// kernels' final, buffered blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "secure_wipe.h"

// out[i] = in[i] ^ ks[i], eight bytes at a time where possible. Each word is
// read before it is written, so out == in is fine.
inline void xor_bytes(uint8_t *out, const uint8_t *in, const uint8_t *ks, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, in + i, 8);
        std::memcpy(&b, ks + i, 8);
        a ^= b;
        std::memcpy(out + i, &a, 8);
    }
    for (; i < n; ++i) out[i] = uint8_t(in[i] ^ ks[i]);
}

// The end of a kernel's run: `blocks` blocks of keystream in buffer are
// applied, the last of them goes to the context, and the buffer is wiped.
inline void apply_final_blocks(uint8_t *buffer, size_t buffer_size, size_t blocks,
                               const uint8_t *in, uint8_t *out, uint8_t last_keystream[64]) {
    xor_bytes(out, in, buffer, 64 * blocks);
    std::memcpy(last_keystream, buffer + 64 * (blocks - 1), 64);
    secure_wipe(buffer, buffer_size);
}

// The ChaCha20 block function (RFC 8439, section 2.3), the one routine that
// computes ChaCha20 rounds.
#include "chacha20_state.h"
#include <cstring>

#include "endianess.h"
#include "secure_wipe.h"

namespace {

inline uint32_t rotl32(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// RFC 8439, section 2.1.
inline void quarter_round(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d) {
    a += b, d ^= a, d = rotl32(d, 16);
    c += d, b ^= c, b = rotl32(b, 12);
    a += b, d ^= a, d = rotl32(d, 8);
    c += d, b ^= c, b = rotl32(b, 7);
}

} // namespace

int chacha20_block(chacha20_state *state, uint32_t working[16]) {
    uint32_t *const w = state->words;
    // Sixteen locals rather than an array, so that the rounds stay in
    // registers and never touch the context.
    uint32_t x0 = w[0], x1 = w[1], x2 = w[2], x3 = w[3];
    uint32_t x4 = w[4], x5 = w[5], x6 = w[6], x7 = w[7];
    uint32_t x8 = w[8], x9 = w[9], x10 = w[10], x11 = w[11];
    uint32_t x12 = w[12], x13 = w[13], x14 = w[14], x15 = w[15];
    for (int i = 0; i < 10; ++i) {
        quarter_round(x0, x4, x8, x12);
        quarter_round(x1, x5, x9, x13);
        quarter_round(x2, x6, x10, x14);
        quarter_round(x3, x7, x11, x15);
        quarter_round(x0, x5, x10, x15);
        quarter_round(x1, x6, x11, x12);
        quarter_round(x2, x7, x8, x13);
        quarter_round(x3, x4, x9, x14);
    }
    const uint32_t permuted[16] = {x0, x1, x2,  x3,  x4,  x5,  x6,  x7,
                                   x8, x9, x10, x11, x12, x13, x14, x15};
    std::memcpy(working, permuted, sizeof permuted);

    // Feed-forward from the words as they were on entry, then serialised.
    uint32_t sum[16];
    for (int i = 0; i < 16; ++i) sum[i] = permuted[i] + w[i];
    store32_le_words(state->keystream, sum, 16);
    secure_wipe(sum, sizeof sum);
    state->keystream_pos = 0;

    // Advance the counter; the width follows the nonce length.
    if (state->nonce_size == 8) {
        if (++w[12] == 0 && ++w[13] == 0) return CHACHA20_E_EXHAUSTED;
    } else if (state->nonce_size == 12) {
        if (++w[12] == 0) return CHACHA20_E_EXHAUSTED;
    }
    return CHACHA20_OK;
}

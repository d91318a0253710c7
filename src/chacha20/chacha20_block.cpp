// The ChaCha20 block function (RFC 8439, section 2.3), the one routine that
// computes ChaCha20 rounds.
#include "chacha20_state.h"

#include "common/endianness.h"
#include "common/secure_wipe.h"
#include "common/stack_wipe_sizes.h"

namespace {

inline uint32_t rotl32(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// RFC 8439, section 2.1, on the four disjoint quadruples (a_i, b_i, c_i,
// d_i) of a column or diagonal round at once. The four quarter rounds share
// no word, so doing them step by step side by side gives the same words as
// one after the other, and keeps four independent chains of work in flight.
inline void quarter_rounds(uint32_t &a0, uint32_t &b0, uint32_t &c0, uint32_t &d0, uint32_t &a1,
                           uint32_t &b1, uint32_t &c1, uint32_t &d1, uint32_t &a2, uint32_t &b2,
                           uint32_t &c2, uint32_t &d2, uint32_t &a3, uint32_t &b3, uint32_t &c3,
                           uint32_t &d3) {
    a0 += b0, a1 += b1, a2 += b2, a3 += b3;
    d0 ^= a0, d1 ^= a1, d2 ^= a2, d3 ^= a3;
    d0 = rotl32(d0, 16), d1 = rotl32(d1, 16), d2 = rotl32(d2, 16), d3 = rotl32(d3, 16);
    c0 += d0, c1 += d1, c2 += d2, c3 += d3;
    b0 ^= c0, b1 ^= c1, b2 ^= c2, b3 ^= c3;
    b0 = rotl32(b0, 12), b1 = rotl32(b1, 12), b2 = rotl32(b2, 12), b3 = rotl32(b3, 12);
    a0 += b0, a1 += b1, a2 += b2, a3 += b3;
    d0 ^= a0, d1 ^= a1, d2 ^= a2, d3 ^= a3;
    d0 = rotl32(d0, 8), d1 = rotl32(d1, 8), d2 = rotl32(d2, 8), d3 = rotl32(d3, 8);
    c0 += d0, c1 += d1, c2 += d2, c3 += d3;
    b0 ^= c0, b1 ^= c1, b2 ^= c2, b3 ^= c3;
    b0 = rotl32(b0, 7), b1 = rotl32(b1, 7), b2 = rotl32(b2, 7), b3 = rotl32(b3, 7);
}

// The rounds on the sixteen words of `input`, written to `working`. A real
// call, so that its frame is gone, and wiped, by the time chacha20_block
// returns: sixteen words and the pointers do not fit in the general
// registers of x86-64 (nor, as the compiler schedules them, of s390x), and
// the slots of those it spills hold permuted words after the last round;
// from one of those and the keystream or the output, a key word follows.
[[gnu::noinline]] void chacha20_block_rounds(const uint32_t input[16], uint32_t working[16]) {
    // Sixteen locals rather than an array, so that the rounds stay in
    // registers (as far as there are enough) and never touch the context.
    uint32_t x0 = input[0], x1 = input[1], x2 = input[2], x3 = input[3];
    uint32_t x4 = input[4], x5 = input[5], x6 = input[6], x7 = input[7];
    uint32_t x8 = input[8], x9 = input[9], x10 = input[10], x11 = input[11];
    uint32_t x12 = input[12], x13 = input[13], x14 = input[14], x15 = input[15];
    for (int i = 0; i < 10; ++i) {
        // Column round (0, 4, 8, 12) .. (3, 7, 11, 15), then diagonal round
        // (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14).
        quarter_rounds(x0, x4, x8, x12, x1, x5, x9, x13, x2, x6, x10, x14, x3, x7, x11, x15);
        quarter_rounds(x0, x5, x10, x15, x1, x6, x11, x12, x2, x7, x8, x13, x3, x4, x9, x14);
    }
    // Straight into the caller's working block: a local copy of the permuted
    // words would be one more stack buffer to wipe.
    working[0] = x0, working[1] = x1, working[2] = x2, working[3] = x3;
    working[4] = x4, working[5] = x5, working[6] = x6, working[7] = x7;
    working[8] = x8, working[9] = x9, working[10] = x10, working[11] = x11;
    working[12] = x12, working[13] = x13, working[14] = x14, working[15] = x15;
}

} // namespace

int chacha20_block(chacha20_state *state, uint32_t working[16]) {
    uint32_t *const w = state->words;
    chacha20_block_rounds(w, working);
    secure_wipe_stack<chacha20_block_rounds_stack_wipe>();

    // Feed-forward from the words as they were on entry, then serialised.
    uint32_t sum[16];
    for (int i = 0; i < 16; ++i) sum[i] = working[i] + w[i];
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

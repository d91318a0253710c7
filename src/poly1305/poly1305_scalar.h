// Poly1305 over p = 2^130 - 5 in radix 2^64: the block step that every path
// shares (the scalar runs, the powers of r for the vector ones, the last
// blocks). Every step is straight-line arithmetic: carries travel through
// 128-bit sums, and nothing branches on the key or the message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/endianness.h"
#include "common/secure_wipe.h"
#include "poly1305.h"

// GCC and clang have it on every 64-bit target, mingw-w64 included.
__extension__ typedef unsigned __int128 poly1305_u128;

// The accumulator h0 + 2^64 h1 + 2^128 h2 and the key in locals, so that a
// run of blocks stays in registers.
struct poly1305_limbs {
    uint64_t h0, h1, h2, r0, r1, s1;
};

// h = (h + m + hibit * 2^128) * r, partly reduced. In: h2 <= 4 (every
// producer of h leaves it so), m < 2^128. Out: h2 <= 4 again, so h < 2p.
inline void poly1305_absorb(uint64_t &h0, uint64_t &h1, uint64_t &h2, uint64_t r0, uint64_t r1,
                            uint64_t s1, const uint8_t m[16], uint64_t hibit) {
    using u128 = poly1305_u128;
    // a = h + m + hibit * 2^128: a0, a1 < 2^64, a2 <= 4 + 1 + 1 = 6.
    u128 t = u128(h0) + load64_le(m);
    const uint64_t a0 = uint64_t(t);
    t = u128(h1) + load64_le(m + 8) + uint64_t(t >> 64);
    const uint64_t a1 = uint64_t(t);
    const uint64_t a2 = h2 + uint64_t(t >> 64) + hibit;

    // Clamping leaves r0, r1 < 2^60 and r1 a multiple of 4, so s1 = 5 r1 / 4
    // < 2^60.33 and a2 * s1 < 2^63. Column 0 (a1 r1 2^128 folded by 5/4
    // into s1): d0 < 2^124 + 2^124.33 < 2^126. Column 1: d1 < 2 * 2^124 +
    // 2^63 + 2^62 < 2^125.1.
    const u128 d0 = u128(a0) * r0 + u128(a1) * s1;
    const u128 d1 = u128(a0) * r1 + u128(a1) * r0 + (a2 * s1) + uint64_t(d0 >> 64);
    // Bits 128 and up: top < 6 * 2^60 + 2^61.1 < 2^63.2.
    const uint64_t top = a2 * r0 + uint64_t(d1 >> 64);

    // Bits 130 and up, times 5, back into the bottom: c = 5 (top >> 2) <
    // 2^63.6, so h0's sum carries at most 1, and so does h1's; h2 = (top & 3)
    // plus that carry is at most 4.
    const uint64_t c = (top >> 2) + (top & ~uint64_t(3));
    t = u128(uint64_t(d0)) + c;
    h0 = uint64_t(t);
    t = u128(uint64_t(d1)) + uint64_t(t >> 64);
    h1 = uint64_t(t);
    h2 = (top & 3) + uint64_t(t >> 64);
}

inline void poly1305_absorb(poly1305_limbs &x, const uint8_t m[16], uint64_t hibit) {
    poly1305_absorb(x.h0, x.h1, x.h2, x.r0, x.r1, x.s1, m, hibit);
}

// `blocks` whole blocks, block at a time.
inline void poly1305_absorb_scalar(poly1305_state *state, const uint8_t *msg, size_t blocks,
                                   uint64_t hibit) {
    uint64_t h0 = state->h0, h1 = state->h1, h2 = state->h2;
    const uint64_t r0 = state->r0, r1 = state->r1, s1 = state->s1;
    for (size_t i = 0; i < blocks; ++i)
        poly1305_absorb(h0, h1, h2, r0, r1, s1, msg + 16 * i, hibit);
    state->h0 = h0, state->h1 = h1, state->h2 = h2;
}

// r, r^2, r^3, r^4 in radix 2^64, each partly reduced (below 2^131, the top
// word at most 4): where the vector paths start. Inline, so that the AEAD's
// one-pass kernel takes it among its vector rounds without a call, across
// which every vector register would have to be saved.
inline void poly1305_powers_of_r(const poly1305_state *state, uint64_t powers[4][3]) {
    poly1305_limbs x{state->r0, state->r1, 0, state->r0, state->r1, state->s1};
    const uint8_t zero[16] = {};
    for (int k = 0; k < 4; ++k) {
        if (k != 0) poly1305_absorb(x, zero, 0); // x = x * r
        powers[k][0] = x.h0, powers[k][1] = x.h1, powers[k][2] = x.h2;
    }
    secure_wipe(&x, sizeof x);
}

// The tag from the accumulator (h < 2p: h2 at most 4) and s: h mod p is
// h + 5 - 2^130 where that is not negative, that is where h + 5 reaches bit
// 130, else h. g2 is at most 7, so g2 >> 2 is 0 or 1; above 2p + 4 it would
// be 2 and the mask wrong. Then (h + s) mod 2^128. Inline, so that the
// one-pass kernels call nothing: a callee would push their registers below
// their frames, past the wipe their caller sizes to them.
inline void poly1305_tag_of(const poly1305_state *state, uint8_t tag[16]) {
    using u128 = poly1305_u128;
    const uint64_t h0 = state->h0, h1 = state->h1, h2 = state->h2;
    u128 t = u128(h0) + 5;
    const uint64_t g0 = uint64_t(t);
    t = u128(h1) + (t >> 64);
    const uint64_t g1 = uint64_t(t);
    const uint64_t g2 = h2 + uint64_t(t >> 64);
    const uint64_t take_g = 0 - (g2 >> 2); // all ones or zero
    const uint64_t f0 = (h0 & ~take_g) | (g0 & take_g);
    const uint64_t f1 = (h1 & ~take_g) | (g1 & take_g);
    t = u128(f0) + state->pad0;
    store64_le(tag, uint64_t(t));
    store64_le(tag + 8, f1 + state->pad1 + uint64_t(t >> 64));
}
